// Person matching at the sizes the anomaly search and the graph editor meet:
// the duplicate search over a tree of 10^5 persons (one surname carried by
// 5,000 of them, 2,000 persons whose names nobody knows), rerun after every
// write (goal: under 2 s), and the pairing of two trees of 2 x 10^4 persons
// that share 30 % of their persons (goal: under 3 s). A larger tree, whose
// surname block holds 10,000 persons, shows how the duplicate search grows
// with the square of its largest block. Two hostile blocks: 8,000 persons
// "Ai0 Dupont", "Ai1 Dupont"… in parent and child pairs, and 3,000 undated
// children named alike (goal: the anomaly search under 5 s); and the anomaly
// search of 2 x 10^5 persons, whole.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/domain/anomalies.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/models.hpp"

namespace {

namespace matching = corvanthel::domain::matching;
namespace models = corvanthel::domain::models;
using corvanthel::bench::generate_tree;
using corvanthel::bench::SyntheticTree;
using corvanthel::domain::graph::FamilyGraph;
using models::Gender;
using models::LifeEvent;
using models::PartialDate;
using models::Person;
using models::PersonFields;
using models::UnionFields;

std::string identifier(std::uint32_t number) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", number);
  return text;
}

// The generated tree with `unknown` more persons whose names are both "?",
// as a GEDCOM import writes them for persons known only by their links.
SyntheticTree tree_with_unknown_persons(std::size_t count, std::size_t unknown) {
  SyntheticTree tree = generate_tree({.person_count = count, .seed = 7});
  for (std::size_t i = 0; i < unknown; ++i) {
    PersonFields fields{.first_name = "?", .last_name = "?"};
    fields.identifier = identifier(static_cast<std::uint32_t>(i));
    tree.persons.emplace_back(std::move(fields));
  }
  return tree;
}

// The other tree of the graph editor: 30 % of the persons of `local` copied
// under new identifiers, some with the variants another tree writes (the
// first first name only, a year instead of a full date, no birth place),
// their links kept among the copies, then persons of another generated tree
// up to the same size.
SyntheticTree foreign_tree(const SyntheticTree& local) {
  std::mt19937 random(11);
  std::unordered_map<std::string, std::string> copies;
  SyntheticTree tree;
  for (const Person& person : local.persons) {
    if (random() % 10 >= 3) continue;
    PersonFields fields = person.fields();
    fields.identifier = identifier(0x40000000u + static_cast<std::uint32_t>(copies.size()));
    if (random() % 4 == 0) {
      const auto blank = fields.first_name.find(' ');
      if (blank != std::string::npos) fields.first_name.resize(blank);
    }
    if (random() % 4 == 0 && fields.birth.date()) {
      fields.birth = LifeEvent(PartialDate(fields.birth.date()->year()), fields.birth.place());
    }
    if (random() % 5 == 0) fields.birth = LifeEvent(fields.birth.date());
    copies.emplace(person.identifier, *fields.identifier);
    tree.persons.emplace_back(std::move(fields));
  }
  for (const auto& link : local.parent_links) {
    auto parent = copies.find(link.parent_identifier());
    auto child = copies.find(link.child_identifier());
    if (parent != copies.end() && child != copies.end()) {
      tree.parent_links.emplace_back(parent->second, child->second, link.kind());
    }
  }
  for (const auto& union_record : local.unions) {
    auto first = copies.find(union_record.first_partner_identifier());
    auto second = copies.find(union_record.second_partner_identifier());
    if (first != copies.end() && second != copies.end()) {
      tree.unions.emplace_back(UnionFields{.first_partner_identifier = first->second,
                                           .second_partner_identifier = second->second});
    }
  }
  SyntheticTree fresh =
      generate_tree({.person_count = local.persons.size() - tree.persons.size(), .seed = 13});
  for (auto& person : fresh.persons) tree.persons.push_back(std::move(person));
  for (auto& link : fresh.parent_links) tree.parent_links.push_back(std::move(link));
  for (auto& union_record : fresh.unions) tree.unions.push_back(std::move(union_record));
  return tree;
}

void BM_FindDuplicates(benchmark::State& state) {
  const SyntheticTree tree =
      tree_with_unknown_persons(static_cast<std::size_t>(state.range(0)), 2000);
  const FamilyGraph graph = tree.graph();
  std::size_t found = 0;
  for (auto _ : state) {
    auto duplicates = matching::find_duplicates(tree.persons, graph);
    found = duplicates.size();
    benchmark::DoNotOptimize(duplicates);
  }
  state.counters["duplicates"] = static_cast<double>(found);
}
BENCHMARK(BM_FindDuplicates)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FindMatches(benchmark::State& state) {
  const SyntheticTree local =
      generate_tree({.person_count = static_cast<std::size_t>(state.range(0)), .seed = 5});
  const SyntheticTree foreign = foreign_tree(local);
  const FamilyGraph local_graph = local.graph();
  const FamilyGraph foreign_graph = foreign.graph();
  std::size_t found = 0;
  std::size_t sure = 0;
  for (auto _ : state) {
    auto matches =
        matching::find_matches(local.persons, local_graph, foreign.persons, foreign_graph);
    found = matches.size();
    sure = 0;
    for (const auto& match : matches) sure += match.sure ? 1 : 0;
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.counters["sure"] = static_cast<double>(sure);
}
SyntheticTree hostile_tree(std::int64_t shape) {
  return shape == 0 ? corvanthel::bench::same_surname_pairs(8000)
                    : corvanthel::bench::alike_undated_children(3000);
}

// Argument 0: the 8,000 persons in pairs; 1: the 3,000 alike children.
void BM_HostileDuplicates(benchmark::State& state) {
  const SyntheticTree tree = hostile_tree(state.range(0));
  const FamilyGraph graph = tree.graph();
  std::size_t found = 0;
  for (auto _ : state) {
    auto duplicates = matching::find_duplicates(tree.persons, graph);
    found = duplicates.size();
    benchmark::DoNotOptimize(duplicates);
  }
  state.counters["duplicates"] = static_cast<double>(found);
}
BENCHMARK(BM_HostileDuplicates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostileAnomalies(benchmark::State& state) {
  const SyntheticTree tree = hostile_tree(state.range(0));
  const FamilyGraph graph = tree.graph();
  const corvanthel::domain::anomalies::EventsByPerson events;
  std::size_t found = 0;
  for (auto _ : state) {
    auto anomalies = corvanthel::domain::anomalies::find_anomalies(tree.persons, graph, events,
                                                                   std::chrono::year_month_day{
                                                                       std::chrono::year{2026} / 12 / 27});
    found = anomalies.size();
    benchmark::DoNotOptimize(anomalies);
  }
  state.counters["anomalies"] = static_cast<double>(found);
}
BENCHMARK(BM_HostileAnomalies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindAnomalies(benchmark::State& state) {
  const SyntheticTree tree =
      generate_tree({.person_count = static_cast<std::size_t>(state.range(0)), .seed = 1});
  const FamilyGraph graph = tree.graph();
  corvanthel::domain::anomalies::EventsByPerson events;
  for (const auto& event : tree.events) events.get_or_insert(event.person_identifier()).push_back(event);
  std::size_t found = 0;
  for (auto _ : state) {
    auto anomalies = corvanthel::domain::anomalies::find_anomalies(
        tree.persons, graph, events, std::chrono::year_month_day{std::chrono::year{2026} / 12 / 27});
    found = anomalies.size();
    benchmark::DoNotOptimize(anomalies);
  }
  state.counters["anomalies"] = static_cast<double>(found);
}
BENCHMARK(BM_FindAnomalies)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_FindMatches)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
