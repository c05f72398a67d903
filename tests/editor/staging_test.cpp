/*
 * Loads small GEDCOM texts and archives into a table of staged graphs and checks how long each one
 * lives. A graph has a token for lookup and a directory for its database and files; the table and
 * its callers share ownership, and the directory goes when the last holder lets go. Many tests
 * therefore take the set of staging directories before an action and compare it afterwards. The
 * last test uses child processes to leave directories behind as a killed program would.
 */
#include "corvanthel/editor/staging.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/importers/zip_builder.hpp"

namespace {
namespace fs = std::filesystem;
using corvanthel::domain::models::DomainError;
using corvanthel::editor::staging::StagedGraph;
using corvanthel::editor::staging::StagedGraphs;

// Two individuals, whatever the name: this is where the counts of 2 in the tests come from.
std::string gedcom(const std::string& name) {
  return "0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME " + name + " /Dupont/\n0 @I2@ INDI\n1 NAME Marie /Durand/\n0 TRLR\n";
}

std::shared_ptr<StagedGraph> stage(StagedGraphs& staged, const std::string& name) {
  std::istringstream stream(gedcom(name));
  return staged.stage(stream, name);
}

// The stagings of this program go to a temporary directory of its own, so
// that other programs running at the same time do not show up in it.
const bool PRIVATE_TEMPORARY_DIRECTORY = [] {
  std::string pattern = (fs::temp_directory_path() / "staging-test-XXXXXX").string();
  // mkdtemp writes the final name into the string itself, so the pattern must be modifiable. This
  // runs before main and thus before the first test, and later calls of temp_directory_path see
  // the new TMPDIR.
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  ::setenv("TMPDIR", pattern.c_str(), 1);
  return true;
}();

// The staging directories present now.
std::set<fs::path> staging_directories() {
  // A set, so that two listings compare equal whatever order the directory gives its entries in.
  std::set<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("corvanthel-edition-")) found.insert(entry.path());
  }
  return found;
}

TEST(StagedGraphs, StagesAFileIntoItsOwnDirectoryUnderARandomToken) {
  ASSERT_TRUE(PRIVATE_TEMPORARY_DIRECTORY);
  StagedGraphs staged;
  auto first = stage(staged, "Jean");
  auto second = stage(staged, "Jean");
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same content under the same name still gets a second token.
  EXPECT_NE(first->token, second->token);
  EXPECT_TRUE(first->directory.filename().string().starts_with("corvanthel-edition-"));
  EXPECT_TRUE(fs::exists(first->directory / "family.db"));
  EXPECT_TRUE(fs::is_directory(first->directory / "files"));
  EXPECT_EQ(first->repository->count_persons(), 2);
  EXPECT_EQ(first->name, "Jean");
  // A lookup hands out the same object, not a copy.
  EXPECT_EQ(staged.get(first->token).get(), first.get());
}

TEST(StagedGraphs, KeepsTheSixNewestAndALookupDoesNotMakeAGraphNewer) {
  StagedGraphs staged;
  std::vector<std::string> tokens;
  std::vector<fs::path> directories;
  for (int i = 0; i < 6; ++i) {
    // The local pointer ends with each turn, leaving the table as the only holder. A pointer kept
    // here would hold the directory back after the graph is dropped.
    auto graph = stage(staged, "Jean");
    tokens.push_back(graph->token);
    directories.push_back(graph->directory);
  }
  // Looks up the oldest graph just before the seventh arrives. If a lookup made it newer,
  // tokens[1] would be the one to go.
  staged.get(tokens.front());
  stage(staged, "Jean");
  EXPECT_EQ(staged.size(), 6u);
  EXPECT_THROW(staged.get(tokens.front()), corvanthel::support::NotFoundError);
  EXPECT_FALSE(fs::exists(directories.front()));
  EXPECT_NO_THROW(staged.get(tokens[1]));
}

