// Speed of the tree store on generated profiles: writing persons in one
// transaction (as a whole-tree import does), searching a large profile by
// name, loading many persons.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/storage/text_folding.hpp"

namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
namespace database = corvanthel::storage::database;

namespace {

// Both name tables are indexed with random() % 16, so each needs at least sixteen entries, and any
// beyond the sixteenth would not be drawn.
const char* const FIRST_NAMES[] = {"Jean",   "Marie",  "Émile",   "Louise", "Pierre", "Anne",
                                   "Jacques", "Hélène", "François", "Céline", "Paul",  "Zoé",
                                   "Michel", "Brigitte", "Henri",   "Agnès"};
const char* const LAST_NAMES[] = {"Dupont", "Durand", "Lefèvre", "Martin", "Bernard", "Moreau",
                                  "Laurent", "Girard", "Roux",   "Bonnet", "Lambert", "Fontaine",
                                  "Rousseau", "Vincent", "Müller", "Nguyễn"};

// Pads the number to 32 hexadecimal digits, so 255 becomes thirty zeros and "ff"; the buffer has
// one byte more for the terminator. A benchmark can thus name a stored person from its number
// alone.
std::string identifier(std::uint64_t number) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032llx", static_cast<unsigned long long>(number));
  return buffer;
}

// The number sets only the identifier; the other fields come from the generator, so two calls for
// one number give different names unless the generator is in the same state.
models::Person generated_person(std::uint64_t number, std::mt19937_64& random) {
  std::string first = FIRST_NAMES[random() % 16];
  std::string last = LAST_NAMES[random() % 16];
  if (random() % 4 == 0) {
    last += '-';
    last += LAST_NAMES[random() % 16];
  }
  models::Person person(models::PersonFields{
      .first_name = first,
      .last_name = last,
      .identifier = identifier(number),
      .gender = random() % 2 == 0 ? models::Gender::MALE : models::Gender::FEMALE,
      .birth = models::LifeEvent(models::PartialDate(1700 + static_cast<int>(random() % 300)),
                                 "Lyon"),
      .professions = {"cultivateur"},
  });
  return person;
}

// Removes the whole directory, so the side files that SQLite may keep next to a database go with
// it. Only a path is returned: the directory does not exist at that point.
std::filesystem::path fresh_path(const std::string& name) {
  auto directory = std::filesystem::temp_directory_path() / ("corvanthel-bench-" + name);
  std::filesystem::remove_all(directory);
  return directory / "corvanthel.sqlite3";
}

// The fixed seed makes equal counts give equal profiles, with persons numbered from 1 to count.
// Without the surrounding transaction SQLite would commit each insert by itself, and the commits
// would dominate the time.
void write_persons(corvanthel::storage::sqlite::Connection& connection, std::uint64_t count) {
  std::mt19937_64 random(42);
  connection.execute_script("BEGIN");
  for (std::uint64_t number = 1; number <= count; ++number) {
    models::Person person = generated_person(number, random);
    repo::detail::insert_person_row(connection, person);
    repo::detail::insert_professions(connection, person);
    repo::detail::insert_situations(connection, person);
  }
  connection.execute_script("COMMIT");
}

// One profile of 10^6 persons, built once for the searches.
repo::FamilyRepository& large_profile() {
  // The lambda runs on the first call only; later benchmarks share this repository, with the
  // changes that earlier ones made to it.
  static std::unique_ptr<repo::FamilyRepository> repository = [] {
    constexpr std::int64_t COUNT = 1'000'000;
    // Kept between runs: generating it takes longer than the benchmarks.
    auto path = std::filesystem::temp_directory_path() / "corvanthel-bench-large" / "corvanthel.sqlite3";
    {
      auto existing = std::make_unique<repo::FamilyRepository>(database::open_database(path));
      // The person count is the whole test of a kept profile, so one with renamed persons is taken
      // as it is. Otherwise the block's end destroys the repository before fresh_path removes its
      // directory.
      if (existing->count_persons() == COUNT) return existing;
    }
    path = fresh_path("large");
    auto connection = database::open_database(path);
    write_persons(connection, COUNT);
    return std::make_unique<repo::FamilyRepository>(std::move(connection));
  }();
  return *repository;
}

}  // namespace

