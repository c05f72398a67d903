// A process killed (SIGKILL) at chosen points of storing a file or writing an
// export archive or deleting a file, then the profile opened again: no file left that no row
// names, no row without its file, the files of another writer kept, and
// nothing left in the temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "corvanthel/api/persons.hpp"
#include "corvanthel/api/profiles.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/exporters/gedcom_export.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "tests/fixtures/family.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {
namespace {

namespace fs = std::filesystem;
namespace files = storage::files;
using storage::profiles::ProfileManager;

// Runs `work` in a child process and kills it (SIGKILL) once `reached`
// holds, as seen from here; the child then waits at its chosen point.
void kill_when(const std::function<void()>& work, const std::function<bool()>& reached) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      work();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: %s\n", error.what());
    }
    for (;;) ::pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!reached() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool seen = reached();
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(WIFSIGNALED(status));
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// Whether the directory holds a file of `size` bytes under any name but
// `other`: the upload written whole, whatever name it has then.
bool holds_whole_file(const fs::path& directory, std::uintmax_t size, const std::string& other) {
  for (const std::string& name : names_in(directory)) {
    std::error_code error;
    if (name != other && fs::file_size(directory / name, error) == size && !error) return true;
  }
  return false;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Killed while a document upload waits to commit its row (another connection
// holds the database's write lock), or between the commit of a photo's row
// and the renaming of its file.
TEST(KilledWhileAFileIsStored, TheProfileOpenedAgainHoldsNoFileThatNoRowNamesAndEveryRowsFile) {
  const std::string assistant_file = domain::models::generate_identifier() + ".jpg";
  const std::string content(300000, 'p');
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "between the commit and the renaming" : "before the commit");
    TemporaryDirectory data;
    std::string profile;
    const domain::models::Person jean = person("Jean");
    fs::path directory;
    fs::path database;
    {
      ProfileManager manager(data.path());
      profile = manager.list_profiles().front().identifier;
      manager.repository(profile)->add_person(jean);
      directory = manager.file_store(profile)->directory;
      database = directory.parent_path() / std::string(storage::profiles::LEGACY_DATABASE_NAME);
      // Another writer's file that no row names yet.
      std::ofstream(directory / assistant_file) << "assistant";
      manager.close();
    }
    const fs::path upload = data.path() / "upload.pdf";
    std::ofstream(upload, std::ios::binary) << content;
    const fs::path reached_mark = data.path() / "reached";
    std::optional<storage::sqlite::Connection> writer;
    if (!committed) {
      writer.emplace(storage::sqlite::Connection::open(database.string(), false));
      writer->execute("BEGIN IMMEDIATE");
    }
    kill_when(
        [&] {
          ProfileManager manager(data.path());
          if (!committed) {
            const http::UploadedFile sent{.field_name = "file", .filename = "acte.pdf", .content_type = "application/pdf",
                                          .path = upload, .size = content.size()};
            api::persons::upload_document(jean.identifier, sent, "Acte", "", *manager.repository(profile),
                                          *manager.file_store(profile), "");
            return;
          }
          files::PendingFile file = manager.file_store(profile)->write_bytes(content, ".jpg", files::MAXIMUM_PHOTO_BYTES);
          domain::models::Person named = manager.repository(profile)->get_person(jean.identifier);
          named.photo_file_name = file.name();
          manager.repository(profile)->update_person(named);
          std::ofstream{reached_mark};
          for (;;) ::pause();
        },
        [&] {
          return committed ? fs::exists(reached_mark) : holds_whole_file(directory, content.size(), assistant_file);
        });
    writer.reset();

    ProfileManager manager(data.path());
    (void)manager.file_store(profile);
    const std::shared_ptr<storage::repository::FamilyRepository> repository = manager.repository(profile);
    const std::optional<std::string> photo = repository->get_person(jean.identifier).photo_file_name;
    EXPECT_TRUE(repository->list_documents(jean.identifier).empty());
    std::set<std::string> expected{assistant_file};
    if (committed) {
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
  const fs::path reached_mark = root.path() / "reached";
  kill_when(
      [&] {
        ::setenv("TMPDIR", temporary.c_str(), 1);
        const api::profiles::ExportArchive archive = api::profiles::write_export_archive(store, "arbre", result);
        if (fs::file_size(archive.path()) == 0) return;
        // Written whole, held open as while it is sent.
        std::ofstream{reached_mark};
        for (;;) ::pause();
      },
      [&] { return fs::exists(reached_mark); });
  EXPECT_TRUE(fs::is_empty(temporary));
}

// Killed while a document deletion waits to commit (another connection holds
// the database's write lock), between the deletion's commit and the removal
// of the file, or while the removal waits for a reader of an earlier state
// (a copy or an export).
TEST(KilledWhileAFileIsDeleted, TheProfileOpenedAgainKeepsTheNamedFileWholeAndNoOther) {
  const std::string content(300000, 'd');
  enum class Step { BEFORE_THE_COMMIT, AFTER_THE_COMMIT, REMOVAL_DEFERRED };
  struct Case {
    Step step;
    const char* name;
  };
  for (const Case& c : {Case{Step::BEFORE_THE_COMMIT, "before the commit"},
                        Case{Step::AFTER_THE_COMMIT, "between the commit and the removal"},
                        Case{Step::REMOVAL_DEFERRED, "while the removal waits for a reader"}}) {
    const Step step = c.step;
    const bool committed = step != Step::BEFORE_THE_COMMIT;
    SCOPED_TRACE(c.name);
    TemporaryDirectory data;
    std::string profile;
    const domain::models::Person jean = person("Jean");
    const std::string document = domain::models::generate_identifier();
    fs::path directory;
    fs::path database;
    std::string stored;
    {
      ProfileManager manager(data.path());
      profile = manager.list_profiles().front().identifier;
      manager.repository(profile)->add_person(jean);
      directory = manager.file_store(profile)->directory;
      database = directory.parent_path() / std::string(storage::profiles::LEGACY_DATABASE_NAME);
      stored = manager.file_store(profile)->save_bytes(content, ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
      manager.repository(profile)->add_document(domain::models::Document(
          document, jean.identifier, "Acte", stored, "application/pdf", std::nullopt));
      manager.close();
    }
    const fs::path reached_mark = data.path() / "reached";
    std::optional<storage::sqlite::Connection> writer;
    if (!committed) {
      writer.emplace(storage::sqlite::Connection::open(database.string(), false));
      writer->execute("BEGIN IMMEDIATE");
    }
    kill_when(
        [&] {
          ProfileManager manager(data.path());
          files::FileStore& store = *manager.file_store(profile);
          if (!committed) {
            api::persons::delete_document(document, *manager.repository(profile), store);
            return;
          }
          std::optional<files::StoredFilesHold> reader;
          if (step == Step::REMOVAL_DEFERRED) reader.emplace(store);
          files::PendingRemoval removal(store);
          removal.mark({stored});
          manager.repository(profile)->remove_document(document);
          if (step == Step::REMOVAL_DEFERRED) removal.finish();
          std::ofstream{reached_mark};
          for (;;) ::pause();
        },
        [&] {
          return committed ? fs::exists(reached_mark)
                           : !fs::exists(directory / stored) && holds_whole_file(directory, content.size(), stored);
        });
    // The deferred removal had left the file, under its unfinished name.
    if (step == Step::REMOVAL_DEFERRED) EXPECT_TRUE(holds_whole_file(directory, content.size(), stored));
    writer.reset();

    ProfileManager manager(data.path());
    (void)manager.file_store(profile);
    const std::vector<domain::models::Document> documents =
        manager.repository(profile)->list_documents(jean.identifier);
    if (committed) {
      EXPECT_TRUE(documents.empty());
      EXPECT_TRUE(names_in(directory).empty());
    } else {
      ASSERT_EQ(documents.size(), 1u);
      EXPECT_EQ(names_in(directory), std::set<std::string>{stored});
      EXPECT_EQ(content_of(directory / stored), content);
    }
    manager.close();
  }
}

}  // namespace
}  // namespace corvanthel::testing
