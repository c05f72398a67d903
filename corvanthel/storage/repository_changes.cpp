// The changes of this repository's own writes, noted row by row, and the
// values of earlier states that they let the cache bring up to date; the
// thread that frees superseded values.
// The system SQLite is built with the pre-update hook; its header declares
// the hook only on request.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <malloc.h>

#include "corvanthel/storage/repository.hpp"

namespace corvanthel::storage::repository {

namespace {

// Frees the values handed to it, in order, on a thread of its own: freeing a
// whole tree's records takes long, and the request that superseded them
// need not wait for it. When no thread can be started, values are freed on
// the caller's thread.
class Releaser {
 public:
  Releaser() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      // Without the thread, release() frees at once.
    }
  }
  ~Releaser() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  // Waits until every value handed over is freed or `done` holds, at most
  // `longest`.
  void await(const std::function<bool()>& done, std::chrono::milliseconds longest) {
    const auto until = std::chrono::steady_clock::now() + longest;
    std::unique_lock guard(mutex_);
    while (!done() && (!queue_.empty() || busy_)) {
      if (idle_.wait_until(guard, until) == std::cv_status::timeout) return;
    }
  }

  void release(std::shared_ptr<const void> value) noexcept {
    if (!value) return;
    if (!thread_.joinable()) return;
    try {
      std::lock_guard guard(mutex_);
      queue_.push_back(std::move(value));
    } catch (...) {
      // No room to queue it: value is freed here, as it goes out of scope.
      return;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock guard(mutex_);
    auto last_trim = std::chrono::steady_clock::now() - TRIM_INTERVAL;
    // Values were freed since the pages were last given back.
    bool untrimmed = false;
    auto handed_over = [this] { return stopping_ || !queue_.empty(); };
    while (true) {
      if (untrimmed && !handed_over()) {
        // The pages freed are given back to the system once no value has
        // been handed over for a while, and seldom: values of a whole tree
        // leave most of the allocator's pages unused, which would otherwise
        // stay resident, but giving them back walks every arena under its
        // lock, which the requests allocating there would wait for. While
        // writes follow each other, the pages are reused by the next values.
        const auto at = std::max(std::chrono::steady_clock::now() + TRIM_QUIET, last_trim + TRIM_INTERVAL);
        if (!wake_.wait_until(guard, at, handed_over)) {
          guard.unlock();
          ::malloc_trim(0);
          guard.lock();
          last_trim = std::chrono::steady_clock::now();
          untrimmed = false;
        }
        continue;
      }
      wake_.wait(guard, handed_over);
      if (queue_.empty()) return;
      std::shared_ptr<const void> value = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      guard.unlock();
      value.reset();
      guard.lock();
      busy_ = false;
      untrimmed = true;
      idle_.notify_all();
    }
  }

  // No value handed over for this long, and this long since the last time,
  // before the freed pages are given back.
  static constexpr std::chrono::milliseconds TRIM_QUIET{1'000};
  static constexpr std::chrono::milliseconds TRIM_INTERVAL{10'000};

  std::mutex mutex_;
  std::condition_variable wake_;
  // Notified after each value freed.
  std::condition_variable idle_;
  bool busy_ = false;
  std::deque<std::shared_ptr<const void>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Never destroyed: repositories closed while the program ends (a static
// one) still hand their values over, and the thread frees them until the
// process is gone.
Releaser& releaser() {
  static Releaser* const instance = new Releaser;
  return *instance;
}

bool is_kept(std::string_view name, const std::vector<std::string_view>& kept) {
  for (std::string_view one : kept) {
    if (one.ends_with('*') ? name.starts_with(one.substr(0, one.size() - 1)) : name == one) return true;
  }
  return false;
}

// The tables whose rows name persons, and the columns that do.
struct PersonColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};
const std::vector<PersonColumns>& tracked_person_columns() {
  static const std::vector<PersonColumns> tables{
      {"persons", {"identifier"}},
      {"professions", {"person_identifier"}},
      {"person_situations", {"person_identifier"}},
      {"parent_links", {"parent_identifier", "child_identifier"}},
      {"unions", {"first_partner_identifier", "second_partner_identifier"}},
      {"documents", {"person_identifier"}},
      {"events", {"person_identifier"}},
      {"external_references", {"person_identifier"}},
  };
  return tables;
}

}  // namespace

void FamilyRepository::release_later(std::shared_ptr<const void> value) noexcept {
  releaser().release(std::move(value));
}

void FamilyRepository::await_releases(const std::function<bool()>& done) {
  // Long enough for the few superseded values of one write, short beside
  // copying a whole tree's records.
  constexpr std::chrono::milliseconds LONGEST{150};
  releaser().await(done, LONGEST);
}

int& FamilyRepository::ComputingUnderLock::depth() noexcept {
  thread_local int computing = 0;
  return computing;
}

bool FamilyRepository::reads_at(const Version& at) const noexcept {
  const Version* own = own_read_version();
  return own != nullptr && *own == at;
}

bool FamilyRepository::state_is_read(const Version& at) {
  std::lock_guard pool(pool_mutex_);
  return snapshot_states_.find(at) != snapshot_states_.end();
}

const FamilyRepository::CacheEntry* FamilyRepository::find_at(std::string_view name, std::type_index type,
                                                              const Version& at) const {
  const CacheEntry* entry = nullptr;
  if (cache_version_ == at) {
    entry = find_cached(name, type);
  } else {
    if (auto held = earlier_.find(name); held != earlier_.end() && held->second.version == at) {
      entry = &held->second.entry;
    }
    for (const OlderState& state : older_) {
      if (entry != nullptr || state.version != at) continue;
      if (auto found = state.values.find(name); found != state.values.end()) entry = &found->second;
    }
  }
  if (entry == nullptr || !entry->value) return nullptr;
  if (entry->type != type) {
    throw std::logic_error("valeur en cache d'un autre type sous le nom " + std::string(name));
  }
  return entry;
}

void FamilyRepository::keep_at(const Version& at, std::string_view name, CacheEntry entry) {
  if (cache_version_ == at) {
    // Another thread computed it meanwhile (under the lock): that one stays.
    if (cache_.find(name) == cache_.end()) {
      keep_cached(name, std::move(entry));
    } else {
      release_later(std::move(entry.value));
    }
    return;
  }
  entry.made = ++values_made_;
  retire(at, name, std::move(entry), state_is_read(at));
}

void FamilyRepository::retire(const Version& at, std::string_view name, CacheEntry entry, bool still_read) {
  if (!entry.value) return;
  if (!still_read) {
    release_later(std::move(entry.value));
    return;
  }
  auto state = std::find_if(older_.begin(), older_.end(), [&at](const OlderState& one) { return one.version == at; });
  if (state == older_.end()) {
    state = older_.insert(
        std::find_if(older_.begin(), older_.end(), [&at](const OlderState& one) { return one.version < at; }),
        OlderState{at, {}});
  }
  auto found = state->values.find(name);
  if (found != state->values.end()) {
    release_later(std::move(found->second.value));
    found->second = std::move(entry);
  } else {
    state->values.emplace(std::string(name), std::move(entry));
  }
  prune_older();
}

void FamilyRepository::prune_older() {
  if (older_.empty()) return;
  std::vector<OlderState> dropped;
  {
    std::lock_guard pool(pool_mutex_);
    std::size_t kept = 0;
    for (auto state = older_.begin(); state != older_.end();) {
      if (kept < MOST_OLDER_STATES && snapshot_states_.find(state->version) != snapshot_states_.end()) {
        ++kept;
        ++state;
      } else {
        dropped.push_back(std::move(*state));
        state = older_.erase(state);
      }
    }
  }
  for (OlderState& state : dropped) {
    // In the order the values were made, as in move_cache_to.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const void>>> values;
    for (auto& [name, entry] : state.values) values.emplace_back(entry.made, std::move(entry.value));
    std::sort(values.begin(), values.end(), [](const auto& left, const auto& right) { return left.first < right.first; });
    for (auto& [made, value] : values) release_later(std::move(value));
  }
}

std::shared_ptr<FamilyRepository::Pending> FamilyRepository::find_pending(std::string_view name,
                                                                          const Version& at) const {
  for (const auto& pending : pending_) {
    if (pending->version == at && pending->name == name) return pending;
  }
  return nullptr;
}

std::shared_ptr<FamilyRepository::Pending> FamilyRepository::begin_pending(std::string_view name,
                                                                           const Version& at) {
  auto pending = std::make_shared<Pending>();
  pending->name = std::string(name);
  pending->version = at;
  pending_.push_back(pending);
  return pending;
}

void FamilyRepository::end_pending(const std::shared_ptr<Pending>& pending, std::shared_ptr<const void> value) {
  pending->value = std::move(value);
  pending->done = true;
  std::erase(pending_, pending);
  pending_done_.notify_all();
}

void FamilyRepository::await_pending(std::unique_lock<std::recursive_mutex>& guard, const Pending& pending) {
  pending_done_.wait(guard, [&pending] { return pending.done; });
}

void FamilyRepository::note_updatable(std::string_view name) {
  if (updatable_.find(name) == updatable_.end()) updatable_.emplace(name);
}

void FamilyRepository::move_cache_to(const Version& now, const std::vector<std::string_view>& kept) {
  if (cache_version_ && *cache_version_ == now) return;
  std::shared_ptr<StateChanges> changes;
  if (cache_version_ && log_known_ && log_base_ == cache_version_ && log_end_ == now) {
    changes = std::make_shared<StateChanges>(std::move(logged_changes_));
  }
  logged_changes_ = {};
  log_base_ = now;
  log_end_ = now;
  log_known_ = true;
  // The states that read snapshots still read, whose values leaving the
  // cache are kept among the older states.
  std::set<Version> read;
  {
    std::lock_guard pool(pool_mutex_);
    for (const auto& [state, count] : snapshot_states_) read.insert(state);
  }
  auto is_read = [&read](const Version& at) { return read.find(at) != read.end(); };
  if (changes) {
    // The earlier values are now one more state behind.
    std::vector<StateChanges*> merged;
    for (auto held = earlier_.begin(); held != earlier_.end();) {
      StateChanges* group = held->second.changes.get();
      if (std::find(merged.begin(), merged.end(), group) == merged.end()) {
        group->merge(*changes);
        merged.push_back(group);
      }
      if (group->rows > StateChanges::MOST_ROWS) {
        retire(held->second.version, held->first, std::move(held->second.entry), is_read(held->second.version));
        held = earlier_.erase(held);
      } else {
        ++held;
      }
    }
  } else {
    for (auto& [name, held] : earlier_) retire(held.version, name, std::move(held.entry), is_read(held.version));
    earlier_.clear();
  }
  // Values freed in the order they were made: one made later often holds
  // one made before (a report holds the persons it names), and an update of
  // the earlier one waits for its holders to be freed.
  const std::optional<Version> before = cache_version_;
  const bool before_read = before && is_read(*before);
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const void>>> superseded;
  for (auto entry = cache_.begin(); entry != cache_.end();) {
    if (is_kept(entry->first, kept)) {
      ++entry;
      continue;
    }
    if (changes && updatable_.find(entry->first) != updatable_.end()) {
      auto held = earlier_.find(entry->first);
      if (held != earlier_.end()) {
        retire(held->second.version, held->first, std::move(held->second.entry), is_read(held->second.version));
        held->second = HeldEntry{std::move(entry->second), changes, *before};
      } else {
        earlier_.emplace(entry->first, HeldEntry{std::move(entry->second), changes, *before});
      }
    } else if (before_read) {
      retire(*before, entry->first, std::move(entry->second), true);
    } else {
      superseded.emplace_back(entry->second.made, std::move(entry->second.value));
    }
    entry = cache_.erase(entry);
  }
  std::sort(superseded.begin(), superseded.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });
  for (auto& [made, value] : superseded) release_later(std::move(value));
  cache_version_ = now;
  // Values made at this state by a snapshot before the cache came to it.
  if (auto state = std::find_if(older_.begin(), older_.end(), [&now](const OlderState& one) { return one.version == now; });
      state != older_.end()) {
    for (auto& [name, entry] : state->values) {
      if (cache_.find(name) == cache_.end()) {
        cache_.emplace(name, std::move(entry));
      } else {
        release_later(std::move(entry.value));
      }
    }
    older_.erase(state);
  }
  prune_older();
}

std::optional<FamilyRepository::EarlierValue> FamilyRepository::take_earlier(std::string_view name,
                                                                             std::type_index type) {
  auto held = earlier_.find(name);
  if (held == earlier_.end()) return std::nullopt;
  if (held->second.entry.type != type) {
    throw std::logic_error("valeur en cache d'un autre type sous le nom " + std::string(name));
  }
  // A read snapshot of the value's state still takes it; the update then
  // works on a copy.
  if (state_is_read(held->second.version)) {
    retire(held->second.version, name, held->second.entry, true);
  }
  EarlierValue earlier{std::move(held->second.entry.value), std::move(held->second.changes)};
  earlier_.erase(held);
  return earlier;
}

void FamilyRepository::watch_row_changes() {
  if (!person_columns_.empty()) return;
  sqlite::Connection& connection = open_connection();
  for (const auto& tracked : tracked_person_columns()) {
    auto columns = connection.prepare("SELECT cid, name FROM pragma_table_info(?)");
    columns.bind(1, std::string(tracked.table));
    std::vector<int> found;
    while (columns.step()) {
      for (std::string_view wanted : tracked.columns) {
        if (columns.text_view(1) == wanted) found.push_back(static_cast<int>(columns.integer(0)));
      }
    }
    // A table without its columns names nobody that can be followed: its
    // changes are unknown.
    if (found.size() != tracked.columns.size()) found.clear();
    person_columns_.emplace(std::string(tracked.table), std::move(found));
  }
}

void FamilyRepository::begin_changes() {
  transaction_changes_ = {};
  // Without the hook (a persons table without its names), no row is seen.
  transaction_changes_unknown_ = first_name_column_ < 0;
  // Before any cached value there is no log; a log begun during the
  // transaction never matches this mark, and its changes are unknown.
  transaction_start_ = log_end_ ? version() : Version{-1, -1};
}

void FamilyRepository::note_row_change(sqlite3* database, int operation, std::string_view table,
                                       std::int64_t old_rowid, std::int64_t new_rowid) noexcept {
  if (!log_end_ || transaction_changes_unknown_) return;
  try {
    auto found = transaction_changes_.tables.find(table);
    if (found == transaction_changes_.tables.end()) {
      found = transaction_changes_.tables.emplace(std::string(table), TableChanges{}).first;
    }
    TableChanges& changes = found->second;
    if (operation == SQLITE_INSERT) {
      changes.inserted = true;
      changes.inserted_rowids.push_back(new_rowid);
    } else if (operation == SQLITE_UPDATE) {
      changes.updated = true;
      if (old_rowid != new_rowid) {
        changes.deleted = true;
        changes.inserted = true;
        changes.inserted_rowids.push_back(new_rowid);
      }
    } else {
      changes.deleted = true;
    }
    auto columns = person_columns_.find(table);
    if (columns != person_columns_.end()) {
      if (columns->second.empty()) throw std::invalid_argument("columns");
      auto read = [&](bool old_values, int column) {
        sqlite3_value* value = nullptr;
        const int status = old_values ? sqlite3_preupdate_old(database, column, &value)
                                      : sqlite3_preupdate_new(database, column, &value);
        if (status != SQLITE_OK || value == nullptr) throw std::invalid_argument("value");
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
        changes.persons.emplace(bytes != nullptr ? bytes : "",
                                static_cast<std::size_t>(sqlite3_value_bytes(value)));
      };
      for (int column : columns->second) {
        if (operation != SQLITE_INSERT) read(true, column);
        if (operation != SQLITE_DELETE) read(false, column);
      }
    }
    if (++transaction_changes_.rows > StateChanges::MOST_ROWS) throw std::length_error("rows");
  } catch (...) {
    transaction_changes_unknown_ = true;
    transaction_changes_ = {};
  }
}

void FamilyRepository::settle_changes(bool committed) noexcept {
  StateChanges changes = std::exchange(transaction_changes_, {});
  const bool unknown = std::exchange(transaction_changes_unknown_, false);
  if (!log_end_) return;
  try {
    const Version now = version();
    // The log reached the state in which the transaction began, and no
    // other connection committed since.
    if (!log_known_ || *log_end_ != transaction_start_ || now.second != transaction_start_.second) {
      log_known_ = false;
      return;
    }
    if (committed) {
      if (unknown) {
        log_known_ = false;
        return;
      }
      logged_changes_.merge(changes);
      if (logged_changes_.rows > StateChanges::MOST_ROWS) {
        log_known_ = false;
        return;
      }
    } else if (open_connection().in_transaction()) {
      // Not rolled back: what the file holds is unknown.
      log_known_ = false;
      return;
    }
    // The write count moves once the transaction is done.
    log_end_ = Version{now.first + 1, now.second};
  } catch (...) {
    log_known_ = false;
  }
}

}  // namespace corvanthel::storage::repository
