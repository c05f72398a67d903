// The core of FamilyRepository: the connection, the lock, transactions and
// the way to the kept whole-profile values (value_cache.hpp holds them).
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

#include <sqlite3.h>

namespace corvanthel::storage::repository {

FamilyRepository::FamilyRepository(sqlite::Connection connection)
    : connection_(std::move(connection)) {}

FamilyRepository::~FamilyRepository() { close(); }

bool FamilyRepository::close_if_free() {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  {
    std::lock_guard pool(pool_mutex_);
    std::size_t own = 0;
    for (const Snapshot::Read* read : held_reads()) own += read->repository == this ? 1 : 0;
    if (snapshots_in_use_ > own) return false;
  }
  close();
  return true;
}

void FamilyRepository::close() {
  if (closed_.load(std::memory_order_acquire)) return;
  // No read snapshot is handed out from now; those of other threads are
  // awaited without the lock, which their reads may still want (cached()).
  // One of this thread is ended at once.
  end_own_read();
  {
    std::unique_lock pool(pool_mutex_);
    closing_ = true;
    std::size_t own = 0;
    for (const Snapshot::Read* read : held_reads()) own += read->repository == this ? 1 : 0;
    snapshot_released_.wait(pool, [&] { return snapshots_in_use_ <= own; });
  }
  std::lock_guard guard(lock_);
  {
    std::vector<sqlite::Connection> idle;
    {
      std::lock_guard pool(pool_mutex_);
      idle.swap(idle_snapshot_readers_);
    }
  }
  if (!connection_) {
    closed_.store(true, std::memory_order_release);
    return;
  }
  readers_.clear();
  connection_->close();
  connection_.reset();
  snapshot_read_open_ = false;
  values_.clear();
  log_base_.reset();
  log_end_.reset();
  log_known_ = false;
  closed_.store(true, std::memory_order_release);
}

sqlite::Connection& FamilyRepository::open_connection() {
  if (!connection_ || !connection_->is_open()) {
    throw sqlite::ClosedDatabaseError("La base de données de ce profil est fermée.");
  }
  return *connection_;
}

FamilyRepository::Version FamilyRepository::version() {
  auto statement = open_connection().prepare("PRAGMA data_version");
  if (!statement.step()) {
    throw sqlite::DatabaseError("PRAGMA data_version sans réponse", SQLITE_ERROR, SQLITE_ERROR);
  }
  return {write_count_, statement.integer(0)};
}

bool FamilyRepository::reads_at(const Version& at) const noexcept {
  const Version* own = own_read_version();
  return own != nullptr && *own == at;
}

ValueCache::Value FamilyRepository::kept_value(std::string_view name, std::type_index type,
                                               const MakeValue& make, const UpdateValue* update) {
  std::unique_lock guard(lock_);
  // Inside a write's transaction the rows seen belong to no state until the
  // commit, and may be rolled back: the value is made for this caller alone.
  if (in_transaction_) {
    const ComputingUnderLock computing;
    return make();
  }
  if (update != nullptr) values_.note_updatable(name);
  // A thread in a read snapshot reads its own state, not the state read
  // again: another connection may have committed since. The cache moves
  // only to the latest state; a snapshot of an older one takes the value
  // of its state where one is kept.
  const Version* const own = own_read_version();
  const Version before = own != nullptr ? *own : version();
  const bool latest = own == nullptr || version() == before;
  if (latest) move_cache_to(before);
  if (ValueCache::Value value = values_.find(name, type, before)) return value;
  if (latest && update != nullptr) {
    if (auto earlier = values_.take_earlier(name, type)) {
      ValueCache::Value value;
      {
        const ComputingUnderLock computing;
        value = (*update)(earlier->value, *earlier->changes);
      }
      if (earlier->value) ValueCache::release_later(std::move(earlier->value));
      if (value) {
        if (version() == before) values_.keep(before, name, value, type);
        return value;
      }
    }
  }
  if (own == nullptr || ComputingUnderLock::depth() > 0) {
    // Under the lock: the reads of the main connection see the latest
    // state, and a thread that holds the lock around this call cannot wait
    // for another's computation. A value read across a change mixes two
    // states: hand it to this caller only.
    ValueCache::Value value;
    {
      const ComputingUnderLock computing;
      value = make();
    }
    if (own == nullptr ? version() == before : reads_at(before)) values_.keep(before, name, value, type);
    return value;
  }
  // A read snapshot's thread computes without the lock (its reads need
  // none), once per name and state: the threads of the same state that come
  // meanwhile wait for its value.
  while (std::shared_ptr<ValueCache::Computation> computation = values_.computation(name, before)) {
    values_.await(guard, *computation);
    if (computation->value) return computation->value;
    if (ValueCache::Value value = values_.find(name, type, before)) return value;
    // The computation failed: this thread tries in its turn.
  }
  const std::shared_ptr<ValueCache::Computation> computation = values_.begin_computation(name, before);
  ValueCache::Value value;
  guard.unlock();
  try {
    value = make();
  } catch (...) {
    guard.lock();
    values_.end_computation(computation, nullptr);
    throw;
  }
  guard.lock();
  // The computation wrote (which ends the snapshot's reads): its value
  // mixes two states.
  if (reads_at(before)) {
    values_.keep(before, name, value, type);
    values_.end_computation(computation, value);
  } else {
    values_.end_computation(computation, nullptr);
  }
  return value;
}

}  // namespace corvanthel::storage::repository
