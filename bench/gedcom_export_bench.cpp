// The GEDCOM export of a whole generated profile (5·10^4, 10^5 and 2·10^5
// persons with their links, unions and events) into one buffer.
//
//   ./build/gedcom_export_bench
//
// Cold: a repository opened anew on the profile database for every export, so
// that the bulk reads are timed with the writing. Warm: the same repository
// again, its whole-profile reads already cached. Counters: persons, and the
// size of the text (MB).
//
// Archive: the ZIP archive of an export written to its temporary file, as the
// export route writes it: the GEDCOM text of a generated profile alone, or 40
// incompressible media files of 1 MiB beside a small text. Counters: the
// bytes put in (MB) and the archive's size (MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench/tree_generator.hpp"
#include "corvanthel/api/profiles.hpp"
#include "corvanthel/exporters/gedcom_export.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/repository.hpp"

namespace {

namespace fs = std::filesystem;
namespace repository_ns = corvanthel::storage::repository;
namespace gedcom_export = corvanthel::exporters::gedcom_export;

constexpr gedcom_export::ExportMoment MOMENT{2026, 1, 5, 9, 3, 9};

// The profile databases made, removed with their directories at the end.
struct MadeProfiles {
  std::map<std::size_t, fs::path> databases;
  ~MadeProfiles() {
    std::error_code ignored;
    for (const auto& [persons, database] : databases) fs::remove_all(database.parent_path(), ignored);
  }
};

// One profile database per size, made once for the whole run.
const fs::path& profile_of(std::size_t persons) {
  static MadeProfiles profiles;
  auto& made = profiles.databases;
  auto found = made.find(persons);
  if (found != made.end()) return found->second;
  const fs::path directory = fs::temp_directory_path() /
                             ("corvanthel-export-bench-" + std::to_string(persons) + "-" +
                              std::to_string(::getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  const fs::path database = directory / "family.db";
  const auto tree = corvanthel::bench::generate_tree({.person_count = persons, .seed = 3});
  repository_ns::FamilyRepository repository(corvanthel::storage::database::open_database(database));
  repository_ns::ImportRecords records;
  records.persons = tree.persons;
  records.parent_links = tree.parent_links;
  records.unions = tree.unions;
  records.events = tree.events;
  repository.import_records(records);
  return made.emplace(persons, database).first->second;
}

void ExportCold(benchmark::State& state) {
  const auto persons = static_cast<std::size_t>(state.range(0));
  const fs::path& database = profile_of(persons);
  std::size_t bytes = 0;
  for (auto _ : state) {
    repository_ns::FamilyRepository repository(
        corvanthel::storage::database::open_database(database));
    const auto result = gedcom_export::export_gedcom(repository, "Banc", {}, MOMENT);
    bytes = result.text.size();
    benchmark::DoNotOptimize(result.text.data());
  }
  state.counters["persons"] = static_cast<double>(persons);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void ExportWarm(benchmark::State& state) {
  const auto persons = static_cast<std::size_t>(state.range(0));
  repository_ns::FamilyRepository repository(
      corvanthel::storage::database::open_database(profile_of(persons)));
  gedcom_export::export_gedcom(repository, "Banc", {}, MOMENT);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto result = gedcom_export::export_gedcom(repository, "Banc", {}, MOMENT);
    bytes = result.text.size();
    benchmark::DoNotOptimize(result.text.data());
  }
  state.counters["persons"] = static_cast<double>(persons);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void ExportMasked(benchmark::State& state) {
  const auto persons = static_cast<std::size_t>(state.range(0));
  repository_ns::FamilyRepository repository(
      corvanthel::storage::database::open_database(profile_of(persons)));
  gedcom_export::ExportOptions options;
  options.living = gedcom_export::LivingPolicy::MASK;
  options.presumed_living_from = 1900;
  gedcom_export::export_gedcom(repository, "Banc", options, MOMENT);
  for (auto _ : state) {
    const auto result = gedcom_export::export_gedcom(repository, "Banc", options, MOMENT);
    benchmark::DoNotOptimize(result.text.data());
  }
  state.counters["persons"] = static_cast<double>(persons);
}

// A file store of its own, removed at the end.
struct BenchStore {
  fs::path directory = fs::temp_directory_path() /
                       ("corvanthel-export-bench-files-" + std::to_string(::getpid()));
  corvanthel::storage::files::FileStore store{directory};
  ~BenchStore() {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
};

void archive_counters(benchmark::State& state, const gedcom_export::GedcomExport& result,
                      std::uint64_t media_bytes, std::uint64_t archive_bytes) {
  state.counters["in MB"] = static_cast<double>(result.text.size() + media_bytes) / 1e6;
  state.counters["zip MB"] = static_cast<double>(archive_bytes) / 1e6;
}

void ArchiveText(benchmark::State& state) {
  const auto persons = static_cast<std::size_t>(state.range(0));
  repository_ns::FamilyRepository repository(
      corvanthel::storage::database::open_database(profile_of(persons)));
  const auto result = gedcom_export::export_gedcom(repository, "Banc", {}, MOMENT);
  BenchStore files;
  std::uint64_t archive_bytes = 0;
  for (auto _ : state) {
    const auto archive = corvanthel::api::profiles::write_export_archive(files.store, "Banc", result);
    archive_bytes = fs::file_size(archive.path());
  }
  state.counters["persons"] = static_cast<double>(persons);
  archive_counters(state, result, 0, archive_bytes);
}

void ArchiveMedia(benchmark::State& state) {
  constexpr int FILES = 40;
  constexpr std::size_t FILE_BYTES = 1 << 20;
  BenchStore files;
  gedcom_export::GedcomExport result;
  result.text = "0 HEAD\r\n0 TRLR\r\n";
  std::mt19937_64 random(7);
  std::string content(FILE_BYTES, '\0');
  for (int i = 0; i < FILES; ++i) {
    for (char& byte : content) byte = static_cast<char>(random());
    const std::string name = files.store.save_bytes(content, ".jpg", FILE_BYTES);
    result.media.push_back({"medias/I" + std::to_string(i) + "/Photo.jpg", name});
  }
  std::uint64_t archive_bytes = 0;
  for (auto _ : state) {
    const auto archive = corvanthel::api::profiles::write_export_archive(files.store, "Banc", result);
    archive_bytes = fs::file_size(archive.path());
  }
  archive_counters(state, result, static_cast<std::uint64_t>(FILES) * FILE_BYTES, archive_bytes);
}

}  // namespace

BENCHMARK(ArchiveText)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(ArchiveMedia)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportCold)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportWarm)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportMasked)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
