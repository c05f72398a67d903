// Speed of the answers that summarise every person: PersonSummary.from_domain
// and the JSON writing of the whole list, as the graph and map answers do for
// a whole tree, on the synthetic tree of 100000 persons. Goal: well under a
// second for the tree (about 10 µs per person, conversion and writing).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/api/schemas.hpp"

namespace {

namespace schemas = corvanthel::api::schemas;

const std::string BASE_URL = "/api/profiles/0123456789abcdef0123456789abcdef";

const corvanthel::bench::SyntheticTree& tree() {
  static const corvanthel::bench::SyntheticTree shared = corvanthel::bench::generate_tree({.person_count = 100000});
  return shared;
}

void SummariesOfEveryPerson(benchmark::State& state) {
  const auto& persons = tree().persons;
  for (auto _ : state) {
    std::vector<schemas::PersonSummary> summaries;
    summaries.reserve(persons.size());
    for (const auto& person : persons) summaries.push_back(schemas::PersonSummary::from_domain(person, BASE_URL));
    benchmark::DoNotOptimize(summaries.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(persons.size()));
}
BENCHMARK(SummariesOfEveryPerson)->Unit(benchmark::kMillisecond);

void JsonOfEverySummary(benchmark::State& state) {
  std::vector<schemas::PersonSummary> summaries;
  for (const auto& person : tree().persons) summaries.push_back(schemas::PersonSummary::from_domain(person, BASE_URL));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = corvanthel::http::write_json(summaries);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(summaries.size()));
}
BENCHMARK(JsonOfEverySummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
