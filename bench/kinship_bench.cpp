// Speed of the kinship search on two trees of 100000 persons:
// - the shared synthetic tree, whose collapsed pedigree is a ring of forty
//   lines where cousins marry cousins for twenty generations, beside ordinary
//   family lines;
// - a harsher one made here, where the whole tree is one collapsed pedigree:
//   20 generations of 5000 persons living in villages of 100, couples forming
//   inside a village or with the next one, so that after a few generations
//   every couple is made of cousins and every line of descent runs through the
//   same ancestors many times over.
//
// Goals: relationships_between under 20 ms for the worst pair picked below,
// build_neighborhood under 50 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/kinship.hpp"
#include "corvanthel/domain/neighborhood.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace {

using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::models::Gender;
using corvanthel::domain::models::ParentLink;
using corvanthel::domain::models::Union;
using corvanthel::domain::models::UnionFields;
using corvanthel::domain::models::UnionKind;
namespace kinship = corvanthel::domain::kinship;
namespace neighborhood = corvanthel::domain::neighborhood;

constexpr int GENERATIONS = 20;
constexpr int WIDTH = 5000;  // persons per generation
constexpr int VILLAGE = 100;

std::string identifier(int generation, int index) {
  char text[33];
  std::snprintf(text, sizeof text, "%016x%016x", generation + 1, index + 1);
  return text;
}

struct Pedigree {
  FamilyGraph graph;
  std::vector<std::vector<std::string>> rows;  // identifiers by generation
};

Pedigree make_pedigree() {
  std::mt19937 random(20261221);
  corvanthel::support::OrderedMap<std::string, Gender> genders;
  std::vector<ParentLink> links;
  std::vector<Union> unions;
  Pedigree pedigree;
  pedigree.rows.resize(GENERATIONS);
  for (int g = 0; g < GENERATIONS; ++g) {
    for (int i = 0; i < WIDTH; ++i) {
      pedigree.rows[g].push_back(identifier(g, i));
      // Even places are men, odd ones women, in every village.
      genders.assign(pedigree.rows[g].back(), i % 2 == 0 ? Gender::MALE : Gender::FEMALE);
    }
  }
  const int villages = WIDTH / VILLAGE;
  for (int g = 1; g < GENERATIONS; ++g) {
    for (int v = 0; v < villages; ++v) {
      // The men of the village, each with a woman of this village or, one time
      // in five, of the next one; two children per couple.
      std::vector<int> women;
      for (int k = 1; k < VILLAGE; k += 2) women.push_back(k);
      std::shuffle(women.begin(), women.end(), random);
      for (int couple = 0; couple < VILLAGE / 2; ++couple) {
        const int father = v * VILLAGE + couple * 2;
        const int mother_village = random() % 5 == 0 ? (v + 1) % villages : v;
        const int mother = mother_village * VILLAGE + women[couple];
        const std::string& father_id = pedigree.rows[g - 1][father];
        const std::string& mother_id = pedigree.rows[g - 1][mother];
        unions.emplace_back(UnionFields{.first_partner_identifier = father_id,
                                        .second_partner_identifier = mother_id,
                                        .kind = UnionKind::MARRIAGE});
        for (int c = 0; c < 2; ++c) {
          const std::string& child = pedigree.rows[g][v * VILLAGE + couple * 2 + c];
          links.emplace_back(father_id, child);
          links.emplace_back(mother_id, child);
        }
      }
    }
  }
  pedigree.graph = FamilyGraph::build(genders, std::move(links), std::move(unions));
  return pedigree;
}

const Pedigree& pedigree() {
  static const Pedigree built = make_pedigree();
  return built;
}

double seconds_of(const FamilyGraph& graph, const std::string& first, const std::string& second) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(kinship::relationships_between(graph, first, second));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using Pair = std::pair<std::string, std::string>;

Pair slowest_of(const FamilyGraph& graph, const std::vector<Pair>& candidates) {
  Pair worst = candidates.front();
  double slowest = -1;
  for (const auto& candidate : candidates) {
    const double taken = seconds_of(graph, candidate.first, candidate.second);
    if (taken > slowest) {
      slowest = taken;
      worst = candidate;
    }
  }
  return worst;
}

struct Synthetic {
  corvanthel::bench::SyntheticTree tree;
  FamilyGraph graph;
};

const Synthetic& synthetic() {
  static const Synthetic built = [] {
    Synthetic result;
    result.tree = corvanthel::bench::generate_tree({.person_count = 100000, .seed = 4});
    result.graph = result.tree.graph();
    return result;
  }();
  return built;
}

// The slowest pair among candidates of every kind: neighbours and strangers
// of the last generation, a person and a deep ancestor, two persons of
// distant generations, and a pair with no blood relation (so that the search
// for in-laws runs too).
Pair worst_pair() {
  const auto& rows = pedigree().rows;
  std::vector<std::pair<std::string, std::string>> candidates;
  std::mt19937 random(7);
  const auto& last = rows[GENERATIONS - 1];
  for (int k = 0; k < 12; ++k) {
    const int i = static_cast<int>(random() % WIDTH);
    candidates.emplace_back(last[i], last[(i + 2) % WIDTH]);                    // same village
    candidates.emplace_back(last[i], last[(i + VILLAGE * 3) % WIDTH]);          // three villages on
    candidates.emplace_back(last[i], last[(i + WIDTH / 2) % WIDTH]);            // far away
    candidates.emplace_back(last[i], rows[4][(i + 17) % WIDTH]);                // deep ancestor side
    candidates.emplace_back(last[i], rows[GENERATIONS / 2][(i + 31) % WIDTH]);  // mid generations
    candidates.emplace_back(last[i], rows[0][i]);                               // founder
  }
  return slowest_of(pedigree().graph, candidates);
}

