#include "corvanthel/storage/sqlite.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvanthel/support/system_errors.hpp"
#include "tests/descriptor_limits.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace sqlite = corvanthel::storage::sqlite;
namespace fs = std::filesystem;

namespace {

using OpenCall = int (*)(const char*, int, int);
OpenCall program_open = nullptr;

// SQLite's open of a log, for the first log it creates: refused for lack of
// descriptors, which another thread gives back before SQLite tries the log
// once more read-only and finds none (ENOENT), the number SQLite keeps.
bool refuse_next_log = false;
int racing_open(const char* path, int flags, int mode) {
  if (refuse_next_log && std::string_view(path).ends_with("-wal") && (flags & O_CREAT) != 0) {
    refuse_next_log = false;
    int refusal = 0;
    int descriptor = -1;
    {
      corvanthel::testing::ExhaustedDescriptors exhausted;
      descriptor = program_open(path, flags, mode);
      refusal = errno;
    }
    errno = refusal;
    return descriptor;
  }
  return program_open(path, flags, mode);
}

// The call SQLite opens its files with, replaced for the object's lifetime.
class RacingOpens {
 public:
  RacingOpens() : files_(sqlite3_vfs_find(nullptr)) {
    program_open = reinterpret_cast<OpenCall>(files_->xGetSystemCall(files_, "open"));
    files_->xSetSystemCall(files_, "open", reinterpret_cast<sqlite3_syscall_ptr>(racing_open));
  }
  ~RacingOpens() { files_->xSetSystemCall(files_, "open", reinterpret_cast<sqlite3_syscall_ptr>(program_open)); }
  RacingOpens(const RacingOpens&) = delete;
  RacingOpens& operator=(const RacingOpens&) = delete;

 private:
  sqlite3_vfs* files_;
};

int system_error_of_reading(sqlite::Connection& connection) {
  try {
    connection.execute("SELECT count(*) FROM t");
  } catch (const sqlite::DatabaseError& error) {
    return error.system_error();
  }
  return 0;
}

// A database whose log SQLite could not open for lack of descriptors is
// the lack of descriptors, whatever error number SQLite kept after it, and
// the next failure of another kind is told as it is.
TEST(DatabaseError, ALogRefusedADescriptorIsTheLackOfDescriptorsWhateverSqliteKept) {
  if (corvanthel::testing::EXHAUSTION_MISLEADS_THE_SANITIZER) {
    GTEST_SKIP() << "the sanitizer's own checks need descriptors";
  }
  const corvanthel::testing::TemporaryDirectory directory;
  const fs::path path = directory.path() / "base.sqlite3";
  sqlite::Connection::open(path.string()).execute_script("PRAGMA journal_mode = WAL; CREATE TABLE t (x);");
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));  // gone with the last connection
  sqlite::Connection connection = sqlite::Connection::open(path.string());
  {
    const RacingOpens racing;
    refuse_next_log = true;
    const int error = system_error_of_reading(connection);
    EXPECT_FALSE(refuse_next_log);
    EXPECT_EQ(error, EMFILE);
  }
  EXPECT_EQ(system_error_of_reading(connection), 0);
  // A database that cannot be opened for another reason says its own.
  try {
    sqlite::Connection::open((directory.path() / "absent" / "base.sqlite3").string());
    ADD_FAILURE() << "opened";
  } catch (const sqlite::DatabaseError& error) {
    EXPECT_FALSE(corvanthel::support::lacks_descriptors(error));
  }
}

}  // namespace
