// Copies and deletions of profiles that fail, or whose process is killed at
// a chosen step: the next start lists nothing half made, and leaves no
// directory that no registry row names, but for a user's own profile
// directory without a row, which is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/fixtures/flush_hook.hpp"
#include "tests/fixtures/storage.hpp"

// The steps where a child process kills itself, seen through the C library's
// calls that the program makes there (these definitions in the test program
// take the place of the library's): the flushes of an unfinished copy, the
// renaming that puts it in place, the renaming that marks a deletion, and the
// removals of the marked directory. `on_sync` lets a test act at a flush.
namespace {

constexpr const char* STEP_VARIABLE = "CORVANTHEL_PROFILE_CRASH_STEP";
constexpr const char* DATA_VARIABLE = "CORVANTHEL_PROFILE_CRASH_DATA";
constexpr const char* OPERATION_VARIABLE = "CORVANTHEL_PROFILE_CRASH_OPERATION";

std::function<void(const std::string&)> on_sync;
std::atomic<int> removals{0};

const std::string& crash_step() {
  static const std::string step = [] {
    const char* value = std::getenv(STEP_VARIABLE);
    return std::string(value == nullptr ? "" : value);
  }();
  return step;
}

void die() { ::kill(::getpid(), SIGKILL); }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

void corvanthel::testing::before_flush(const std::string& path) {
  const std::string& step = crash_step();
  if (on_sync) on_sync(path);
  if (!contains(path, "/.unfinished-")) return;
  const std::string name = std::filesystem::path(path).filename().string();
  if (step == "database copy" && name.starts_with("corvanthel.sqlite3")) die();
  if (step == "stored files flushed" && contains(path, "/files/")) die();
  if (step == "copy flushed" && name.starts_with(".unfinished-")) die();
}

using corvanthel::testing::library_call;

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto call = library_call<int (*)(const char*, const char*)>("rename");
  const std::string& step = crash_step();
  if (step == "registered" && contains(from, "/.unfinished-")) die();
  const int result = call(from, to);
  if (step == "marked" && contains(to, "/.deleted-")) die();
  return result;
}

extern "C" int unlink(const char* path) noexcept {
  static const auto call = library_call<int (*)(const char*)>("unlink");
  if (crash_step() == "half removed" && contains(path, "/.deleted-") && ++removals == 3) die();
  return call(path);
}

namespace corvanthel::storage::profiles {
namespace {

namespace fs = std::filesystem;
using testing::entries_of;

const char* const CHILD_TEST = "ProfileOperationInAChildProcess.KillsItselfAtTheStepAsked";

// In the child process (the test program run again on this test alone, with
// the variables set): starts on the data directory and runs the operation,
// in which it kills itself. Skipped in the ordinary run.
TEST(ProfileOperationInAChildProcess, KillsItselfAtTheStepAsked) {
  const char* data = std::getenv(DATA_VARIABLE);
  const char* operation = std::getenv(OPERATION_VARIABLE);
  if (data == nullptr || operation == nullptr) GTEST_SKIP() << "run by the tests below in a child process";
  ProfileManager manager{fs::path(data)};
  const std::string text(operation);
  if (text.starts_with("copy ")) manager.duplicate_profile(text.substr(5), "Copie");
  if (text.starts_with("delete ")) manager.delete_profile(text.substr(7));
  std::_Exit(3);  // the step was never reached
}

domain::models::Person person(std::string first_name) {
  return domain::models::Person(
      domain::models::PersonFields{.first_name = std::move(first_name), .last_name = "Martin"});
}

std::size_t stored_files_of(ProfileManager& manager, const std::string& identifier) {
  const fs::path directory = manager.file_store(identifier)->directory;
  return fs::is_directory(directory) ? entries_of(directory).size() : 0;
}

// A data directory with two profiles holding persons and stored files, and
// a user's profile directory that no row names.
class ProfileCopies : public ::testing::Test {
 protected:
  void SetUp() override { prepare(); }

  // Made again from nothing for each case of a test.
  void prepare() {
    fs::remove_all(data);
    ProfileManager manager(data);
    source = manager.list_profiles().front().identifier;
    std::string named;
    for (const char* name : {"Jeanne", "Louis", "Rose"}) named = manager.repository(source)->add_person(person(name)).identifier;
    // Files that rows name: the copy holds those.
    for (int i = 0; i < 4; ++i) {
      const std::string stored =
          manager.file_store(source)->save_bytes(std::string(20000, 'a' + i), ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
      manager.repository(source)->add_document(
          domain::models::Document(domain::models::generate_identifier(), named, "Acte", stored, "application/pdf"));
    }
    other = manager.create_profile("Autre").identifier;
    manager.repository(other)->add_person(person("Paul"));
    for (int i = 0; i < 4; ++i) {
      manager.file_store(other)->save_bytes(std::string(20000, 'k' + i), ".jpg", files::MAXIMUM_PHOTO_BYTES);
    }
    manager.close();
    fs::create_directories(users_folder / "files");
    std::ofstream(users_folder / "corvanthel.sqlite3") << "l'arbre d'un utilisateur";
  }

  // Runs the operation in a child process that kills itself at `step`.
  void crash_at(const std::string& step, const std::string& operation) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv(STEP_VARIABLE, step.c_str(), 1);
      ::setenv(DATA_VARIABLE, data.c_str(), 1);
      ::setenv(OPERATION_VARIABLE, operation.c_str(), 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      const std::string filter = std::string("--gtest_filter=") + CHILD_TEST;
      ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }

  // Every entry under "profiles" is a registered profile's, or the user's.
  void expect_only_registered_directories(ProfileManager& manager) {
    std::vector<std::string> expected{users_folder.filename().string()};
    for (const Profile& profile : manager.list_profiles()) expected.push_back(profile.identifier);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(data / "profiles"), expected);
    EXPECT_TRUE(fs::is_regular_file(users_folder / "corvanthel.sqlite3"));
  }

