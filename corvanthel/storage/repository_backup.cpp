// The online copy of a profile database (the duplication of profiles).
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

namespace {

// How long a copy waits, in steps, while another connection (the outside
// assistant) holds the source or the target locked.
constexpr auto BUSY_RETRY_DELAY = std::chrono::milliseconds(250);
constexpr auto BUSY_RETRY_LIMIT = std::chrono::seconds(30);

}  // namespace

void FamilyRepository::backup_to(const std::filesystem::path& path) {
  std::lock_guard guard(lock_);
  sqlite::Connection& source = open_connection();
  // A plain connection: the copy brings its own schema, and nothing of a
  // profile connection's settings belongs in the file.
  sqlite::Connection target = sqlite::Connection::open(path.string());
  target.set_busy_timeout(5000);
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (backup == nullptr) {
    const int code = sqlite3_extended_errcode(target.handle());
    throw sqlite::DatabaseError(sqlite3_errmsg(target.handle()), code & 0xff, code,
                                sqlite3_system_errno(target.handle()));
  }
  const auto deadline = std::chrono::steady_clock::now() + BUSY_RETRY_LIMIT;
  int code = SQLITE_OK;
  while (true) {
    code = sqlite3_backup_step(backup, -1);
    if (code == SQLITE_DONE) break;
    const bool busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(BUSY_RETRY_DELAY);
  }
  sqlite3_backup_finish(backup);
  if (code != SQLITE_DONE) {
    const int extended = sqlite3_extended_errcode(target.handle());
    std::string message = sqlite3_errstr(code);
    if (extended != SQLITE_OK) message = sqlite3_errmsg(target.handle());
    // The system's error of a failed open (EMFILE...) is the target's once
    // the copy is finished.
    throw sqlite::DatabaseError(message, code & 0xff, extended != SQLITE_OK ? extended : code,
                                sqlite3_system_errno(target.handle()));
  }
  target.close();
}

}  // namespace corvanthel::storage::repository
