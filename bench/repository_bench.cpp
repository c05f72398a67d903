// Speed of the repository operations on a generated profile of a million
// persons: the import of a whole tree, the whole-tree loading, the deletion
// of a branch and suggestions while typing.
//
// The profile is built once per run (by the import benchmark, or by the
// first benchmark that needs it) in a temporary directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <memory>
#include <string>

#include "bench/generated_profile.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/repository.hpp"

namespace repo = corvanthel::storage::repository;
namespace database = corvanthel::storage::database;
namespace bench = corvanthel::bench;

namespace {

// CORVANTHEL_BENCH_PERSONS sets another size, for profiling.
const std::size_t PERSONS = [] {
  const char* text = std::getenv("CORVANTHEL_BENCH_PERSONS");
  return text != nullptr ? static_cast<std::size_t>(std::stoull(text)) : std::size_t{1'000'000};
}();

std::filesystem::path fresh_path(const std::string& name) {
  auto directory = std::filesystem::temp_directory_path() / ("corvanthel-bench-" + name);
  std::filesystem::remove_all(directory);
  return directory / "corvanthel.sqlite3";
}

using bench::records_of;

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::unique_ptr<repo::FamilyRepository>& profile() {
  static std::unique_ptr<repo::FamilyRepository> repository;
  return repository;
}

repo::FamilyRepository& large_profile() {
  if (!profile()) {
    // A profile left by an earlier run of the same size is used again.
    auto path = std::filesystem::temp_directory_path() / "corvanthel-bench-repository" / "corvanthel.sqlite3";
    if (std::filesystem::exists(path)) {
      profile() = std::make_unique<repo::FamilyRepository>(database::open_database(path));
      if (static_cast<std::size_t>(profile()->count_persons()) == PERSONS) return *profile();
      profile().reset();
    }
    profile() = std::make_unique<repo::FamilyRepository>(
        database::open_database(fresh_path("repository")));
    profile()->import_records(records_of(bench::generate_tree({.person_count = PERSONS})));
  }
  return *profile();
}

// The import of the whole tree, generated beforehand (its memory is the
// caller's); the peak resident size covers both.
void BM_ImportRecords(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    profile().reset();
    auto records = records_of(bench::generate_tree({.person_count = PERSONS}));
    auto repository = std::make_unique<repo::FamilyRepository>(
        database::open_database(fresh_path("repository")));
    state.ResumeTiming();
    repository->import_records(records);
    state.PauseTiming();
    profile() = std::move(repository);
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak_megabytes();
}
BENCHMARK(BM_ImportRecords)->Unit(benchmark::kMillisecond)->Iterations(1);

// Anonymous resident memory (the heap, not the pages of the database file
// that the connections map), in MB (Linux).
double anonymous_megabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
  }
  return 0;
}