  std::vector<std::string> names(ProfileManager& manager) {
    std::vector<std::string> result;
    for (const Profile& profile : manager.list_profiles()) result.push_back(profile.name);
    return result;
  }

  testing::TemporaryDirectory temporary;
  fs::path data = temporary.path() / "data";
  fs::path users_folder = data / "profiles" / domain::models::generate_identifier();
  std::string source;
  std::string other;
};

TEST_F(ProfileCopies, ACopyKilledAtAnyStepIsListedWholeOrNotAtAll) {
  struct Case {
    const char* step;
    bool listed;  // the row was committed before the kill
  };
  const std::vector<Case> cases = {{"database copy", false},
                                   {"stored files flushed", false},
                                   {"copy flushed", false},
                                   {"registered", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    prepare();
    crash_at(c.step, "copy " + source);
    ProfileManager restarted(data);
    expect_only_registered_directories(restarted);
    std::vector<std::string> expected{"Mon arbre", "Autre"};
    if (c.listed) expected.push_back("Copie");
    EXPECT_EQ(names(restarted), expected);
    for (const Profile& profile : restarted.list_profiles()) {
      if (profile.name == "Autre") continue;
      EXPECT_EQ(restarted.repository(profile.identifier)->count_persons(), 3);
      EXPECT_EQ(stored_files_of(restarted, profile.identifier), 4u);
    }
  }
}

// Killed once marked, before its removal from the registry is committed, the
// profile is found whole in its place; killed after, it is gone.
TEST_F(ProfileCopies, ADeletionKilledAtAnyStepIsUndoneOrFinishedAtTheNextStart) {
  struct Case {
    const char* step;
    bool kept;
  };
  for (const Case& c : {Case{"marked", true}, Case{"half removed", false}}) {
    SCOPED_TRACE(c.step);
    prepare();
    crash_at(c.step, "delete " + other);
    ProfileManager restarted(data);
    expect_only_registered_directories(restarted);
    std::vector<std::string> expected{"Mon arbre"};
    if (c.kept) expected.push_back("Autre");
    EXPECT_EQ(names(restarted), expected);
    EXPECT_EQ(restarted.repository(source)->count_persons(), 3);
    EXPECT_EQ(stored_files_of(restarted, source), 4u);
    if (c.kept) {
      EXPECT_EQ(restarted.repository(other)->count_persons(), 1);
      EXPECT_EQ(stored_files_of(restarted, other), 4u);
    }
  }
}

// A registration that the registry refuses, as a disk error would.
TEST_F(ProfileCopies, ACreationOrCopyThatCannotBeRegisteredLeavesNoDirectory) {
  ProfileManager manager(data);
  sqlite::Connection::open((data / "profiles.sqlite3").string())
      .execute("CREATE TRIGGER refused BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'refusé'); END");
  const std::vector<std::string> before = entries_of(data / "profiles");
  EXPECT_THROW(manager.create_profile("Nouveau"), sqlite::DatabaseError);
  EXPECT_THROW(manager.duplicate_profile(source, "Copie"), sqlite::DatabaseError);
  EXPECT_EQ(entries_of(data / "profiles"), before);
  EXPECT_EQ(names(manager), (std::vector<std::string>{"Mon arbre", "Autre"}));
}

// The source deleted while its stored files are copied: the copy is not
// registered, and the caller learns that the source is gone.
TEST_F(ProfileCopies, ACopyWhoseSourceIsDeletedMeanwhileIsNotFoundAndLeavesNothing) {
  ProfileManager manager(data);
  bool deleted = false;
  on_sync = [&](const std::string& path) {
    if (!deleted && contains(path, "/.unfinished-") && contains(path, "/files/")) {
      deleted = true;
      manager.delete_profile(source);
    }
  };
  EXPECT_THROW(manager.duplicate_profile(source, "Copie"), support::NotFoundError);
  on_sync = nullptr;
  EXPECT_TRUE(deleted);
  EXPECT_EQ(names(manager), std::vector<std::string>{"Autre"});
  expect_only_registered_directories(manager);
}

}  // namespace
}  // namespace corvanthel::storage::profiles
