// One consistent view over several reads of a repository: the lock and one
// read transaction on its connection (hold_snapshot), or a read connection of
// the pool whose read transaction began at a known state (read_snapshot).
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/repository_rows.hpp"

#include <sqlite3.h>

#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace corvanthel::storage::repository {

namespace {

// Reads of a snapshot wait for the read lock only while another connection
// recovers the log.
constexpr int SNAPSHOT_READER_BUSY_TIMEOUT_MS = 5000;
// Tries at a read that begins between two equal states before the snapshot
// holds the lock instead (another connection commits without pause).
constexpr int SNAPSHOT_BEGIN_TRIES = 3;
// Idle read connections kept by one repository: `most`,
// fewer under a low limit of open files (two descriptors each, the
// database's and its log's), so that a few open profiles never hold the
// process's budget.
std::size_t most_idle_snapshot_readers(std::size_t most) noexcept {
  constexpr std::size_t DESCRIPTORS_PER_READER = 2;
  constexpr std::size_t SHARE_OF_THE_BUDGET = 16;
  const std::size_t share = support::store_descriptor_budget() / (DESCRIPTORS_PER_READER * SHARE_OF_THE_BUDGET);
  return std::clamp<std::size_t>(share, 1, most);
}

}  // namespace

std::vector<FamilyRepository::Snapshot::Read*>& FamilyRepository::held_reads() {
  thread_local std::vector<Snapshot::Read*> reads;
  return reads;
}

FamilyRepository::Snapshot::Snapshot(FamilyRepository& repository,
                                     std::unique_lock<std::recursive_mutex> lock, bool owns_read)
    : repository_(&repository), lock_(std::move(lock)), owns_read_(owns_read) {}

FamilyRepository::Snapshot::Snapshot(FamilyRepository& repository, std::unique_ptr<Read> read)
    : repository_(&repository), owns_read_(false), read_(std::move(read)) {}

FamilyRepository::Snapshot::Snapshot(Snapshot&& other) noexcept
    : repository_(other.repository_),
      lock_(std::move(other.lock_)),
      owns_read_(other.owns_read_),
      read_(std::move(other.read_)) {
  other.owns_read_ = false;
}

