// Read connections that see one state of the database, for the reads that
// are spread over several threads.
#include <algorithm>
#include <chrono>
#include <utility>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::storage::repository {

namespace {

// The connections that read in parallel never wait long: the read lock of
// a WAL database is refused only while another connection recovers the log.
constexpr int READER_BUSY_TIMEOUT_MS = 5000;

}  // namespace

namespace detail {

OneStateRead::OneStateRead(sqlite::Connection& connection) {
  if (connection.in_transaction()) return;
  connection.execute_script("BEGIN");
  connection_ = &connection;
}

void OneStateRead::end() noexcept {
  if (connection_ == nullptr) return;
  try {
    connection_->rollback_if_open();
  } catch (...) {
    // A read transaction that cannot end is ended by the next statement's
    // failure; nothing was written.
  }
  connection_ = nullptr;
}

}  // namespace detail

void FamilyRepository::StateReaders::end() noexcept {
  for (sqlite::Connection* reader : std::exchange(connections, {})) {
    try {
      reader->rollback_if_open();
    } catch (...) {
      // Closing the connection ends its read transaction in any case.
      reader->close();
    }
  }
}

FamilyRepository::StateReaders FamilyRepository::readers_at_one_state(std::size_t count) {
  StateReaders readers;
  sqlite::Connection& connection = open_connection();
  // Uncommitted writes of this connection are invisible to the others.
  if (count == 0 || in_transaction_ || connection.in_transaction()) return readers;
  const std::string path = connection.file_name();
  if (path.empty()) return readers;
  // Under a low limit of open files, the few open profiles read on their
  // main connection rather than take an eighth of the budget each.
  constexpr std::size_t DESCRIPTORS_PER_READER = 2;
  constexpr std::size_t SHARE_OF_THE_BUDGET = 8;
  if (count * DESCRIPTORS_PER_READER > support::store_descriptor_budget() / SHARE_OF_THE_BUDGET) return readers;
  auto open_one = [&path] {
    auto reader = sqlite::Connection::open_reader(path);
    reader.set_busy_timeout(READER_BUSY_TIMEOUT_MS);
    // The same memory map as the main connection's: the scattered lookups
    // of get_persons read pages in place instead of copying each into a
    // small cache of their own (after another connection's commit, each map
    // is made again, which costs the rebuilt search index a little).
    reader.execute("PRAGMA mmap_size = 1073741824");
    return reader;
  };
  const auto open_all = [&] {
    // A reader closed after a failure is opened again.
    for (auto& reader : readers_) {
      if (!reader.is_open()) reader = open_one();
    }
    while (readers_.size() < count) readers_.push_back(open_one());
  };
  try {
    support::with_descriptors(open_all);
  } catch (const sqlite::DatabaseError&) {
    return readers;  // read on the main connection
  }
  readers_used_ = std::chrono::steady_clock::now();
  // Take the write lock without waiting: if the assistant holds it, this
  // read goes on the main connection instead of waiting for its commit.
  const int timeout = connection.busy_timeout();
  connection.set_busy_timeout(0);
  try {
    connection.execute_script("BEGIN IMMEDIATE");
  } catch (const sqlite::DatabaseError&) {
    // Busy (the assistant writes), or a file that cannot be written: the
    // main connection reads alone, as it can.
    connection.set_busy_timeout(timeout);
    return readers;
  }
  connection.set_busy_timeout(timeout);
  // On a thread that reads in a read snapshot, the readers must see the
  // snapshot's state: only while it is still the latest one.
  if (const Version* own = own_read_version()) {
    bool same = false;
    try {
      same = version() == *own;
    } catch (const sqlite::DatabaseError&) {
      same = false;
    }
    if (!same) {
      connection.rollback_if_open();
      return readers;
    }
  }
  try {
    for (std::size_t i = 0; i < count; ++i) {
      sqlite::Connection& reader = readers_[i];
      readers.connections.push_back(&reader);
      reader.execute_script("BEGIN");
      // The read transaction (and its view of the log) begins with a read.
      auto first = reader.prepare("SELECT 1 FROM sqlite_schema LIMIT 1");
      first.step();
    }
  } catch (const sqlite::DatabaseError&) {
    connection.rollback_if_open();
    StateReaders none = std::move(readers);
    return readers;
  }
  connection.rollback_if_open();
  return readers;
}

void FamilyRepository::release_idle_readers(std::chrono::steady_clock::duration idle) noexcept {
  const auto now = std::chrono::steady_clock::now();
  std::vector<sqlite::Connection> closed;
  {
    // The readers are touched only under the lock: the thread that holds it
    // may be opening them again (the vector grows) or reading on them.
    std::unique_lock<std::recursive_mutex> lock(lock_, std::try_to_lock);
    if (lock.owns_lock()) {
      // The lock is re-entrant: this very thread may read on them now (a read
      // transaction open), and then keeps them.
      const bool in_use = std::any_of(readers_.begin(), readers_.end(), [](const sqlite::Connection& reader) {
        return reader.is_open() && reader.in_transaction();
      });
      if (!in_use && now - readers_used_ >= idle) {
        closed = std::move(readers_);
        readers_.clear();
      }
    }
  }
  {
    std::lock_guard pool(pool_mutex_);
    if (now - snapshot_readers_used_ >= idle) {
      for (sqlite::Connection& reader : idle_snapshot_readers_) closed.push_back(std::move(reader));
      idle_snapshot_readers_.clear();
    }
  }
  // Closed here, with no lock held.
  closed.clear();
}

}  // namespace corvanthel::storage::repository
