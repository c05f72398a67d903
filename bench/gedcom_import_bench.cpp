// The whole GEDCOM import through the archive entry point: a generated file of
// 10, 25 and 50 MiB (the cap) zipped, read from disk and imported into a fresh
// temporary profile; and, beside it, SQLite alone copying the rows that import
// wrote into the same schema with the same settings (INSERT ... SELECT in the
// same order, secondary indexes built after), the floor of the write.
//
//   ./build/gedcom_import_bench --benchmark_filter=Import
//
// Counters: persons imported, the peak resident memory of the process so far
// (MB), and for the copy the ratio of our whole import to it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanthel/importers/gedcom_archive.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"

namespace {

namespace fs = std::filesystem;

// Individuals with names, sex, dated and placed births and deaths, sources,
// occupations, residences and notes now and then; one family for every three
// persons (the two before as partners, the third as their child).
std::string generated_gedcom(std::size_t target_bytes) {
  std::mt19937 random(1850);
  auto pick = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  const char* given[] = {"Jean", "Marie", "Pierre", "Louise", "Jacques", "Anne", "François",
                         "Élise", "Joseph", "Marguerite", "Louis Auguste", "Jeanne Françoise"};
  const char* surnames[] = {"Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard",
                            "Petit", "Durand", "Leroy", "Moreau", "de La Tour", "Lefèvre"};
  const char* places[] = {"Nantes, Loire-Atlantique, France", "Paris", "Lyon, Rhône",
                          "Saint-Étienne, Loire, France", "Brest", "Quimper, Finistère, France"};
  const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  auto a_date = [&](int year) {
    std::string date = pick(5) == 0 ? "ABT " : "";
    if (pick(3)) date += std::to_string(1 + pick(28)) + " " + months[pick(12)] + " ";
    return date + std::to_string(year);
  };
  std::string text =
      "0 HEAD\n1 SOUR BENCH\n2 DATA banc\n1 GEDC\n2 VERS 5.5.1\n2 FORM LINEAGE-LINKED\n1 CHAR "
      "UTF-8\n";
  std::size_t person = 0;
  while (text.size() < target_bytes) {
    ++person;
    const std::string id = std::to_string(person);
    const int born = 1600 + static_cast<int>(person / 3000);
    text += "0 @I" + id + "@ INDI\n";
    text += std::string("1 NAME ") + given[pick(12)] + " /" + surnames[pick(12)] + "/\n";
    text += pick(2) ? "1 SEX M\n" : "1 SEX F\n";
    text += "1 BIRT\n2 DATE " + a_date(born) + "\n2 PLAC " + places[pick(6)] + "\n";
    if (pick(3) == 0) text += "2 SOUR Registre paroissial\n";
    if (pick(2)) text += "1 DEAT\n2 DATE " + a_date(born + 60) + "\n2 PLAC " + places[pick(6)] + "\n";
    if (pick(4) == 0) text += "1 OCCU cultivateur, maire\n";
    if (pick(5) == 0) text += "1 RESI\n2 DATE " + a_date(born + 30) + "\n2 PLAC Paris\n";
    if (pick(10) == 0) text += "1 NOTE Une note sur la vie de cette personne\n2 CONT et une suite.\n";
    text += "1 CHAN\n2 DATE 12 MAR 2020\n";
    if (person % 3 == 0) {
      text += "0 @F" + std::to_string(person / 3) + "@ FAM\n1 HUSB @I" + std::to_string(person - 2) +
              "@\n1 WIFE @I" + std::to_string(person - 1) + "@\n1 CHIL @I" + id + "@\n1 MARR\n2 DATE " +
              a_date(born + 25) + "\n";
    }
  }
  return text + "0 TRLR\n";
}

// The benchmark's own directory, removed with everything in it at exit.
struct Scratch {
  fs::path path;
  Scratch() : path(fs::temp_directory_path() / ("gedcom_import_bench_" + std::to_string(getpid()))) {
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

fs::path scratch() {
  static const Scratch directory;
  return directory.path;
}

// The archive of a generated file of `mebibytes` MiB, written once.
const fs::path& archive_of(int mebibytes) {
  static std::map<int, fs::path> archives;
  auto found = archives.find(mebibytes);
  if (found != archives.end()) return found->second;
  const std::string text = generated_gedcom(static_cast<std::size_t>(mebibytes) * 1048576 - 4096);
  const fs::path path = scratch() / ("arbre-" + std::to_string(mebibytes) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
  const zip_int64_t index = zip_file_add(archive, "arbre.ged", source, ZIP_FL_ENC_UTF_8);
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  return archives.emplace(mebibytes, path).first->second;
}

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct FreshProfile {
  fs::path directory;
  std::unique_ptr<corvanthel::storage::repository::FamilyRepository> repository;
  std::unique_ptr<corvanthel::storage::files::FileStore> files;
  explicit FreshProfile(const std::string& name) : directory(scratch() / name) {
    fs::remove_all(directory);
    fs::create_directories(directory);
    repository = std::make_unique<corvanthel::storage::repository::FamilyRepository>(
        corvanthel::storage::database::open_database(directory / "corvanthel.sqlite3"));
    files = std::make_unique<corvanthel::storage::files::FileStore>(directory / "files");
  }
};

void exec(sqlite3* connection, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(message + " in " + sql);
  }
}

std::vector<std::string> column_texts(sqlite3* connection, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  return out;
}

// Seconds that SQLite alone takes to copy every row of `from` into a fresh
// profile database, table by table in rowid order, with the import
// connection's settings, secondary indexes dropped before and built after.
double sqlite_copy_seconds(const fs::path& from) {
  FreshProfile target("copy");
  target.repository.reset();
  sqlite3* connection = nullptr;
  sqlite3_open((target.directory / "corvanthel.sqlite3").c_str(), &connection);
  exec(connection, "PRAGMA journal_mode = WAL");
  exec(connection, "PRAGMA mmap_size = 1073741824");
  exec(connection, "PRAGMA cache_size = -65536");
  exec(connection, "PRAGMA foreign_keys = OFF");
  exec(connection, "ATTACH DATABASE '" + from.string() + "' AS source");
  const auto tables = column_texts(
      connection,
      "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  const auto indexes = column_texts(
      connection, "SELECT sql FROM main.sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  const auto index_names = column_texts(
      connection, "SELECT name FROM main.sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  const auto start = std::chrono::steady_clock::now();
  exec(connection, "BEGIN");
  for (const auto& name : index_names) exec(connection, "DROP INDEX main.\"" + name + "\"");
  for (const auto& table : tables)
    exec(connection, "INSERT INTO main.\"" + table + "\" SELECT * FROM source.\"" + table +
                         "\" ORDER BY rowid");
  for (const auto& sql : indexes) exec(connection, sql);
  exec(connection, "COMMIT");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close(connection);
  return seconds;
}

void BM_ImportArchive(benchmark::State& state) {
  const int mebibytes = static_cast<int>(state.range(0));
  const fs::path& archive = archive_of(mebibytes);
  std::int64_t persons = 0;
  double ours = 0;
  fs::path database;
  for (auto _ : state) {
    state.PauseTiming();
    FreshProfile profile("import");
    std::ifstream in(archive, std::ios::binary);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto report = corvanthel::importers::gedcom_archive::import_gedcom_file(
        in, *profile.repository, *profile.files, "arbre");
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    persons = report.persons;
    state.PauseTiming();
    database = profile.directory / "corvanthel.sqlite3";
    profile.repository.reset();
    state.ResumeTiming();
  }
  const double copy = sqlite_copy_seconds(database);
  state.counters["persons"] = static_cast<double>(persons);
  state.counters["peak_MB"] = peak_megabytes();
  state.counters["sqlite_copy_s"] = copy;
  state.counters["ours_over_copy"] = ours / copy;
}
BENCHMARK(BM_ImportArchive)->Arg(10)->Arg(25)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