static void BM_AddPersonsInOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto path = fresh_path("add");
    auto connection = database::open_database(path);
    state.ResumeTiming();
    // Only the writing and the end of the round, where the connection is destroyed, are timed;
    // removing the old directory and opening the database are not.
    write_persons(connection, static_cast<std::uint64_t>(state.range(0)));
  }
  // Counts persons rather than rounds, so the reported rate is persons per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddPersonsInOneTransaction)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_SearchPersons(benchmark::State& state) {
  // A first name, two words of which one lacks its accent, a last name put first, and letters that
  // occur in none of the generated names.
  const char* const queries[] = {"jean", "émile lefevre", "dupont marie", "zz"};
  auto& repository = large_profile();
  const char* query = queries[state.range(0)];
  for (auto _ : state) {
    auto page = repository.search_persons(query);
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(query);
}
// The range holds the indexes of the four queries and must follow the length of that array.
BENCHMARK(BM_SearchPersons)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The first search after a change builds the folded name index again.
static void BM_SearchPersonsAfterAnOutsideCommit(benchmark::State& state) {
  auto& repository = large_profile();
  // Opened after large_profile(), which may have to delete and rebuild this directory. The path
  // must be the same one, or the commits would go to another database and the repository would see
  // no change.
  auto assistant = database::open_database(std::filesystem::temp_directory_path() /
                                           "corvanthel-bench-large" / "corvanthel.sqlite3");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The counter gives a new value each round under the same key. Run outside a transaction, the
    // statement commits at once, before the timed search.
    assistant.execute("INSERT OR REPLACE INTO tree_settings VALUES ('bench', '" +
                      std::to_string(++round) + "')");
    state.ResumeTiming();
    auto page = repository.search_persons("jean");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SearchPersonsAfterAnOutsideCommit)->Unit(benchmark::kMillisecond);

// The first search after a one-person change of the repository's own (a
// person renamed, as an edit form does): the index takes the change in.
static void BM_SearchPersonsAfterAChangeOfItsOwn(benchmark::State& state) {
  auto& repository = large_profile();
  // Builds the index before the timing, so that no round includes the full build.
  repository.search_persons("jean");
  std::mt19937_64 random(7);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The stride spreads the changes over the profile and stays within 1 to 1,000,000: round 1
    // takes person 7,920, round 127 person 5,714.
    auto person = generated_person(1 + (round * 7919) % 1'000'000, random);
    // Even rounds set a surname that is not in the table (round 0 gives "Nouvel1"); odd rounds
    // store a surname drawn from it.
    if (round++ % 2 == 0) person.last_name = "Nouvel" + std::to_string(round);
    repository.update_person(person);
    state.ResumeTiming();
    auto page = repository.search_persons("jean");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SearchPersonsAfterAChangeOfItsOwn)->Unit(benchmark::kMillisecond);

// The change itself: one person renamed, in its own transaction.
static void BM_UpdatePersonWithTheSearchIndexKept(benchmark::State& state) {
  auto& repository = large_profile();
  // Has the index in place before the first update, so the updates are timed with it present.
  repository.search_persons("jean");
  std::mt19937_64 random(8);
  int round = 0;
  for (auto _ : state) {
    auto person = generated_person(1 + (round * 104729) % 1'000'000, random);
    if (round++ % 2 == 0) person.last_name = "Nouvel" + std::to_string(round);
    repository.update_person(person);
  }
}
BENCHMARK(BM_UpdatePersonWithTheSearchIndexKept)->Unit(benchmark::kMillisecond);

static void BM_GetPersons(benchmark::State& state) {
  auto& repository = large_profile();
  std::vector<std::string> identifiers;
  // The highest number asked for is 1 + 9,999 * 97 = 969,904, so every identifier lies within the
  // million stored persons.
  for (std::uint64_t i = 0; i < 10'000; ++i) identifiers.push_back(identifier(1 + i * 97));
  for (auto _ : state) {
    auto persons = repository.get_persons(identifiers);
    benchmark::DoNotOptimize(persons);
  }
}
BENCHMARK(BM_GetPersons)->Unit(benchmark::kMillisecond);

static void BM_FoldText(benchmark::State& state) {
  // One round folds all four names, so the reported time is for the group, not for one name.
  const std::string names[] = {"Dupont", "Lefèvre-Durand", "Nguyễn", "Œillet"};
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(corvanthel::storage::text_folding::fold_text(name));
  }
}
BENCHMARK(BM_FoldText);

BENCHMARK_MAIN();
