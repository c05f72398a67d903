// libFuzzer target: any bytes through the whole import (a bare GEDCOM file,
// or a ZIP archive with its media) into a real profile database and file
// store. An import either succeeds, adding exactly what its report counts,
// (every stored file counted as a medium of the report), or is refused with a
// French DomainError and changes nothing at all: no row and no stored file.
// Any other outcome aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "corvanthel/importers/gedcom_archive.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"

namespace {

namespace repository = corvanthel::storage::repository;
namespace files = corvanthel::storage::files;

struct Profile {
  std::filesystem::path directory;
  std::unique_ptr<repository::FamilyRepository> store;
  std::unique_ptr<files::FileStore> file_store;
  int runs = 0;

  Profile() {
    std::random_device random;
    directory = std::filesystem::temp_directory_path() /
                ("corvanthel-import-fuzz-" + std::to_string(random()) + std::to_string(random()));
    open();
  }
  ~Profile() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  void open() {
    store.reset();
    file_store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    std::filesystem::create_directories(directory);
    store = std::make_unique<repository::FamilyRepository>(
        corvanthel::storage::database::open_database(directory / "corvanthel.sqlite3"));
    file_store = std::make_unique<files::FileStore>(directory / "files");
  }
  // A fresh profile now and then, so that the database stays small.
  void maybe_renew() {
    if (++runs % 300 == 0) open();
  }
};

std::int64_t rows(repository::FamilyRepository& store) {
  std::int64_t total = 0;
  for (const char* table : {"persons", "parent_links", "unions", "events", "documents"})
    total += store.count_rows(table);
  return total + static_cast<std::int64_t>(store.gedcom_records().size());
}

std::size_t stored_files(const std::filesystem::path& directory) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Profile profile;
  profile.maybe_renew();
  const std::int64_t before = rows(*profile.store);
  const std::int64_t persons_before = profile.store->count_persons();
  const std::size_t files_before = stored_files(profile.file_store->directory);
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const auto report = corvanthel::importers::gedcom_archive::import_gedcom_file(
        stream, *profile.store, *profile.file_store, "fuzz");
    if (profile.store->count_persons() != persons_before + report.persons) std::abort();
    if (stored_files(profile.file_store->directory) != files_before + static_cast<std::size_t>(report.media))
      std::abort();
    if (report.warnings.size() > corvanthel::importers::gedcom_import::MAXIMUM_WARNINGS + 1)
      std::abort();
  } catch (const corvanthel::domain::models::DomainError&) {
    if (rows(*profile.store) != before) std::abort();
    if (stored_files(profile.file_store->directory) != files_before) std::abort();
  }
  return 0;
}
