// Readers of the stored files of one database state (StoredFilesHold): a
// removal while one runs waits for the last of them, and profile copies and
// ZIP exports made while another thread replaces and deletes photos succeed
// and hold exactly the files of the state they read.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/api/persons.hpp"
#include "corvanthel/api/profiles.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/api/profile_routes_fixture.hpp"
#include "tests/fixtures/family.hpp"
#include "tests/storage/image_samples.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {
namespace {

namespace fs = std::filesystem;
namespace files = storage::files;

// Set of entry names directly inside the directory, files and subdirectories alike, so a
// comparison does not depend on listing order. The iterator throws when the directory is missing.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// A file that cannot be opened gives an empty string here, so a missing file shows up as a content
// mismatch and not as an exception.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sizes the buffer from the input, then cuts it to the count that read() returned. A short read
// therefore gives shorter content instead of a tail of NUL bytes that would hide it.
std::string read_whole(files::StoredFileInput input) {
  std::string content(input.size(), '\0');
  content.resize(input.read(content.data(), content.size()));
  return content;
}

// Two nested holds stand for two readers. The removal happens inside the inner one; the file must
// still be readable after the inner hold ends, and be gone only once the outer one has ended too.
TEST(StoredFilesHold, ARemovalWhileReadersRunKeepsTheFileFoundUntilTheLastOneEnds) {
  struct Case {
    const char* name;
    bool stored_name;  // a name of the store's own form, or another writer's
    bool pending;      // through PendingRemoval, or FileStore::remove
  };
  const std::vector<Case> cases = {{"a deletion in step with its row", true, true},
                                   {"a plain removal", true, false},
                                   {"another writer's file", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory root;
    files::FileStore store(root.path() / "files");
    std::string name = "assistant.txt";
    if (c.stored_name) {
      name = store.save_bytes("contenu", ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
    } else {
      std::ofstream(store.directory / name) << "contenu";
    }
    // Held in an optional so that reset() can end it at a chosen point, with checks still to come
    // in the same scope.
    std::optional<files::StoredFilesHold> outer(std::in_place, store);
    {
      const files::StoredFilesHold inner(store);
      if (c.pending) {
        files::PendingRemoval removal(store);
        removal.mark({name});
        removal.finish();
      } else {
        store.remove(name);
      }
      // The file has left its own name, yet path_of and open still find the bytes by that name, so
      // the lookup must also reach a held file stored under another name.
      EXPECT_FALSE(fs::exists(store.directory / name));
      EXPECT_EQ(content_of(store.path_of(name)), "contenu");
      EXPECT_EQ(read_whole(store.open(name)), "contenu");
      // What a crash would leave now is an unfinished file, which settling
      // removes when no row names it; this process's own is passed over.
      store.settle_unfinished([](const std::string&) { return false; });
      EXPECT_EQ(names_in(store.directory).size(), 1u);
    }
    // The inner hold has ended here. If its end alone carried out the removal, the outer reader
    // would lose the file halfway.
    EXPECT_EQ(read_whole(store.open(name)), "contenu");
    // Ending the last hold carries out the removal, with no further call on the store.
    outer.reset();
    EXPECT_THROW((void)store.path_of(name), support::FileNotFoundError);
    EXPECT_THROW((void)store.open(name), support::FileNotFoundError);
    EXPECT_TRUE(names_in(store.directory).empty());
  }
}

// The list mixes a stored file, a pending one, a missing one, a repeated name, a path out of the
// store and an empty name. Just the first two are copied, and the others are passed over without
// an error.
TEST(StoredFilesHold, CopyFilesTakesExactlyTheNamedStoredFiles) {
  TemporaryDirectory root;
  files::FileStore store(root.path() / "files");
  const std::string kept = store.save_bytes("gardé", ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
  // Must stay alive until the copy is made, as dropping an unkept pending file deletes it. On disk
  // it still has its unfinished name, but the copy gets the final one.
  files::PendingFile pending = store.write_bytes("en attente", ".jpg", files::MAXIMUM_PHOTO_BYTES);
  const std::string unnamed = store.save_bytes("sans ligne", ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
  // This is the file "../outside" would reach from the store directory. Since it exists, its
  // absence from the copy shows that the name was refused, not that nothing was there.
  std::ofstream(root.path() / "outside") << "dehors";
  const std::string missing = domain::models::generate_identifier() + ".pdf";

  store.copy_files({kept, pending.name(), missing, kept, "../outside", ""}, root.path() / "copy" / "files");
  EXPECT_EQ(names_in(root.path() / "copy" / "files"), (std::set<std::string>{kept, pending.name()}));
  EXPECT_EQ(content_of(root.path() / "copy" / "files" / kept), "gardé");
  EXPECT_EQ(content_of(root.path() / "copy" / "files" / pending.name()), "en attente");
  EXPECT_FALSE(unnamed.empty());

  // No store directory: nothing copied, no directory made.
  files::FileStore gone(root.path() / "gone");
  // The constructor has just made this directory, so it has to be removed to reach the case.
  fs::remove(gone.directory);
  gone.copy_files({kept}, root.path() / "other" / "files");
  EXPECT_FALSE(fs::exists(root.path() / "other"));
}

// ---------------------------------------------------------------------------
// Copies and exports beside photo changes

// The photos given in turn: distinct real images.
std::vector<std::string> photo_versions() {
  std::vector<std::string> versions;
  // Widths 3, 4, 5 and 6 give four images with different bytes, so content alone tells which whole
  // version a file holds.
  for (int width = 3; width < 7; ++width) versions.push_back(images::png(width, 2));
  return versions;
}

// The media entries of an export archive, by name, and the FILE paths its
// GEDCOM text gives.
struct ExportedArchive {
  // A vector, not a map, so that a name occurring twice in the archive stays visible to the
  // caller.
  std::vector<std::pair<std::string, std::string>> media;
  std::set<std::string> gedcom_paths;
};

// Writes the bytes to the scratch path because the archive is opened by path; the temporary stream
// closes at the end of its statement, before zip_open reads the file. Entry 0 is taken as the
// GEDCOM text and each later entry as media.
ExportedArchive read_archive(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  ExportedArchive result;
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "not a ZIP archive";
    return result;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    content.resize(static_cast<std::size_t>(zip_fread(entry, content.data(), content.size())));
    zip_fclose(entry);
    if (i == 0) {
      std::size_t at = 0;
      while ((at = content.find(" FILE ", at)) != std::string::npos) {
        // Skips the six characters of " FILE ", then takes the value up to the line end. In "1
        // FILE a.png\r\n" the match is at 1, the value starts at 7 and the line ends at 12, giving
        // the five characters "a.png".
        at += 6;
        result.gedcom_paths.insert(content.substr(at, content.find("\r\n", at) - at));
      }
    } else {
      result.media.emplace_back(stat.name, std::move(content));
    }
  }
  zip_discard(archive);
  return result;
}

class CopiesAndExportsBesidePhotoChanges : public ProfileRoutesFixture {
 protected:
  void SetUp() override {
    serve({[](const api::dependencies::ApplicationState& state) { return api::profiles::router(state); }});
    for (std::size_t i = 0; i < versions.size(); ++i) {
      uploads.push_back(data_.path() / ("photo-" + std::to_string(i) + ".png"));
      std::ofstream(uploads.back(), std::ios::binary) << versions[i];
    }
    for (const char* name : {"Jeanne", "Louis", "Rose", "Paul"}) {
      persons.push_back(repository().add_person(person(name)).identifier);
      // The person just added has the same index as their first photo: person 0 starts with
      // version 0, person 3 with version 3.
      change_photo(persons.size() - 1, persons.size() - 1);
    }
  }

  // Photo `version` for person `index`, or none when version is past the last.
  void change_photo(std::size_t index, std::size_t version) {
    files::FileStore& store = *profiles_->file_store(profile_);
    if (version >= versions.size()) {
      api::persons::delete_photo(persons[index], repository(), store);
      return;
    }
    const http::UploadedFile sent{.field_name = "file", .filename = "photo.png", .content_type = "image/png",
                                  .path = uploads[version], .size = versions[version].size()};
    api::persons::upload_photo(persons[index], sent, repository(), store, "");
  }

  // Compares whole contents, so a truncated file or a mixture of two versions fails.
  bool is_a_version(const std::string& content) const {
    return std::find(versions.begin(), versions.end(), content) != versions.end();
  }

  const std::vector<std::string> versions = photo_versions();
  std::vector<fs::path> uploads;
  std::vector<std::string> persons;
};

TEST_F(CopiesAndExportsBesidePhotoChanges, EverySucceedsAndHoldsExactlyTheFilesOfItsState) {
  constexpr int ROUNDS = 8;
  // One count for the copier and one for this thread. Changes go on until both have finished, so
  // neither reader runs its last rounds against a quiet store.
  std::atomic<int> readers_left{2};
  std::thread changes([&] {
    for (std::size_t round = 0; readers_left > 0; ++round) {
      // Five values for four versions: the value 4 deletes the photo. Round 0 gives the persons
      // versions 0, 1, 2, 3; round 1 gives 1, 2, 3 and a deletion for the last.
      for (std::size_t i = 0; i < persons.size(); ++i) change_photo(i, (round + i) % (versions.size() + 1));
    }
  });
  std::vector<std::string> copies;
  std::thread copier([&] {
    for (int round = 0; round < ROUNDS; ++round) {
      copies.push_back(profiles_->duplicate_profile(profile_, "Copie " + std::to_string(round)).identifier);
      // Its database alone beside its files, before anything opens it.
      EXPECT_EQ(names_in(data_.path() / storage::profiles::PROFILES_DIRECTORY_NAME / copies.back()),
                (std::set<std::string>{"corvanthel.sqlite3", "files"}));
    }
    --readers_left;
  });
  std::vector<httplib::Result> exports;
  for (int round = 0; round < ROUNDS; ++round) exports.push_back(get("/export/gedcom?format=zip"));
  --readers_left;
  // Both threads must be joined before the checks, which read the copier's vector without a lock
  // and need the source to have stopped changing.
  copier.join();
  changes.join();

  ASSERT_EQ(copies.size(), static_cast<std::size_t>(ROUNDS));
  for (const std::string& copy : copies) {
    std::set<std::string> named;
    for (const domain::models::Person& stored : profiles_->repository(copy)->all_persons()) {
      if (stored.photo_file_name) named.insert(*stored.photo_file_name);
    }
    const fs::path directory = profiles_->file_store(copy)->directory;
    // Set equality catches both faults: a row whose file was not copied, and a copied file that no
    // row of that copy names.
    EXPECT_EQ(names_in(directory), named);
    for (const std::string& name : named) EXPECT_TRUE(is_a_version(content_of(directory / name)));
  }
  for (std::size_t i = 0; i < exports.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(exports[i]);
    ASSERT_EQ(exports[i]->status, 200) << exports[i]->body;
    const ExportedArchive archive = read_archive(exports[i]->body, data_.path() / "export.zip");
    std::set<std::string> entries;
    for (const auto& [name, content] : archive.media) {
      entries.insert(name);
      EXPECT_TRUE(is_a_version(content)) << name;
    }
    EXPECT_EQ(entries, archive.gedcom_paths);
    // A name written twice would shrink the set but not the vector.
    EXPECT_EQ(entries.size(), archive.media.size());
  }
  // The source keeps exactly the files of its rows: every deferred removal
  // was carried out.
  std::set<std::string> named;
  for (const domain::models::Person& stored : repository().all_persons()) {
    if (stored.photo_file_name) named.insert(*stored.photo_file_name);
  }
  EXPECT_EQ(names_in(profiles_->file_store(profile_)->directory), named);
}

}  // namespace
}  // namespace corvanthel::testing
