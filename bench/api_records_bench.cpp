// Speed of the answers that summarise every person: PersonSummary.from_domain
// and the JSON writing of the whole list, as the graph and map answers do for
// a whole tree, on the synthetic tree of 100000 persons. Goal: well under a
// second for the tree (about 10 µs per person, conversion and writing).
//
// ReadBody: the reading of request bodies, parsed as a JsonValue tree or as
// the compact document, alone or followed by the reading of the route's
// record: an apply body of one union of every person with itself (about 11
// MB, valid) and a faulty apply body of 10^7 small integers (30 MB, 1,000
// issues).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/api/edition.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/http/json_document.hpp"
#include "corvanthel/http/record.hpp"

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

const std::string& union_body() {
  static const std::string body = [] {
    const std::vector<std::string> identifiers = tree().identifiers();
    std::string matches;
    std::string kept;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      const std::string separator = i > 0 ? ", " : "";
      const std::string quoted = '"' + identifiers[i] + '"';
      matches += separator + "[" + quoted + ", " + quoted + "]";
      kept += separator + quoted;
    }
    return R"({"removed": [], "target": "overwrite", "unions": [{"source": {"profile": ")" + identifiers.front() +
           R"("}, "matches": [)" + matches + R"(], "kept": [)" + kept + "]}]}";
  }();
  return body;
}

const std::string& small_integers_body() {
  static const std::string body = [] {
    std::string text = R"({"target": "overwrite", "removed": [0)";
    for (int i = 1; i < 10'000'000; ++i) text += ", 0";
    return text + "]}";
  }();
  return body;
}

enum class Form { Tree, Document };

// Parses the body in that form and, when asked, reads it as the apply route's record.
void ReadBody(benchmark::State& state, const std::string& (*body)(), Form form, bool record) {
  namespace http = corvanthel::http;
  const std::string& text = body();
  std::size_t issues = 0;
  const auto read = [&](http::JsonView input) {
    if (!record) return;
    try {
      benchmark::DoNotOptimize(http::read_record<corvanthel::api::edition::ApplyInput>(input));
    } catch (const http::RequestValidationError& error) {
      issues = error.issues().size();
    }
  };
  for (auto _ : state) {
    if (form == Form::Tree) {
      const auto parsed = http::parse_json(text);
      read(*parsed);
    } else {
      const auto document = http::parse_json_document(text);
      state.counters["document_MB"] = static_cast<double>(document->memory_bytes()) / 1e6;
      read(document->root());
    }
  }
  state.counters["issues"] = static_cast<double>(issues);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(ReadBody, union_tree, union_body, Form::Tree, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBody, union_document, union_body, Form::Document, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBody, union_tree_record, union_body, Form::Tree, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBody, union_document_record, union_body, Form::Document, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBody, integers_tree, small_integers_body, Form::Tree, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBody, integers_document, small_integers_body, Form::Document, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBody, integers_tree_record, small_integers_body, Form::Tree, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadBody, integers_document_record, small_integers_body, Form::Document, true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
