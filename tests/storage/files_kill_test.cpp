// A process killed (SIGKILL) at chosen points of storing a file or writing an
// export archive, then the profile opened again: no file left that no row
// names, no row without its file, the files of another writer kept, and
// nothing left in the temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "corvanthel/api/profiles.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/exporters/gedcom_export.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/fixtures/family.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {
namespace {

namespace fs = std::filesystem;
namespace files = storage::files;
using storage::profiles::ProfileManager;

// Runs `work` in a child process, which reports on a pipe when it has reached
// its point and waits there; the child is killed then.
void kill_when_reached(const std::function<void(const std::function<void()>&)>& work) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    try {
      work([&] {
        if (::write(channel[1], "!", 1) != 1) std::_Exit(2);
        for (;;) ::pause();
      });
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: %s\n", error.what());
    }
    std::_Exit(3);
  }
  ::close(channel[1]);
  char byte = 0;
  const bool reached = ::read(channel[0], &byte, 1) == 1;
  ::close(channel[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(reached);
  EXPECT_TRUE(WIFSIGNALED(status));
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(KilledWhileAFileIsStored, TheProfileOpenedAgainHoldsNoFileThatNoRowNamesAndEveryRowsFile) {
  const std::string assistant_file = domain::models::generate_identifier() + ".jpg";
  const std::string content(300000, 'p');
  struct Case {
    const char* name;
    bool committed;  // killed after the row naming the file was committed
  };
  for (const Case c : {Case{"before the commit", false}, Case{"between the commit and the renaming", true}}) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory data;
    std::string profile;
    const domain::models::Person jean = person("Jean");
    {
      ProfileManager manager(data.path());
      profile = manager.list_profiles().front().identifier;
      manager.repository(profile)->add_person(jean);
      // Another writer's file that no row names yet.
      std::ofstream(manager.file_store(profile)->directory / assistant_file) << "assistant";
      manager.close();
    }
    std::string stored;
    kill_when_reached([&](const std::function<void()>& reached) {
      ProfileManager manager(data.path());
      files::PendingFile file = manager.file_store(profile)->write_bytes(content, ".jpg", files::MAXIMUM_PHOTO_BYTES);
      if (c.committed) {
        domain::models::Person named = manager.repository(profile)->get_person(jean.identifier);
        named.photo_file_name = file.name();
        manager.repository(profile)->update_person(named);
      }
      reached();
    });

    ProfileManager manager(data.path());
    const fs::path directory = manager.file_store(profile)->directory;
    const std::optional<std::string> photo = manager.repository(profile)->get_person(jean.identifier).photo_file_name;
    std::set<std::string> expected{assistant_file};
    if (c.committed) {
      ASSERT_TRUE(photo);
      expected.insert(*photo);
      EXPECT_EQ(content_of(directory / *photo), content);
    } else {
      EXPECT_FALSE(photo);
    }
    EXPECT_EQ(names_in(directory), expected);
    EXPECT_EQ(content_of(directory / assistant_file), "assistant");
    manager.close();
  }
}

TEST(KilledWhileAnArchiveIsExported, LeavesNothingInTheTemporaryDirectory) {
  TemporaryDirectory root;
  const fs::path temporary = root.path() / "tmp";
  fs::create_directories(temporary);
  files::FileStore store(root.path() / "files");
  const std::string stored = store.save_bytes(std::string(200000, 'd'), ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
  exporters::gedcom_export::GedcomExport result;
  result.text = "0 HEAD\r\n0 TRLR\r\n";
  result.media = {{"medias/I1 Jean Dupont/Document.pdf", stored}};
  kill_when_reached([&](const std::function<void()>& reached) {
    ::setenv("TMPDIR", temporary.c_str(), 1);
    const api::profiles::ExportArchive archive = api::profiles::write_export_archive(store, "arbre", result);
    if (fs::file_size(archive.path()) == 0) return;
    reached();
  });
  EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
}  // namespace corvanthel::testing
