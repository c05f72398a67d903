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
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <tuple>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/hostile_trees.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/domain/anomalies.hpp"
#include "corvanthel/domain/duplicate_blocks.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/worker_threads.hpp"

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

// The kept search of a hostile block brought up to date after the birth
// date of one of its persons changed (argument: the shape).
void BM_HostileUpdate(benchmark::State& state) {
  namespace anomalies = corvanthel::domain::anomalies;
  SyntheticTree tree = hostile_tree(state.range(0));
  const FamilyGraph graph = tree.graph();
  const anomalies::EventsByPerson events;
  const std::chrono::year_month_day day{std::chrono::year{2026} / 12 / 27};
  anomalies::AnomalySearch search(tree.persons, graph, events, day);
  Person& person = tree.persons[tree.persons.size() / 2];
  const std::vector<std::string> changed{person.identifier};
  std::size_t step = 0;
  for (auto _ : state) {
    person.birth = ++step % 2 == 1 ? LifeEvent(PartialDate(1850)) : LifeEvent();
    search.update(tree.persons, graph, events, changed, day);
    benchmark::DoNotOptimize(search.result());
  }
}
BENCHMARK(BM_HostileUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The persons in the store's order of names.
std::vector<Person> in_name_order(std::vector<Person> persons) {
  std::sort(persons.begin(), persons.end(), [](const Person& a, const Person& b) {
    return std::tie(a.last_name, a.first_name, a.identifier) < std::tie(b.last_name, b.first_name, b.identifier);
  });
  return persons;
}

constexpr std::chrono::year_month_day BENCH_DAY{std::chrono::year{2026} / 12 / 27};

void BM_AnomalySearchWhole(benchmark::State& state) {
  SyntheticTree tree = generate_tree({.person_count = static_cast<std::size_t>(state.range(0)), .seed = 1});
  const std::vector<Person> persons = in_name_order(tree.persons);
  const FamilyGraph graph = tree.graph();
  corvanthel::domain::anomalies::EventsByPerson events;
  for (const auto& event : tree.events) events.get_or_insert(event.person_identifier()).push_back(event);
  for (auto _ : state) {
    corvanthel::domain::anomalies::AnomalySearch search(persons, graph, events, BENCH_DAY);
    benchmark::DoNotOptimize(search);
  }
}
BENCHMARK(BM_AnomalySearchWhole)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The kept search brought up to date after one change, on 2 x 10^5 persons.
// Argument 0: the birth date of a person of the 10,000-person surname block;
// 1: a first name that moves its person in the order of names; 2: a parent
// link added then removed (the graph built again outside the measure);
// 3: a person added then removed.
void BM_AnomalySearchUpdate(benchmark::State& state) {
  namespace anomalies = corvanthel::domain::anomalies;
  SyntheticTree tree = generate_tree({.person_count = 200000, .seed = 1});
  std::vector<Person> persons = in_name_order(tree.persons);
  FamilyGraph graph = tree.graph();
  anomalies::EventsByPerson events;
  for (const auto& event : tree.events) events.get_or_insert(event.person_identifier()).push_back(event);
  anomalies::AnomalySearch search(persons, graph, events, BENCH_DAY);
  const std::size_t martin = static_cast<std::size_t>(
      std::find_if(persons.begin(), persons.end(), [](const Person& p) { return p.last_name == "Martin" && p.birth.date(); }) -
      persons.begin());
  std::size_t step = 0;
  std::vector<std::string> changed;
  for (auto _ : state) {
    state.PauseTiming();
    changed.clear();
    ++step;
    switch (state.range(0)) {
      case 0: {
        Person& person = persons[martin];
        person.birth = LifeEvent(PartialDate(person.birth.date()->year() + (step % 2 == 1 ? 1 : -1)));
        changed.push_back(person.identifier);
        break;
      }
      case 1: {
        const std::size_t at = persons.size() / 2;
        Person moved = persons[at];
        persons.erase(persons.begin() + static_cast<std::ptrdiff_t>(at));
        moved.first_name = step % 2 == 1 ? "Zoé" : "Anne";
        changed.push_back(moved.identifier);
        auto place = std::lower_bound(persons.begin(), persons.end(), moved, [](const Person& a, const Person& b) {
          return std::tie(a.last_name, a.first_name, a.identifier) < std::tie(b.last_name, b.first_name, b.identifier);
        });
        persons.insert(place, std::move(moved));
        break;
      }
      case 2: {
        const std::string& parent = tree.persons[1000].identifier;
        const std::string& child = tree.persons[150000].identifier;
        if (step % 2 == 1) {
          tree.parent_links.emplace_back(parent, child, models::ParentLinkKind::ADOPTIVE);
        } else {
          tree.parent_links.pop_back();
        }
        graph = tree.graph();
        changed.push_back(child);
        break;
      }
      case 3: {
        const std::string added = identifier(0x7fffffffu);
        if (step % 2 == 1) {
          PersonFields fields{.first_name = "Jean", .last_name = "Martin"};
          fields.identifier = added;
          fields.birth = LifeEvent(PartialDate(1850));
          persons.insert(persons.begin() + static_cast<std::ptrdiff_t>(martin), Person(std::move(fields)));
          tree.persons.push_back(persons[martin]);
        } else {
          persons.erase(persons.begin() + static_cast<std::ptrdiff_t>(martin));
          tree.persons.pop_back();
        }
        graph = tree.graph();
        changed.push_back(added);
        break;
      }
    }
    state.ResumeTiming();
    search.update(persons, graph, events, changed, BENCH_DAY);
    benchmark::DoNotOptimize(search.result());
  }
  state.counters["anomalies"] = static_cast<double>(search.result()->size());
}
BENCHMARK(BM_AnomalySearchUpdate)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

using corvanthel::bench::HostileShape;

// Argument: the shape, at the size of the files measured.
SyntheticTree one_surname_file(std::int64_t shape) {
  const auto kind = static_cast<HostileShape>(shape);
  switch (kind) {
    case HostileShape::IDENTICAL:
      return corvanthel::bench::hostile_tree(kind, 4000);
    case HostileShape::PARENT_CHILD_PAIRS:
    case HostileShape::NUMBERED:
      return corvanthel::bench::hostile_tree(kind, 8000);
    default:
      return corvanthel::bench::hostile_tree(kind, 10000);
  }
}

// The duplicate search of a one-surname file, compact (pairs and scores).
void BM_OneSurnameDuplicatePairs(benchmark::State& state) {
  const SyntheticTree tree = one_surname_file(state.range(0));
  const FamilyGraph graph = tree.graph();
  std::size_t found = 0;
  for (auto _ : state) {
    auto pairs = matching::find_duplicate_pairs(tree.persons, graph);
    found = pairs.size();
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["duplicates"] = static_cast<double>(found);
}
BENCHMARK(BM_OneSurnameDuplicatePairs)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Another profile's work while the duplicate search of a one-surname file
// runs without pause on the shared pool (argument: the shape): four tasks,
// each building the family graph of a small tree, as a profile's graph load
// does, from their start to the end of their group's wait.
void BM_OtherProfileBesideOneSurnameSearch(benchmark::State& state) {
  using corvanthel::support::WorkerPool;
  const SyntheticTree tree = one_surname_file(state.range(0));
  const FamilyGraph graph = tree.graph();
  const SyntheticTree small = generate_tree({.person_count = 200, .seed = 3});
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::thread search([&] {
    while (!stop) {
      benchmark::DoNotOptimize(matching::find_duplicate_pairs(tree.persons, graph));
      ++searches;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double longest = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      WorkerPool::Group group(WorkerPool::shared());
      for (int i = 0; i < 4; ++i) group.run([&small] { benchmark::DoNotOptimize(small.graph()); });
      group.wait();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    longest = std::max(longest, elapsed);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  search.join();
  state.counters["longest_ms"] = longest * 1000.0;
  state.counters["searches"] = static_cast<double>(searches.load());
}
BENCHMARK(BM_OtherProfileBesideOneSurnameSearch)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

// The duplicate search of a one-name study (first argument: the number of
// men "Jean Martin", the i-th born in 1800 + i mod 50; 10^5 hold about
// 3 x 10^8 duplicates), kept compact as the anomaly search keeps it, then
// read (second argument) 0: every duplicate given in its order a part at a
// time, counted; 1: as a report and a person page read it, the counts by
// the person named first, the first hundred duplicates in that order and
// one person's own, no full order made. With the peak resident size of the
// process (ru_maxrss: run one size a process).
void BM_OneNameDuplicateSearch(benchmark::State& state) {
  const SyntheticTree tree =
      corvanthel::bench::hostile_tree(HostileShape::ONE_NAME, static_cast<std::size_t>(state.range(0)));
  const bool in_order = state.range(1) == 0;
  const FamilyGraph graph = tree.graph();
  const matching::detail::Side side(tree.persons, graph);
  std::size_t found = 0;
  std::size_t given = 0;
  double search_seconds = 0.0;
  double counts_seconds = 0.0;
  double first_seconds = 0.0;
  double own_seconds = 0.0;
  for (auto _ : state) {
    auto lap = [start = std::chrono::steady_clock::now()]() mutable {
      const auto now = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(now - start).count();
      start = now;
      return seconds;
    };
    const matching::detail::DuplicateTable table(side);
    search_seconds = lap();
    found = table.size();
    given = 0;
    if (in_order) {
      table.visit_in_order(std::size_t{1} << 23, [&given](std::span<const matching::detail::SidePair> part) {
        given += part.size();
      });
      continue;
    }
    const matching::detail::DuplicatesByFirst ordered(table);
    counts_seconds = lap();
    given = ordered.range(0, 100).size();
    first_seconds = lap();
    given += table.duplicates_of(static_cast<matching::detail::Side::Index>(side.size() / 2)).size();
    own_seconds = lap();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["duplicates"] = static_cast<double>(found);
  state.counters["given"] = static_cast<double>(given);
  state.counters["search_s"] = search_seconds;
  if (!in_order) {
    state.counters["counts_s"] = counts_seconds;
    state.counters["first_100_s"] = first_seconds;
    state.counters["own_s"] = own_seconds;
  }
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_OneNameDuplicateSearch)
    ->ArgsProduct({{20000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK(BM_FindMatches)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