TEST(StagedGraphs, ADiscardedGraphStaysUsableForItsHolderAndGoesWithIt) {
  StagedGraphs staged;
  std::shared_ptr<StagedGraph> held = stage(staged, "Jean");
  const std::string token = held->token;
  const fs::path directory = held->directory;
  // With the held graph these make seven, one more than the table keeps, so the held one is pushed
  // out.
  for (int i = 0; i < 6; ++i) stage(staged, "Paul");
  // Unknown from the moment it is discarded...
  EXPECT_THROW(staged.get(token), corvanthel::support::NotFoundError);
  // ...yet the request holding it still reads it.
  EXPECT_EQ(held->repository->count_persons(), 2);
  EXPECT_TRUE(fs::exists(directory));
  // The last reference: releasing it removes the directory.
  held.reset();
  EXPECT_FALSE(fs::exists(directory));
}

TEST(StagedGraphs, ARefusedFileLeavesNoDirectoryAndTheTableUnchanged) {
  StagedGraphs staged;
  // One accepted graph first, so that "unchanged" means a size of 1 and not just an empty table.
  stage(staged, "Jean");
  const std::set<fs::path> before = staging_directories();
  // Not GEDCOM; an archive whose comment holds a second directory that puts
  // b.pdf at a.pdf's data.
  const std::string archive = corvanthel::testing::zip_archive(
      {{"arbre.ged", "0 HEAD\n0 @I1@ INDI\n1 OBJE\n2 FILE b.pdf\n"}, {"a.pdf", "a"}, {"b.pdf", "b"}});
  for (const std::string& refused :
       {std::string("bonjour"), corvanthel::testing::with_second_directory(archive, "b.pdf", "a.pdf")}) {
    std::istringstream stream(refused);
    EXPECT_THROW(staged.stage(stream, "x"), DomainError);
    EXPECT_EQ(staged.size(), 1u);
    // Whatever was written before the refusal must be gone by the time the error reaches the
    // caller.
    EXPECT_EQ(staging_directories(), before);
  }
}

TEST(StagedGraphs, CloseDiscardsEveryGraphAndLeavesTheTableUsable) {
  StagedGraphs staged;
  staged.close();
  StagedGraphs other;
  auto graph = stage(other, "Jean");
  const std::string token = graph->token;
  const fs::path directory = graph->directory;
  // Leaves the table as the only holder, so that close() alone decides whether the directory goes.
  graph.reset();
  other.close();
  EXPECT_TRUE(other.closed());
  EXPECT_EQ(other.size(), 0u);
  EXPECT_THROW(other.get(token), corvanthel::support::NotFoundError);
  EXPECT_FALSE(fs::exists(directory));
}

TEST(StagedGraphs, AStagingThatFinishesAfterTheShutdownBeganDiscardsItsGraphAndFails) {
  StagedGraphs staged;
  staged.close();
  const std::set<fs::path> before = staging_directories();
  // The content is valid, so the refusal can only come from the closed table.
  std::istringstream stream(gedcom("Jean"));
  try {
    staged.stage(stream, "tard");
    FAIL() << "staged after close";
  } catch (const DomainError& error) {
    EXPECT_STREQ(error.what(), "L'application s'arrête : le fichier n'a pas été chargé.");
  }
  EXPECT_EQ(staged.size(), 0u);
  EXPECT_EQ(staging_directories(), before);
}

