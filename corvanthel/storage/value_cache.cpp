// The values kept by a repository (value_cache.hpp) and the thread that
// frees those superseded.
#include "corvanthel/storage/value_cache.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <thread>

#include "corvanthel/support/allocator.hpp"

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
          support::give_back_free_memory();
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

}  // namespace

ValueCache::~ValueCache() { clear(); }

bool ValueCache::names_match(std::string_view name, const std::vector<std::string_view>& names) noexcept {
  for (std::string_view one : names) {
    if (one.ends_with('*') ? name.starts_with(one.substr(0, one.size() - 1)) : name == one) return true;
  }
  return false;
}

void ValueCache::release_later(Value value) noexcept { releaser().release(std::move(value)); }

void ValueCache::await_releases(const std::function<bool()>& done) {
  // Long enough for the few superseded values of one write, short beside
  // copying a whole tree's records.
  constexpr std::chrono::milliseconds LONGEST{150};
  releaser().await(done, LONGEST);
}

void ValueCache::release_in_order(std::vector<Entry> entries) noexcept {
  std::sort(entries.begin(), entries.end(), [](const Entry& left, const Entry& right) { return left.made < right.made; });
  for (Entry& entry : entries) release_later(std::move(entry.value));
}

const ValueCache::Entry* ValueCache::checked(const Entry* entry, std::string_view name, std::type_index type) {
  if (entry == nullptr || !entry->value) return nullptr;
  if (entry->type != type) {
    throw std::logic_error("valeur en cache d'un autre type sous le nom " + std::string(name));
  }
  return entry;
}

ValueCache::Value ValueCache::find(std::string_view name, std::type_index type, const Version& at) const {
  if (state_ == at) {
    auto found = current_.find(name);
    if (found == current_.end()) return nullptr;
    const Entry* entry = checked(&found->second, name, type);
    return entry != nullptr ? entry->value : nullptr;
  }
  if (auto held = earlier_.find(name); held != earlier_.end() && held->second.version == at) {
    if (const Entry* entry = checked(&held->second.entry, name, type)) return entry->value;
  }
  std::lock_guard states(states_mutex_);
  for (const OlderState& state : older_) {
    if (state.version != at) continue;
    auto found = state.values.find(name);
    if (found == state.values.end()) return nullptr;
    const Entry* entry = checked(&found->second, name, type);
    return entry != nullptr ? entry->value : nullptr;
  }
  return nullptr;
}

void ValueCache::keep(const Version& at, std::string_view name, Value value, std::type_index type) {
  Entry entry{std::move(value), type, ++made_};
  if (state_ == at) {
    // Another thread computed it meanwhile: that one stays.
    if (current_.find(name) == current_.end()) {
      current_.emplace(std::string(name), std::move(entry));
    } else {
      release_later(std::move(entry.value));
    }
    return;
  }
  std::lock_guard states(states_mutex_);
  retire_locked(at, name, std::move(entry));
}

bool ValueCache::is_read_locked(const Version& at) const { return snapshot_states_.find(at) != snapshot_states_.end(); }

bool ValueCache::is_read(const Version& at) const {
  std::lock_guard states(states_mutex_);
  return is_read_locked(at);
}

void ValueCache::retire_locked(const Version& at, std::string_view name, Entry entry) {
  if (!entry.value) return;
  if (!is_read_locked(at)) {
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
  prune_locked();
}

void ValueCache::prune_locked() {
  std::size_t kept = 0;
  for (auto state = older_.begin(); state != older_.end();) {
    if (kept < MOST_OLDER_STATES && is_read_locked(state->version)) {
      ++kept;
      ++state;
      continue;
    }
    std::vector<Entry> values;
    for (auto& [name, entry] : state->values) values.push_back(std::move(entry));
    release_in_order(std::move(values));
    state = older_.erase(state);
  }
}

void ValueCache::note_updatable(std::string_view name) {
  if (updatable_.find(name) == updatable_.end()) updatable_.emplace(name);
}

void ValueCache::move_to(const Version& now, std::shared_ptr<StateChanges> changes,
                         const std::vector<std::string_view>& kept) {
  if (state_ && *state_ == now) return;
  if (!state_) changes.reset();
  std::lock_guard states(states_mutex_);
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
        retire_locked(held->second.version, held->first, std::move(held->second.entry));
        held = earlier_.erase(held);
      } else {
        ++held;
      }
    }
  } else {
    for (auto& [name, held] : earlier_) retire_locked(held.version, name, std::move(held.entry));
    earlier_.clear();
  }
  // Values freed in the order they were made: one made later often holds
  // one made before (a report holds the persons it names), and an update of
  // the earlier one waits for its holders to be freed.
  const std::optional<Version> before = state_;
  const bool before_read = before && is_read_locked(*before);
  std::vector<Entry> superseded;
  for (auto entry = current_.begin(); entry != current_.end();) {
    if (names_match(entry->first, kept)) {
      ++entry;
      continue;
    }
    if (changes && updatable_.find(entry->first) != updatable_.end()) {
      auto held = earlier_.find(entry->first);
      if (held != earlier_.end()) {
        retire_locked(held->second.version, held->first, std::move(held->second.entry));
        held->second = EarlierEntry{std::move(entry->second), changes, *before};
      } else {
        earlier_.emplace(entry->first, EarlierEntry{std::move(entry->second), changes, *before});
      }
    } else if (before_read) {
      retire_locked(*before, entry->first, std::move(entry->second));
    } else {
      superseded.push_back(std::move(entry->second));
    }
    entry = current_.erase(entry);
  }
  release_in_order(std::move(superseded));
  state_ = now;
  // Values made at this state by a snapshot before the cache came to it.
  if (auto state = std::find_if(older_.begin(), older_.end(), [&now](const OlderState& one) { return one.version == now; });
      state != older_.end()) {
    for (auto& [name, entry] : state->values) {
      if (current_.find(name) == current_.end()) {
        current_.emplace(name, std::move(entry));
      } else {
        release_later(std::move(entry.value));
      }
    }
    older_.erase(state);
  }
  prune_locked();
}

