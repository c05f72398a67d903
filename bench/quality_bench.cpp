// The data-quality analyses at the size of a large profile: the anomaly
// search over a generated tree of 10^5 persons, duplicates included (goal:
// under 2 s; the check endpoints recompute it after every write), its walk
// compared with the duplicate search alone, and the completeness search (goal:
// under 1 s; computed on every request of the report).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/domain/anomalies.hpp"
#include "corvanthel/domain/completeness.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/matching.hpp"

namespace {

namespace anomalies = corvanthel::domain::anomalies;
namespace completeness = corvanthel::domain::completeness;
using corvanthel::bench::generate_tree;
using corvanthel::bench::SyntheticTree;
using corvanthel::domain::graph::FamilyGraph;

constexpr auto TODAY = std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::December,
                                                   std::chrono::day{15}};

struct Tree {
  SyntheticTree synthetic;
  FamilyGraph graph;
  anomalies::EventsByPerson events;
};

// Generated once per size: generating a large tree takes longer than the
// searches measured.
const Tree& tree_of(std::size_t size) {
  static std::vector<std::pair<std::size_t, Tree>> trees;
  for (const auto& [count, tree] : trees) {
    if (count == size) return tree;
  }
  SyntheticTree synthetic = generate_tree({.person_count = size, .seed = 1});
  FamilyGraph graph = synthetic.graph();
  anomalies::EventsByPerson events = synthetic.events_by_person();
  trees.emplace_back(size, Tree{std::move(synthetic), std::move(graph), std::move(events)});
  return trees.back().second;
}

void BM_FindAnomalies(benchmark::State& state) {
  const Tree& tree = tree_of(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto result = anomalies::find_anomalies(tree.synthetic.persons, tree.graph, tree.events, TODAY);
    found = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["anomalies"] = static_cast<double>(found);
}
BENCHMARK(BM_FindAnomalies)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The duplicate search alone on the same tree: the difference with the
// anomaly search is the share of the rules, their walk and the sort.
void BM_FindDuplicatesOfTheSameTree(benchmark::State& state) {
  const Tree& tree = tree_of(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto result = corvanthel::domain::matching::find_duplicates(tree.synthetic.persons, tree.graph);
    found = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["duplicates"] = static_cast<double>(found);
}
BENCHMARK(BM_FindDuplicatesOfTheSameTree)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindGaps(benchmark::State& state) {
  const Tree& tree = tree_of(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto result = completeness::find_gaps(tree.synthetic.persons, tree.graph, tree.events, TODAY);
    found = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["persons_with_gaps"] = static_cast<double>(found);
}
BENCHMARK(BM_FindGaps)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
