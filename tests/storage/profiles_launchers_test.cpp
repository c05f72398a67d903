// Two launchers on one data directory (the second one fell back to another
// port): the one that starts meanwhile, lists and opens the profiles removes
// nothing of what the first is writing, and a profile that one deletes is no
// longer served by the other. The other launcher is this test program run
// again in a child process, on one test alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/fixtures/flush_hook.hpp"
#include "tests/fixtures/storage.hpp"

// A step of the copy seen through its flushes: `on_sync` acts there.
namespace {

std::function<void(const std::string&)> on_sync;

}  // namespace

void corvanthel::testing::before_flush(const std::string& path) {
  if (on_sync && !path.empty()) on_sync(path);
}

namespace corvanthel::storage::profiles {
namespace {

namespace fs = std::filesystem;
using testing::entries_of;

constexpr const char* DATA_VARIABLE = "CORVANTHEL_OTHER_LAUNCHER_DATA";
constexpr const char* OPEN_VARIABLE = "CORVANTHEL_OTHER_LAUNCHER_OPENS";
constexpr const char* DELETE_VARIABLE = "CORVANTHEL_OTHER_LAUNCHER_DELETES";
const char* const OTHER_LAUNCHER_TEST = "OtherLauncherInAChildProcess.StartsListsOpensAndDeletes";

// In the child process: starts on the data directory, lists every profile
// with its figures, opens the profile asked (its repository and its files),
// deletes the one asked, and ends. Skipped in the ordinary run.
TEST(OtherLauncherInAChildProcess, StartsListsOpensAndDeletes) {
  const char* data = std::getenv(DATA_VARIABLE);
  if (data == nullptr) GTEST_SKIP() << "run by the tests below in a child process";
  ProfileManager manager{fs::path(data)};
  for (const Profile& profile : manager.list_profiles()) {
    try {
      (void)manager.person_counts(profile);
    } catch (const support::NotFoundError&) {
      // being deleted: not listed
    }
  }
  if (const char* opened = std::getenv(OPEN_VARIABLE)) {
    (void)manager.repository(opened)->count_persons();
    (void)manager.file_store(opened);
  }
  if (const char* deleted = std::getenv(DELETE_VARIABLE)) manager.delete_profile(deleted);
  manager.close();
}

domain::models::Person person(std::string first_name) {
  return domain::models::Person(
      domain::models::PersonFields{.first_name = std::move(first_name), .last_name = "Martin"});
}

class TwoLaunchers : public ::testing::Test {
 protected:
  // Runs the other launcher to its end; whether it ended well.
  static bool run_other_launcher(const fs::path& data, const std::string& opens,
                                 const std::string& deletes = "") {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::setenv(DATA_VARIABLE, data.c_str(), 1);
      if (!opens.empty()) ::setenv(OPEN_VARIABLE, opens.c_str(), 1);
      if (!deletes.empty()) ::setenv(DELETE_VARIABLE, deletes.c_str(), 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      const std::string filter = std::string("--gtest_filter=") + OTHER_LAUNCHER_TEST;
      ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  static std::size_t stored_files_of(ProfileManager& manager, const std::string& identifier) {
    const fs::path directory = manager.file_store(identifier)->directory;
    return fs::is_directory(directory) ? entries_of(directory).size() : 0;
  }

  testing::TemporaryDirectory temporary;
  fs::path data = temporary.path() / "data";
};

// The first launcher imports a document (written, its row not yet committed)
// and copies the profile; the other one starts, lists and opens that profile
// while the copy's files are being flushed, under its unfinished name.
TEST_F(TwoLaunchers, AnotherLauncherStartingAndOpeningTakesNothingThatIsBeingWritten) {
  ProfileManager first(data);
  const std::string source = first.list_profiles().front().identifier;
  std::string named;
  for (const char* name : {"Jeanne", "Louis", "Rose"}) {
    named = first.repository(source)->add_person(person(name)).identifier;
  }
  // Files that rows name: the copy holds those.
  for (int i = 0; i < 4; ++i) {
    const std::string stored =
        first.file_store(source)->save_bytes(std::string(20000, 'a' + i), ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
    first.repository(source)->add_document(
        domain::models::Document(domain::models::generate_identifier(), named, "Acte", stored, "application/pdf"));
  }
  files::PendingFile imported =
      first.file_store(source)->write_bytes(std::string(30000, 'z'), ".pdf", files::MAXIMUM_DOCUMENT_BYTES);

  bool other_ran = false;
  on_sync = [&](const std::string& path) {
    if (other_ran || path.find("/.unfinished-") == std::string::npos ||
        path.find("/files/") == std::string::npos) {
      return;
    }
    other_ran = true;
    EXPECT_TRUE(run_other_launcher(data, source));
  };
  const Profile copy = first.duplicate_profile(source, "Copie");
  on_sync = nullptr;
  ASSERT_TRUE(other_ran);

  // The copy is whole, and the document being imported takes its name.
  EXPECT_EQ(first.repository(copy.identifier)->count_persons(), 3);
  EXPECT_EQ(stored_files_of(first, copy.identifier), 4u);
  const std::string imported_name = imported.name();
  imported.keep();
  EXPECT_TRUE(fs::is_regular_file(first.file_store(source)->directory / imported_name));
  EXPECT_EQ(stored_files_of(first, source), 5u);
}

// What an ended launcher left is still removed, by the next one that runs
// alone; while another user holds the directory, it stays.
TEST_F(TwoLaunchers, LeftoversOfAnEndedLauncherGoOnlyWhenNoOtherRuns) {
  std::string source;
  {
    ProfileManager first(data);
    source = first.list_profiles().front().identifier;
    (void)first.file_store(source);
  }
  const fs::path unfinished_copy =
      data / "profiles" / (std::string(UNFINISHED_PROFILE_PREFIX) + domain::models::generate_identifier());
  const fs::path unfinished_file =
      data / "profiles" / source / "files" /
      (std::string(files::UNFINISHED_PREFIX) + "0123456789abcdef0123456789abcdef.pdf");
  {
    ProfileManager holder(data);
    fs::create_directories(unfinished_copy / "files");
    std::ofstream(unfinished_file) << "half written";
    ProfileManager other(data);
    (void)other.repository(source);
    EXPECT_TRUE(fs::exists(unfinished_copy));
    EXPECT_TRUE(fs::exists(unfinished_file));
  }
  ProfileManager alone(data);
  EXPECT_FALSE(fs::exists(unfinished_copy));
  (void)alone.file_store(source);
  EXPECT_FALSE(fs::exists(unfinished_file));
}

// Deleted by the other launcher, the profile is no longer served here: not
// while its directory is marked for deletion, nor once it is gone, even to
// a request that holds it open.
TEST_F(TwoLaunchers, AProfileDeletedByTheOtherLauncherIsNotFoundHere) {
  ProfileManager first(data);
  const std::string kept = first.list_profiles().front().identifier;
  const std::string marked = first.create_profile("Marquée").identifier;
  const std::string deleted = first.create_profile("Supprimée").identifier;
  for (const std::string& identifier : {marked, deleted})
    first.repository(identifier)->add_person(person("Paul"));
  EXPECT_TRUE(first.serves(marked));

  // The other launcher between the mark and the removal of the row.
  fs::rename(data / "profiles" / marked, data / "profiles" / (std::string(DELETED_PROFILE_PREFIX) + marked));
  ASSERT_TRUE(run_other_launcher(data, kept, deleted));
  for (const std::string& identifier : {marked, deleted}) {
    SCOPED_TRACE(identifier);
    EXPECT_FALSE(first.serves(identifier));
    EXPECT_THROW(first.repository(identifier), support::NotFoundError);
    EXPECT_FALSE(fs::exists(data / "profiles" / identifier));
  }
  EXPECT_THROW(first.person_counts(first.get_profile(marked)), support::NotFoundError);
  EXPECT_TRUE(first.serves(kept));
  EXPECT_EQ(first.repository(kept)->count_persons(), 0);
}

}  // namespace
}  // namespace corvanthel::storage::profiles
