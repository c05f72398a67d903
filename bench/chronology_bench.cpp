// Speed of the figures computed once per database state for the graph view,
// the tree view, the map and the dashboard: birth years, place labels,
// journeys and the overview.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/plain_methods.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/domain/chronology.hpp"
#include "corvanthel/domain/layering.hpp"
#include "corvanthel/domain/overview.hpp"
#include "corvanthel/domain/places.hpp"

namespace {

using corvanthel::bench::generate_tree;
using corvanthel::bench::SyntheticTree;
using corvanthel::domain::graph::FamilyGraph;

// One generated tree with the values derived from it. The benchmarks take it by const reference,
// so none of them can alter the input of the next.
struct Fixture {
  SyntheticTree tree;
  FamilyGraph graph;
  corvanthel::domain::layering::Generations rows;
  corvanthel::domain::places::EventsByPerson events;
};

// Builds the inputs for a size on the first request and keeps them until the process ends, so the
// 100000-person tree serves every benchmark here and is generated once. Callers fetch it before
// their timed loop, which keeps generation out of the figures. The map has no lock: call this from
// one thread.
const Fixture& fixture(std::size_t persons) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> cache;
  auto found = cache.find(persons);
  if (found != cache.end()) return *found->second;
  auto made = std::make_unique<Fixture>();
  // The fixed seed gives each run of a given size the same generator input, so timings can be
  // compared.
  made->tree = generate_tree({.person_count = persons, .seed = 1});
  made->graph = made->tree.graph();
  // Needs the graph from the line above, so the order of these steps matters.
  made->rows = corvanthel::domain::layering::compute_generations(made->graph, made->tree.identifiers());
  made->events = made->tree.events_by_person();
  return *cache.emplace(persons, std::move(made)).first->second;
}

void BM_ComputeBirthYears(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Same arguments as the plain variant below, so the two timings differ by method alone.
    auto years = corvanthel::domain::chronology::compute_birth_years(f.tree.persons, f.graph, f.rows, 2026);
    benchmark::DoNotOptimize(years.size());
  }
}
BENCHMARK(BM_ComputeBirthYears)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The plain method, one step after the other on one thread, for comparison.
void BM_ComputeBirthYearsPlainly(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto years = corvanthel::domain::chronology::detail::compute_birth_years_plainly(f.tree.persons, f.graph, f.rows, 2026);
    benchmark::DoNotOptimize(years.size());
  }
}
BENCHMARK(BM_ComputeBirthYearsPlainly)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlaceLabels(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto labels = corvanthel::domain::places::place_labels(f.tree.persons, f.graph, f.events);
    benchmark::DoNotOptimize(labels.size());
  }
}
BENCHMARK(BM_PlaceLabels)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

// One iteration builds the journeys of the whole tree, so the reported time is per tree, not per
// person.
void BM_BuildJourneys(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  // Computed once ahead of the loop: the birth years are an input here, and their cost must stay
  // out of the timing.
  auto years = corvanthel::domain::chronology::compute_birth_years(f.tree.persons, f.graph, f.rows, 2026);
  for (auto _ : state) {
    std::size_t built = 0;
    for (const auto& person : f.tree.persons) {
      // Both lookups give a pointer that may be null: a person without events gets an empty span,
      // one without a year gets nullopt.
      const auto* own = f.events.get(person.identifier);
      const auto* year = years.get(person.identifier);
      auto journey = corvanthel::domain::places::build_journey(
          person, f.graph,
          own ? std::span<const corvanthel::domain::models::PersonEvent>(*own)
              : std::span<const corvanthel::domain::models::PersonEvent>(),
          year ? std::optional<int>(year->year) : std::nullopt, 2026);
      // Adds 1 for a journey and 0 for an empty result; the sum gives the loop a result to keep.
      built += journey.has_value();
    }
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildJourneys)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ComputeOverview(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto overview = corvanthel::domain::overview::compute_overview(f.tree.persons, f.graph, f.events);
    benchmark::DoNotOptimize(overview.person_count);
  }
}
BENCHMARK(BM_ComputeOverview)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