FamilyRepository::Snapshot::~Snapshot() {
  if (read_) {
    repository_->release_read(std::move(read_));
    return;
  }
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
  // Its reads are those of the state to write on: the latest.
  end_own_read();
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

FamilyRepository::Snapshot FamilyRepository::read_snapshot(std::initializer_list<std::string_view> values) {
  if (own_read() != nullptr) return Snapshot(*this, std::unique_lock<std::recursive_mutex>(), false);
  std::optional<sqlite::Connection> reader;
  std::string path;
  {
    std::unique_lock<std::recursive_mutex> lock(lock_);
    sqlite::Connection& main = open_connection();
    // A transaction or a lock snapshot of this very thread (none of another
    // thread can be open while this one holds the lock): its reads go on.
    if (snapshot_read_open_ || in_transaction_ || main.in_transaction()) return hold_snapshot();
    path = main.file_name();
    if (path.empty()) return hold_snapshot();
    // While a value it will read is being computed at an older state
    // (another connection committed meanwhile), a new snapshot waits for
    // that computation rather than begin at the latest state and compute the
    // value there as well: the snapshots begun once it is done share one
    // computation of the state of that moment, so that commits in quick
    // succession cost one computation and not one each. A short while at
    // most; the computations of other values are not waited for.
    if (ComputingUnderLock::depth() == 0 && values.size() > 0 && values_.computing()) {
      const auto until = std::chrono::steady_clock::now() + longest_wait_for_older_values_;
      const std::vector<std::string_view> wanted(values);
      try {
        while (values_.computes_elsewhere(version(), wanted)) {
          if (!values_.await_any(lock, until)) break;
        }
      } catch (const sqlite::DatabaseError&) {
        // The state cannot be read: the snapshot begins as it can.
      }
    }
    held_reads().reserve(held_reads().size() + 1);
    std::lock_guard pool(pool_mutex_);
    if (closing_) return hold_snapshot();
    if (!idle_snapshot_readers_.empty()) {
      reader.emplace(std::move(idle_snapshot_readers_.back()));
      idle_snapshot_readers_.pop_back();
    }
    // From here close() waits: the count is given back by release_read, or
    // below.
    ++snapshots_in_use_;
  }
  try {
    if (!reader || !reader->is_open()) {
      support::with_descriptors([&] { reader.emplace(open_snapshot_reader(path)); });
    }
    // The reader's read transaction begins between two readings of the
    // state, each under the lock: when they agree, neither a commit of
    // another connection (data_version would have moved) nor a write of
    // this repository (its count would have) fell between them, and the
    // reader sees that state. The lock is not held meanwhile.
    for (int attempt = 0; attempt < SNAPSHOT_BEGIN_TRIES; ++attempt) {
      const Version before = state_under_lock();
      reader->execute_script("BEGIN");
      {
        auto first = reader->prepare("SELECT 1 FROM sqlite_schema LIMIT 1");
        first.step();
      }
      if (state_under_lock() == before) {
        auto read = std::make_unique<Snapshot::Read>(Snapshot::Read{this, std::move(*reader), before});
        held_reads().push_back(read.get());
        values_.snapshot_began(before);
        return Snapshot(*this, std::move(read));
      }
      reader->rollback_if_open();
    }
  } catch (const sqlite::DatabaseError&) {
    // A reader that cannot be opened or begun: the lock snapshot reads alone.
  }
  if (reader && reader->is_open()) {
    try {
      reader->rollback_if_open();
    } catch (const sqlite::DatabaseError&) {
      reader->close();
    }
  }
  {
    std::lock_guard pool(pool_mutex_);
    if (reader && reader->is_open() && !closing_ &&
        idle_snapshot_readers_.size() < most_idle_snapshot_readers(MOST_IDLE_SNAPSHOT_READERS)) {
      idle_snapshot_readers_.push_back(std::move(*reader));
    }
    --snapshots_in_use_;
    snapshot_released_.notify_all();
  }
  reader.reset();
  return hold_snapshot();
}

FamilyRepository::Version FamilyRepository::state_under_lock() {
  std::lock_guard guard(lock_);
  return version();
}

sqlite::Connection FamilyRepository::open_snapshot_reader(const std::string& path) {
  sqlite::Connection reader = sqlite::Connection::open_reader(path);
  reader.set_busy_timeout(SNAPSHOT_READER_BUSY_TIMEOUT_MS);
  // No memory map of its own: each map of the database counts in full in
  // the process's resident size once its pages are touched, and a pool of
  // many readers would hold the database that many times over. The pages
  // come from the system's file cache into the connection's small cache.
  reader.execute("PRAGMA mmap_size = 0");
  // The main connection's SQL function for the suggestions.
  database::register_fold_function(reader);
  return reader;
}

FamilyRepository::Snapshot::Read* FamilyRepository::own_read() const noexcept {
  const auto& reads = held_reads();
  for (auto read = reads.rbegin(); read != reads.rend(); ++read) {
    if ((*read)->repository == this) return (*read)->open ? *read : nullptr;
  }
  return nullptr;
}

const FamilyRepository::Version* FamilyRepository::own_read_version() const noexcept {
  const Snapshot::Read* read = own_read();
  return read != nullptr ? &read->version : nullptr;
}

void FamilyRepository::end_own_read() noexcept {
  Snapshot::Read* read = own_read();
  if (read == nullptr) return;
  read->open = false;
  try {
    read->connection.rollback_if_open();
  } catch (...) {
    // A connection that cannot end its read is not given back to the pool.
    read->connection.close();
  }
}

void FamilyRepository::release_read(std::unique_ptr<Snapshot::Read> read) noexcept {
  auto& reads = held_reads();
  if (auto found = std::find(reads.begin(), reads.end(), read.get()); found != reads.end()) {
    reads.erase(found);
  }
  std::optional<sqlite::Connection> closed;
  try {
    read->connection.rollback_if_open();
  } catch (...) {
    read->connection.close();
  }
  // Before the count is given back: close() may end the repository then.
  values_.snapshot_ended(read->version);
  {
    std::lock_guard pool(pool_mutex_);
    snapshot_readers_used_ = std::chrono::steady_clock::now();
    if (!closing_ && read->connection.is_open() &&
        idle_snapshot_readers_.size() < most_idle_snapshot_readers(MOST_IDLE_SNAPSHOT_READERS)) {
      idle_snapshot_readers_.push_back(std::move(read->connection));
    } else {
      // Closed once the pool's mutex is let go.
      closed.emplace(std::move(read->connection));
    }
    --snapshots_in_use_;
    snapshot_released_.notify_all();
  }
}

FamilyRepository::ReadAccess FamilyRepository::read_access() {
  if (Snapshot::Read* read = own_read()) {
    return ReadAccess(std::unique_lock<std::recursive_mutex>(), read->connection);
  }
  std::unique_lock<std::recursive_mutex> lock(lock_);
  sqlite::Connection& connection = open_connection();
  return ReadAccess(std::move(lock), connection);
}

void FamilyRepository::end_snapshot_read() {
  end_own_read();
  if (!snapshot_read_open_) return;
  snapshot_read_open_ = false;
  if (connection_ && connection_->is_open()) connection_->commit_if_open();
}

FamilyRepository::Version FamilyRepository::state() {
  if (const Version* own = own_read_version()) return *own;
  std::lock_guard guard(lock_);
  return version();
}

bool FamilyRepository::carry_cached_over(const Version& before,
                                         const std::vector<std::string_view>& kept) {
  std::lock_guard guard(lock_);
  const Version now = version();
  // This connection's own commits leave data_version where it was: a change
  // there is another connection's write, which may have changed anything.
  if (values_.state() != before || now.second != before.second) return false;
  move_cache_to(now, kept);
  return true;
}

}  // namespace corvanthel::storage::repository
