// The core of FamilyRepository: the connection, the lock, transactions and
// the cache of whole-profile values.
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

#include <sqlite3.h>

namespace corvanthel::storage::repository {

FamilyRepository::FamilyRepository(sqlite::Connection connection)
    : connection_(std::move(connection)) {}

FamilyRepository::~FamilyRepository() { close(); }

void FamilyRepository::close() {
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
  if (!connection_) return;
  readers_.clear();
  connection_->close();
  connection_.reset();
  snapshot_read_open_ = false;
  for (auto& [name, entry] : cache_) release_later(std::move(entry.value));
  for (auto& [name, held] : earlier_) release_later(std::move(held.entry.value));
  for (auto& state : older_) {
    for (auto& [name, entry] : state.values) release_later(std::move(entry.value));
  }
  cache_.clear();
  earlier_.clear();
  older_.clear();
  cache_version_.reset();
  log_base_.reset();
  log_end_.reset();
  log_known_ = false;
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

const FamilyRepository::CacheEntry* FamilyRepository::find_cached(std::string_view name,
                                                                  std::type_index type) const {
  auto found = cache_.find(name);
  if (found == cache_.end()) return nullptr;
  if (found->second.type != type) {
    throw std::logic_error("valeur en cache d'un autre type sous le nom " + std::string(name));
  }
  return &found->second;
}

void FamilyRepository::keep_cached(std::string_view name, CacheEntry entry) {
  entry.made = ++values_made_;
  auto found = cache_.find(name);
  if (found != cache_.end()) {
    found->second = std::move(entry);
  } else {
    cache_.emplace(std::string(name), std::move(entry));
  }
}

}  // namespace corvanthel::storage::repository