// The highest anonymous resident size while it runs, sampled every 2 ms.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), anonymous_megabytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  double stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), anonymous_megabytes());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// The loading of both whole-tree values as after a write; the values are
// kept until the next round (as the cache keeps them), so their release is
// not timed. Measured on the first round (memory freed by a round stays in
// the process and would hide the next one's): loading_peak_MB is the
// highest resident size during the loading above what was resident before
// it, records_MB what the loaded values hold once loaded (anonymous memory
// only: the database pages that the connections map are not the loading's).
void BM_AllPersonsAndLoadGraph(benchmark::State& state) {
  auto& repository = large_profile();
  double records = 0;
  double loading_peak = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double before = anonymous_megabytes();
    std::optional<PeakSampler> sampler;
    if (first) sampler.emplace();
    state.ResumeTiming();
    auto persons = repository.all_persons();
    auto graph = repository.load_graph();
    benchmark::DoNotOptimize(persons.data());
    benchmark::DoNotOptimize(&graph);
    state.PauseTiming();
    if (std::exchange(first, false)) {
      loading_peak = sampler->stop() - before;
      // What is left once the memory freed by the loading is given back.
      malloc_trim(0);
      records = anonymous_megabytes() - before;
    }
    {
      auto released_persons = std::move(persons);
      auto released_graph = std::move(graph);
    }
    state.ResumeTiming();
  }
  state.counters["records_MB"] = records;
  state.counters["loading_peak_MB"] = loading_peak;
}
BENCHMARK(BM_AllPersonsAndLoadGraph)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AllPersons(benchmark::State& state) {
  auto& repository = large_profile();
  for (auto _ : state) {
    auto persons = repository.all_persons();
    benchmark::DoNotOptimize(persons.data());
    state.PauseTiming();
    { auto released = std::move(persons); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AllPersons)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadGraph(benchmark::State& state) {
  auto& repository = large_profile();
  for (auto _ : state) {
    auto graph = repository.load_graph();
    benchmark::DoNotOptimize(&graph);
    state.PauseTiming();
    { auto released = std::move(graph); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadGraph)->Unit(benchmark::kMillisecond)->Iterations(3);

// A branch of 10^4 persons with its links, unions and events, added to the
// large profile before each deletion.
void BM_DeletePersonsOfABranch(benchmark::State& state) {
  auto& repository = large_profile();
  std::uint64_t seed = 100;
  for (auto _ : state) {
    state.PauseTiming();
    auto branch = bench::generate_tree({.person_count = 10'000, .seed = ++seed});
    auto identifiers = branch.identifiers();
    std::set<std::string> set(identifiers.begin(), identifiers.end());
    repository.import_records(records_of(std::move(branch)));
    state.ResumeTiming();
    auto files = repository.delete_persons(set);
    benchmark::DoNotOptimize(files.data());
  }
}
BENCHMARK(BM_DeletePersonsOfABranch)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RemovalSummaryOfABranch(benchmark::State& state) {
  auto& repository = large_profile();
  auto identifiers = bench::generate_tree({.person_count = PERSONS}).identifiers();
  std::set<std::string> set(identifiers.begin(), identifiers.begin() + 10'000);
  for (auto _ : state) benchmark::DoNotOptimize(repository.removal_summary(set));
}
BENCHMARK(BM_RemovalSummaryOfABranch)->Unit(benchmark::kMillisecond)->Iterations(3);

// Typing into a field: the values of the field are gathered once per
// database state, then every keystroke filters them.
void BM_Suggest(benchmark::State& state) {
  auto& repository = large_profile();
  const char* const fields[] = {"place", "first_name", "last_name"};
  const char* const queries[] = {"", "s", "sai", "nan", "ma"};
  const char* field = fields[state.range(0)];
  repository.suggest(field, "");
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(repository.suggest(field, queries[next++ % 5], 30));
  }
}
BENCHMARK(BM_Suggest)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The first keystroke after a write, which gathers the values again.
void BM_SuggestAfterAWrite(benchmark::State& state) {
  auto& repository = large_profile();
  for (auto _ : state) {
    state.PauseTiming();
    repository.set_anomaly_ignored("bench", true);
    state.ResumeTiming();
    benchmark::DoNotOptimize(repository.suggest("place", "sai", 10));
  }
}
BENCHMARK(BM_SuggestAfterAWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each run links on a fresh copy of the large profile (made before the timed
// loop), so that repetitions never meet the links of an earlier one.
void BM_AddParentLink(benchmark::State& state) {
  const auto copy_path = fresh_path("add-parent-link");
  std::filesystem::create_directories(copy_path.parent_path());
  large_profile().backup_to(copy_path);
  repo::FamilyRepository repository(database::open_database(copy_path));
  auto persons = repository.all_persons();
  std::size_t next = 0;
  for (auto _ : state) {
    // A guardian link from a late person to an early one passes every rule.
    const auto& carer = persons[persons.size() - 1 - next];
    const auto& ward = persons[next++];
    repository.add_parent_link(corvanthel::domain::models::ParentLink(
        carer.identifier, ward.identifier, corvanthel::domain::models::ParentLinkKind::GUARDIAN));
  }
  repository.close();
  std::filesystem::remove_all(copy_path.parent_path());
}
BENCHMARK(BM_AddParentLink)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