// An archive whose directory names one entry's data under 100 names: the
// staging writes the data once, every further name a link to it.
TEST(StagedGraphs, AnEntryUnderManyNamesIsWrittenOnce) {
  // Without the private directory, stagings of other programs could appear in the listings.
  ASSERT_TRUE(PRIVATE_TEMPORARY_DIRECTORY);
  constexpr int NAMES = 100;
  const std::string content(1 << 20, 'z');
  std::string ged = "0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME Jean /Dupont/\n";
  // The order matters: data_of = 1 below refers to data.pdf by its position here, and the text of
  // entry 0 is filled in last, once it lists every name.
  std::vector<corvanthel::testing::ZipEntrySpec> entries{{.name = "arbre.ged"}, {.name = "data.pdf", .content = content}};
  for (int i = 0; i < NAMES; ++i) {
    const std::string name = "m" + std::to_string(i) + ".pdf";
    ged += "1 OBJE\n2 FILE " + name + "\n";
    entries.push_back({.name = name, .data_of = 1});
  }
  entries[0].content = ged + "0 TRLR\n";
  std::istringstream stream(corvanthel::testing::zip_archive(entries));
  StagedGraphs staged;
  const auto graph = staged.stage(stream, "Jean");
  // Names that lead to the same data on one file system share an inode number, so a set of size 1
  // shows a single written copy.
  std::set<ino_t> inodes;
  std::size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(graph->file_store->directory)) {
    struct stat status {};
    ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
    inodes.insert(status.st_ino);
    ++stored;
  }
  // data.pdf has no FILE line of its own, so it adds no name: 100, not 101.
  EXPECT_EQ(stored, static_cast<std::size_t>(NAMES));
  EXPECT_EQ(inodes.size(), 1u);
}

// A staging in a child process that then waits: its process id, once its
// directory exists.
pid_t staging_child() {
  // The child writes one byte once its staging is complete, and the parent waits for it. A fixed
  // delay would be either too short or wasteful.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    StagedGraphs staged;
    const auto graph = stage(staged, "Jean");
    (void)!::write(ready[1], "1", 1);
    // The child must never return from here, or it would go on running the tests as a second copy
    // of the program.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child dies early, the read ends with 0 bytes, because the parent has closed its own
  // writing end; the result is then -1.
  const bool staged = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return staged ? child : -1;
}

// SIGKILL cannot be caught, so no destructor runs and the staging directory stays behind. Waiting
// for the child matters too: until then its process id still exists.
void end_child(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// The staging directory that names this process as its owner.
fs::path directory_of(pid_t owner, const std::set<fs::path>& among) {
  // The closing dash keeps owner 12 from matching the directory of owner 123.
  const std::string part = std::string(corvanthel::editor::staging::DIRECTORY_PREFIX) + std::to_string(owner) + "-";
  for (const fs::path& path : among) {
    if (path.filename().string().starts_with(part)) return path;
  }
  return {};
}

TEST(StagedGraphs, ANewTableRemovesTheStagingsOfKilledProcessesOnly) {
  ASSERT_TRUE(PRIVATE_TEMPORARY_DIRECTORY);
  const fs::path temporary = fs::temp_directory_path();
  // Names of the prefix that no staging of this program has: kept.
  fs::create_directory(temporary / "corvanthel-edition-a1B2c3");
  std::ofstream(temporary / "corvanthel-edition-1-2-a1B2c3") << "x";
  const std::set<fs::path> before = staging_directories();
  const pid_t killed = staging_child();
  // The first child is still running while the second builds its own table, so its directory must
  // survive that as well.
  const pid_t running = staging_child();
  // Both ids must be positive before end_child gets them: kill with -1 signals every process it
  // may reach.
  ASSERT_GT(killed, 0);
  ASSERT_GT(running, 0);
  end_child(killed);
  const std::set<fs::path> left = staging_directories();
  // Ending the child removes nothing by itself; both directories are still there for the table to
  // sort out.
  ASSERT_EQ(left.size(), before.size() + 2);
  const fs::path kept = directory_of(running, left);
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(directory_of(killed, left).empty());
  {
    // Building the table is what cleans up. It should remove the killed child's directory and
    // leave the running child's, along with the two odd names in before.
    StagedGraphs table;
    std::set<fs::path> expected = before;
    expected.insert(kept);
    EXPECT_EQ(staging_directories(), expected);
    EXPECT_TRUE(fs::exists(kept / std::string(corvanthel::editor::staging::DATABASE_FILE_NAME)));
  }
  // Once its owner has ended, the directory spared above falls to the next table.
  end_child(running);
  StagedGraphs table;
  EXPECT_EQ(staging_directories(), before);
}

}  // namespace