// The slowest pair of the shared tree: every pair of the last generation of
// its collapsed pedigree, and some of its ordinary persons.
Pair worst_synthetic_pair() {
  const auto& bottom = synthetic().tree.pedigree_bottom;
  std::vector<Pair> candidates;
  for (std::size_t i = 0; i < bottom.size(); ++i) {
    for (std::size_t j = i + 1; j < bottom.size(); ++j) candidates.emplace_back(bottom[i], bottom[j]);
  }
  const auto& persons = synthetic().tree.persons;
  std::mt19937 random(11);
  for (int k = 0; k < 40; ++k) {
    candidates.emplace_back(persons[random() % persons.size()].identifier,
                            persons[random() % persons.size()].identifier);
  }
  return slowest_of(synthetic().graph, candidates);
}

void BM_SyntheticTreeRelationshipsBetweenWorstPair(benchmark::State& state) {
  static const auto pair = worst_synthetic_pair();
  std::size_t found = 0;
  for (auto _ : state) {
    auto relationships = kinship::relationships_between(synthetic().graph, pair.first, pair.second);
    found = relationships.size();
    benchmark::DoNotOptimize(relationships);
  }
  state.counters["relationships"] = static_cast<double>(found);
}
BENCHMARK(BM_SyntheticTreeRelationshipsBetweenWorstPair)->Unit(benchmark::kMillisecond);

// Around the last generation of the collapsed pedigree (range 0) and around
// its first generation, which has every other member below it (range 1).
void BM_SyntheticTreeBuildNeighborhood(benchmark::State& state) {
  const auto& bottom = synthetic().tree.pedigree_bottom;
  std::string focus = bottom[bottom.size() / 2];
  if (state.range(0) == 1) {
    for (std::vector<std::string> parents = synthetic().graph.parents_of(focus); !parents.empty();
         parents = synthetic().graph.parents_of(focus)) {
      focus = parents.front();
    }
  }
  std::size_t members = 0;
  for (auto _ : state) {
    auto found = neighborhood::build_neighborhood(synthetic().graph, focus, 8, 6);
    members = found.members.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["members"] = static_cast<double>(members);
}
BENCHMARK(BM_SyntheticTreeBuildNeighborhood)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_VillagesRelationshipsBetweenWorstPair(benchmark::State& state) {
  static const auto pair = worst_pair();
  std::size_t found = 0;
  for (auto _ : state) {
    auto relationships = kinship::relationships_between(pedigree().graph, pair.first, pair.second);
    found = relationships.size();
    benchmark::DoNotOptimize(relationships);
  }
  state.counters["relationships"] = static_cast<double>(found);
}
BENCHMARK(BM_VillagesRelationshipsBetweenWorstPair)->Unit(benchmark::kMillisecond);

void BM_VillagesRelationshipsBetweenTwoPersonsOfOneVillage(benchmark::State& state) {
  const auto& last = pedigree().rows[GENERATIONS - 1];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kinship::relationships_between(pedigree().graph, last[10], last[52]));
  }
}
BENCHMARK(BM_VillagesRelationshipsBetweenTwoPersonsOfOneVillage)->Unit(benchmark::kMillisecond);

void BM_VillagesBuildNeighborhood(benchmark::State& state) {
  const int generation = static_cast<int>(state.range(0));
  const int ancestors = static_cast<int>(state.range(1));
  const int descendants = static_cast<int>(state.range(2));
  const std::string& focus = pedigree().rows[generation][1234];
  std::size_t members = 0;
  for (auto _ : state) {
    auto found = neighborhood::build_neighborhood(pedigree().graph, focus, ancestors, descendants);
    members = found.members.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["members"] = static_cast<double>(members);
}
// The tree view's default depths, then the deepest it allows, from the last
// generation and from the middle one (which has descendants to show).
BENCHMARK(BM_VillagesBuildNeighborhood)
    ->Args({GENERATIONS - 1, 2, 1})
    ->Args({GENERATIONS - 1, 8, 6})
    ->Args({GENERATIONS / 2, 2, 1})
    ->Args({GENERATIONS / 2, 8, 6})
    ->Unit(benchmark::kMillisecond);

void BM_VillagesBloodPathsAllLinesOfTwoPersonsOfOneVillage(benchmark::State& state) {
  const auto& last = pedigree().rows[GENERATIONS - 1];
  std::size_t lines = 0;
  for (auto _ : state) {
    auto paths = kinship::blood_paths(pedigree().graph, last[10], last[52]);
    lines = paths.size();
    benchmark::DoNotOptimize(paths);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_VillagesBloodPathsAllLinesOfTwoPersonsOfOneVillage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
