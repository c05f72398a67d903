// One consistent view over several reads of a repository: the lock, and one
// read transaction on its connection.
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

FamilyRepository::Snapshot::Snapshot(FamilyRepository& repository,
                                     std::unique_lock<std::recursive_mutex> lock, bool owns_read)
    : repository_(&repository), lock_(std::move(lock)), owns_read_(owns_read) {}

FamilyRepository::Snapshot::Snapshot(Snapshot&& other) noexcept
    : repository_(other.repository_), lock_(std::move(other.lock_)), owns_read_(other.owns_read_) {
  other.owns_read_ = false;
}

FamilyRepository::Snapshot::~Snapshot() {
  if (!owns_read_ || !lock_.owns_lock()) return;
  try {
    repository_->end_snapshot_read();
  } catch (...) {
    // Ending a transaction that read only cannot lose anything; a connection
    // that refuses it is left to its next use, which reports the fault.
  }
}

FamilyRepository::Snapshot FamilyRepository::hold_snapshot() {
  std::unique_lock<std::recursive_mutex> lock(lock_);
  if (snapshot_read_open_ || in_transaction_ || !connection_ || !connection_->is_open() ||
      connection_->in_transaction()) {
    return Snapshot(*this, std::move(lock), false);
  }
  // BEGIN alone defers the read until the first statement; reading the
  // schema now fixes the state at the moment the snapshot is taken.
  connection_->execute_script("BEGIN");
  try {
    connection_->execute_script("SELECT 1 FROM sqlite_schema LIMIT 1");
  } catch (...) {
    connection_->rollback_if_open();
    throw;
  }
  snapshot_read_open_ = true;
  return Snapshot(*this, std::move(lock), true);
}

void FamilyRepository::end_snapshot_read() {
  if (!snapshot_read_open_) return;
  snapshot_read_open_ = false;
  if (connection_ && connection_->is_open()) connection_->commit_if_open();
}

FamilyRepository::Version FamilyRepository::state() {
  std::lock_guard guard(lock_);
  return version();
}

bool FamilyRepository::carry_cached_over(const Version& before,
                                         const std::vector<std::string_view>& kept) {
  std::lock_guard guard(lock_);
  const Version now = version();
  // This connection's own commits leave data_version where it was: a change
  // there is another connection's write, which may have changed anything.
  if (!cache_version_ || *cache_version_ != before || now.second != before.second) return false;
  move_cache_to(now, kept);
  return true;
}

}  // namespace corvanthel::storage::repository
