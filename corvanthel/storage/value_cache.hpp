// The values that a repository keeps across requests: whole-profile values
// (the family graph, the list of persons, the anomaly search...) by name, each
// belonging to one database state, and what goes with them.
//
// - The current values: those of the latest state the cache has moved to.
// - The earlier values: for a name that has an update, the value of an
//   earlier state of this repository with the changes since, from which the
//   update brings the value up to date instead of computing it again.
// - The older states: values of states older than the current one that read
//   snapshots still read (superseded there, or computed there), at most
//   MOST_OLDER_STATES states, each given back once no snapshot reads it.
// - The computations in progress (Computation), one per name and state, that
//   threads of the same state wait for instead of computing the value too.
// - The number of read snapshots at each state.
// Values are handed out as shared_ptr<const void> of the type recorded with
// them; asking a name under another type is a logic error. Superseded values
// are freed on a thread of its own, in the order they were made (one made
// later often holds one made before), off the requests' path.
//
// Locking rules. The cache has no lock over its values: every member is
// called with the repository's lock held, which orders what the cache holds
// with the database state, except snapshot_began, snapshot_ended and is_read.
// These three and the older states are also guarded by the cache's own
// mutex, so that a snapshot that ends on any thread without the repository's
// lock gives its state's values back at once; the cache's mutex is taken
// last, never held while waiting or taking another lock. A thread waits for
// a computation (await) with the repository's lock let go, on a condition
// over that lock; a thread that holds the lock around its own computation
// (re-entrantly) never waits for another's. Values are freed neither under
// the repository's lock nor under the cache's mutex but by the releasing
// thread (release_later).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanthel/storage/state_changes.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::storage::repository {

class ValueCache {
 public:
  // The pair (write count, data_version) that identifies a database state.
  using Version = std::pair<std::int64_t, std::int64_t>;
  using Value = std::shared_ptr<const void>;

  // The older states kept while snapshots read them, the newest first.
  static constexpr std::size_t MOST_OLDER_STATES = 2;

  ValueCache() = default;
  ~ValueCache();
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The state of the current values; none before the first move_to.
  const std::optional<Version>& state() const noexcept { return state_; }

  // The value of `name` at the state `at`: the current one when `at` is the
  // current state, else the earlier value of that state or one of an older
  // state; null when none.
  Value find(std::string_view name, std::type_index type, const Version& at) const;
  // Keeps a value of the state `at`: among the current values when it is the
  // current state (a value already there stays), else among the older states
  // while a read snapshot reads it; freed when not.
  void keep(const Version& at, std::string_view name, Value value, std::type_index type);

  // `name` has an update: its value, once superseded, is held as an earlier
  // value while the changes since are known.
  void note_updatable(std::string_view name);
  // Moves the current values to the state `now`, `changes` being the rows
  // changed since the current state (null when unknown). The values named in
  // `kept` (a name ending in "*" for every name that begins with the text
  // before it) stay current; the others become earlier values (those with an
  // update, while the changes are known and not too many), values of an
  // older state (while a snapshot reads it), or are freed.
  void move_to(const Version& now, std::shared_ptr<StateChanges> changes,
               const std::vector<std::string_view>& kept = {});
  // The earlier value of `name` and the changes since, taken out; none when
  // there is none. When a snapshot still reads its state, the value stays
  // there too (an update then works on a copy).
  struct Earlier {
    Value value;
    std::shared_ptr<const StateChanges> changes;
  };
  std::optional<Earlier> take_earlier(std::string_view name, std::type_index type);
  // Every value freed; the cache has no state.
  void clear();

  // A computation in progress on a read snapshot's thread, without the
  // repository's lock.
  struct Computation {
    std::string name;
    Version version;
    bool done = false;
    Value value;  // null when it failed or mixes two states
  };
  std::shared_ptr<Computation> computation(std::string_view name, const Version& at) const;
  std::shared_ptr<Computation> begin_computation(std::string_view name, const Version& at);
  void end_computation(const std::shared_ptr<Computation>& computation, Value value);
  // Waits until the computation is done; `guard` holds the repository's lock
  // once, which is let go meanwhile.
  void await(std::unique_lock<std::recursive_mutex>& guard, const Computation& computation);
  // Whether a computation of one of `names` is in progress at a state other
  // than `now`.
  bool computes_elsewhere(const Version& now, const std::vector<std::string_view>& names) const;
  // Waits until a computation ends or `until`; false at `until`.
  bool await_any(std::unique_lock<std::recursive_mutex>& guard, std::chrono::steady_clock::time_point until);
  bool computing() const noexcept { return !computations_.empty(); }

  // A read snapshot begins or ends at the state `at`. When the last one of
  // a state ends, that state's older values are freed.
  void snapshot_began(const Version& at);
  void snapshot_ended(const Version& at) noexcept;
  bool is_read(const Version& at) const;

  // Whether `name` is among `names`, a name ending in "*" standing for every
  // name that begins with the text before it.
  static bool names_match(std::string_view name, const std::vector<std::string_view>& names) noexcept;
  // Frees a value on the releasing thread.
  static void release_later(Value value) noexcept;
  // Waits, for a short while at most, until the releasing thread has freed
  // what it was given or `done` holds.
  static void await_releases(const std::function<bool()>& done);

 private:
  struct Entry {
    Value value;
    std::type_index type;
    // The order in which the values were kept.
    std::uint64_t made = 0;
  };
  using Values = std::unordered_map<std::string, Entry, support::StringHash, std::equal_to<>>;
  struct EarlierEntry {
    Entry entry;
    // Shared by the values superseded together.
    std::shared_ptr<StateChanges> changes;
    Version version{};
  };
  struct OlderState {
    Version version;
    Values values;
  };

  static const Entry* checked(const Entry* entry, std::string_view name, std::type_index type);
  // The older states' part; the cache's mutex held.
  bool is_read_locked(const Version& at) const;
  void retire_locked(const Version& at, std::string_view name, Entry entry);
  void prune_locked();
  static void release_in_order(std::vector<Entry> entries) noexcept;

  std::optional<Version> state_;
  Values current_;
  std::unordered_map<std::string, EarlierEntry, support::StringHash, std::equal_to<>> earlier_;
  std::set<std::string, std::less<>> updatable_;
  std::uint64_t made_ = 0;
  std::vector<std::shared_ptr<Computation>> computations_;
  std::condition_variable_any computed_;

  mutable std::mutex states_mutex_;
  std::vector<OlderState> older_;  // the newest first
  std::map<Version, std::size_t> snapshot_states_;
};

}  // namespace corvanthel::storage::repository
