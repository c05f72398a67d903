// Speed of the family graph and of what walks it on large trees: building the
// graph from stored data, checking one new link (the GEDCOM import checks
// every link it adds), the generation rows of every person, and the root
// suggestion (computed afresh on every request of a tree without a root).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/plain_methods.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/layering.hpp"
#include "corvanthel/domain/root.hpp"

namespace {

using corvanthel::bench::generate_tree;
using corvanthel::bench::SyntheticTree;
using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::models::DomainError;
using corvanthel::domain::models::ParentLink;
using corvanthel::domain::models::ParentLinkKind;

struct Fixture {
  SyntheticTree tree;
  corvanthel::support::OrderedMap<std::string, corvanthel::domain::models::Gender> genders;
  FamilyGraph graph;
  std::vector<std::string> identifiers;
};

// Trees are generated once per size and kept for the whole run.
const Fixture& fixture(std::size_t persons) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> cache;
  auto found = cache.find(persons);
  if (found != cache.end()) return *found->second;
  auto made = std::make_unique<Fixture>();
  made->tree = generate_tree({.person_count = persons, .seed = 1});
  made->genders = made->tree.genders();
  made->graph = FamilyGraph::build(made->genders, made->tree.parent_links, made->tree.unions);
  made->identifiers = made->tree.identifiers();
  return *cache.emplace(persons, std::move(made)).first->second;
}

void BM_FamilyGraphBuild(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    FamilyGraph graph = FamilyGraph::build(f.genders, f.tree.parent_links, f.tree.unions);
    benchmark::DoNotOptimize(graph.person_count());
    state.PauseTiming();  // the destruction of a million lists is not building
    { FamilyGraph gone = std::move(graph); }
    state.ResumeTiming();
  }
  state.counters["links"] = static_cast<double>(f.tree.parent_links.size());
  state.counters["unions"] = static_cast<double>(f.tree.unions.size());
}
BENCHMARK(BM_FamilyGraphBuild)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The repository hands over the links and unions it has just read.
void BM_FamilyGraphBuildTakingOver(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ParentLink> links = f.tree.parent_links;
    std::vector<corvanthel::domain::models::Union> unions = f.tree.unions;
    state.ResumeTiming();
    FamilyGraph graph = FamilyGraph::build(f.genders, std::move(links), std::move(unions));
    benchmark::DoNotOptimize(graph.person_count());
    state.PauseTiming();
    { FamilyGraph gone = std::move(graph); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FamilyGraphBuildTakingOver)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Candidate links of several shapes, checked against the million-person graph.
enum Shape { NEW_CHILD, RANDOM_PAIR, PEDIGREE_CYCLE, PEDIGREE_ACROSS, CHAIN_CYCLE };

void BM_CheckNewParentLink(benchmark::State& state) {
  const Fixture& f = fixture(1000000);
  const auto& persons = f.tree.persons;
  std::vector<ParentLink> candidates;
  std::uint64_t step = 0x9E3779B97F4A7C15ull;
  auto pick = [&](std::uint64_t i) { return persons[(i * step >> 11) % persons.size()].identifier; };
  for (std::uint64_t i = 1; candidates.size() < 64; ++i) {
    std::string parent;
    std::string child;
    switch (static_cast<Shape>(state.range(0))) {
      case NEW_CHILD:
        parent = pick(i);
        child = corvanthel::domain::models::generate_identifier();
        break;
      case RANDOM_PAIR:
        parent = pick(i);
        child = pick(i + 1000003);
        break;
      case PEDIGREE_CYCLE:  // a founder of the pedigree as the child of its last generation
        parent = f.tree.pedigree_bottom[i % f.tree.pedigree_bottom.size()];
        child = persons[i % 40].identifier;
        break;
      case PEDIGREE_ACROSS:  // last generation to a cousin of the same generation: searched to the end
        parent = f.tree.pedigree_bottom[i % f.tree.pedigree_bottom.size()];
        child = f.tree.pedigree_bottom[(i + 7) % f.tree.pedigree_bottom.size()];
        break;
      case CHAIN_CYCLE:  // the top of a 2000-person chain as the child of its end
        parent = f.tree.chain.back();
        child = f.tree.chain.front();
        break;
    }
    if (parent == child) continue;
    candidates.emplace_back(parent, child, ParentLinkKind::BIOLOGICAL);
  }
  std::size_t refused = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    try {
      f.graph.check_new_parent_link(candidates[i++ % candidates.size()]);
    } catch (const DomainError&) {
      ++refused;
    }
  }
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CheckNewParentLink)
    ->ArgName("shape")
    ->Arg(NEW_CHILD)
    ->Arg(RANDOM_PAIR)
    ->Arg(PEDIGREE_CYCLE)
    ->Arg(PEDIGREE_ACROSS)
    ->Arg(CHAIN_CYCLE)
    ->Unit(benchmark::kMicrosecond);

void BM_ComputeGenerations(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto rows = corvanthel::domain::layering::compute_generations(f.graph, f.identifiers);
    benchmark::DoNotOptimize(rows.size());
  }
}
BENCHMARK(BM_ComputeGenerations)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The plain method, one step after the other on one thread, for comparison.
void BM_ComputeGenerationsPlainly(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto rows = corvanthel::domain::layering::detail::compute_generations_plainly(f.graph, f.identifiers);
    benchmark::DoNotOptimize(rows.size());
  }
}
BENCHMARK(BM_ComputeGenerationsPlainly)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SuggestRoot(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto root = corvanthel::domain::root::suggest_root(f.tree.persons, f.graph);
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_SuggestRoot)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The plain method, one ancestor walk per person, for comparison.
void BM_SuggestRootByWalks(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto root = corvanthel::domain::root::detail::suggest_root_by_walks(f.tree.persons, f.graph);
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_SuggestRootByWalks)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