std::optional<ValueCache::Earlier> ValueCache::take_earlier(std::string_view name, std::type_index type) {
  auto held = earlier_.find(name);
  if (held == earlier_.end()) return std::nullopt;
  if (held->second.entry.type != type) {
    throw std::logic_error("valeur en cache d'un autre type sous le nom " + std::string(name));
  }
  {
    // A read snapshot of the value's state still takes it; the update then
    // works on a copy.
    std::lock_guard states(states_mutex_);
    if (is_read_locked(held->second.version)) retire_locked(held->second.version, name, held->second.entry);
  }
  Earlier earlier{std::move(held->second.entry.value), std::move(held->second.changes)};
  earlier_.erase(held);
  return earlier;
}

void ValueCache::clear() {
  std::vector<Entry> values;
  for (auto& [name, entry] : current_) values.push_back(std::move(entry));
  for (auto& [name, held] : earlier_) values.push_back(std::move(held.entry));
  {
    std::lock_guard states(states_mutex_);
    for (auto& state : older_) {
      for (auto& [name, entry] : state.values) values.push_back(std::move(entry));
    }
    older_.clear();
  }
  current_.clear();
  earlier_.clear();
  state_.reset();
  release_in_order(std::move(values));
}

std::shared_ptr<ValueCache::Computation> ValueCache::computation(std::string_view name, const Version& at) const {
  for (const auto& computation : computations_) {
    if (computation->version == at && computation->name == name) return computation;
  }
  return nullptr;
}

std::shared_ptr<ValueCache::Computation> ValueCache::begin_computation(std::string_view name, const Version& at) {
  auto computation = std::make_shared<Computation>();
  computation->name = std::string(name);
  computation->version = at;
  computations_.push_back(computation);
  return computation;
}

void ValueCache::end_computation(const std::shared_ptr<Computation>& computation, Value value) {
  computation->value = std::move(value);
  computation->done = true;
  std::erase(computations_, computation);
  computed_.notify_all();
}

void ValueCache::await(std::unique_lock<std::recursive_mutex>& guard, const Computation& computation) {
  computed_.wait(guard, [&computation] { return computation.done; });
}

bool ValueCache::computes_elsewhere(const Version& now, const std::vector<std::string_view>& names) const {
  return std::any_of(computations_.begin(), computations_.end(), [&](const auto& computation) {
    return computation->version != now && names_match(computation->name, names);
  });
}

bool ValueCache::await_any(std::unique_lock<std::recursive_mutex>& guard,
                           std::chrono::steady_clock::time_point until) {
  return computed_.wait_until(guard, until) != std::cv_status::timeout;
}

void ValueCache::snapshot_began(const Version& at) {
  std::lock_guard states(states_mutex_);
  ++snapshot_states_[at];
}

void ValueCache::snapshot_ended(const Version& at) noexcept {
  std::vector<Entry> values;
  {
    std::lock_guard states(states_mutex_);
    auto state = snapshot_states_.find(at);
    if (state == snapshot_states_.end() || --state->second > 0) return;
    snapshot_states_.erase(state);
    // Nobody reads that state any more: its older values go at once, not at
    // the next use of the cache.
    auto older = std::find_if(older_.begin(), older_.end(), [&at](const OlderState& one) { return one.version == at; });
    if (older == older_.end()) return;
    for (auto& [name, entry] : older->values) values.push_back(std::move(entry));
    older_.erase(older);
  }
  release_in_order(std::move(values));
}

}  // namespace corvanthel::storage::repository
