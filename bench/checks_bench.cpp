// Speed of the check endpoints on a generated profile of 10^5 persons (and
// on the two hostile blocks of the duplicate search), each
// answer taken through the web application's whole route handling (routing,
// dependencies, JSON, gzip): the anomaly report after a change and cached, an
// ignore followed by the report, tree_anomalies, the completeness report and
// suggestions while typing.
//
// The profile is built once in a temporary directory (corvanthel-bench-checks)
// and used again by a later run of the same size; CORVANTHEL_BENCH_PERSONS sets
// another size.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/hostile_trees.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/api/anomalies.hpp"
#include "corvanthel/api/completeness.hpp"
#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/api/review.hpp"
#include "corvanthel/api/suggestions.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "tests/api/borrowed_state.hpp"

namespace http = corvanthel::http;
namespace repo = corvanthel::storage::repository;
namespace anomalies = corvanthel::api::anomalies;

namespace {

const std::size_t PERSONS = [] {
  const char* text = std::getenv("CORVANTHEL_BENCH_PERSONS");
  return text != nullptr ? static_cast<std::size_t>(std::stoull(text)) : std::size_t{100'000};
}();

struct Checks {
  std::unique_ptr<corvanthel::storage::profiles::ProfileManager> profiles;
  corvanthel::api::dependencies::ApplicationState state;
  std::string prefix;
  std::shared_ptr<repo::FamilyRepository> repository;
  std::optional<corvanthel::storage::sqlite::Connection> assistant;
  std::unique_ptr<http::Application> application;

  http::Response get(const std::string& path) const {
    http::Request request;
    request.method = "GET";
    request.path = prefix + path;
    const std::size_t query = request.path.find('?');
    if (query != std::string::npos) {
      request.raw_query = request.path.substr(query + 1);
      request.path.resize(query);
    }
    request.headers = {{"Accept-Encoding", "gzip"}};
    return application->handle(request);
  }
  http::Response post(const std::string& path, std::string body) const {
    return send("POST", path, std::move(body));
  }
  http::Response send(const std::string& method, const std::string& path, std::string body) const {
    http::Request request;
    request.method = method;
    request.path = prefix + path;
    request.headers = {{"Accept-Encoding", "gzip"}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    return application->handle(request);
  }
  // Another connection commits: every cached value is computed again.
  void outside_change() { assistant->execute_script("INSERT OR REPLACE INTO tree_settings VALUES ('bench', random())"); }
};

// A profile in the temporary directory `directory`, built from `make_tree`
// unless a profile of `persons` persons is already there.
Checks open_checks(const std::string& directory, std::size_t persons,
                   const std::function<corvanthel::bench::SyntheticTree()>& make_tree) {
  Checks made;
  const auto data = std::filesystem::temp_directory_path() / directory;
  made.profiles = std::make_unique<corvanthel::storage::profiles::ProfileManager>(data);
  const std::string profile = made.profiles->list_profiles().front().identifier;
  made.repository = made.profiles->repository(profile);
  if (static_cast<std::size_t>(made.repository->count_persons()) != persons) {
    made.profiles->close();
    std::filesystem::remove_all(data);
    made.profiles = std::make_unique<corvanthel::storage::profiles::ProfileManager>(data);
    const std::string fresh = made.profiles->list_profiles().front().identifier;
    made.repository = made.profiles->repository(fresh);
    auto tree = make_tree();
    made.repository->import_records(repo::ImportRecords{.persons = std::move(tree.persons),
                                                        .parent_links = std::move(tree.parent_links),
                                                        .unions = std::move(tree.unions),
                                                        .events = std::move(tree.events)});
  }
  const std::string identifier = made.profiles->list_profiles().front().identifier;
  made.prefix = "/api/profiles/" + identifier;
  made.assistant.emplace(corvanthel::storage::database::open_database(
      data / corvanthel::storage::profiles::PROFILES_DIRECTORY_NAME / identifier / "corvanthel.sqlite3"));
  made.state = corvanthel::testing::borrowed_state(made.profiles.get());
  made.application = std::make_unique<http::Application>();
  return made;
}

Checks& checks() {
  static Checks instance = open_checks("corvanthel-bench-checks", PERSONS, [] {
    return corvanthel::bench::generate_tree({.person_count = PERSONS, .seed = 1});
  });
  static const bool routed = [] {
    instance.application->include_router(corvanthel::api::suggestions::router(instance.state));
    instance.application->include_router(corvanthel::api::review::router(instance.state));
    instance.application->include_router(anomalies::router(instance.state));
    instance.application->include_router(corvanthel::api::completeness::router(instance.state));
    return true;
  }();
  (void)routed;
  return instance;
}

// The profiles of the two hostile blocks of the duplicate search: 8,000
// persons "Ai0 Dupont", "Ai1 Dupont"… in parent and child pairs (shape 0),
// 3,000 undated children named alike (shape 1).
Checks& hostile_checks(std::int64_t shape) {
  static Checks pairs = open_checks("corvanthel-bench-checks-pairs", 8000,
                                    [] { return corvanthel::bench::same_surname_pairs(8000); });
  static Checks children = open_checks("corvanthel-bench-checks-children", 3002,
                                       [] { return corvanthel::bench::alike_undated_children(3000); });
  static const bool routed = [] {
    pairs.application->include_router(anomalies::router(pairs.state));
    children.application->include_router(anomalies::router(children.state));
    return true;
  }();
  (void)routed;
  return shape == 0 ? pairs : children;
}

void expect_ok(benchmark::State& state, const http::Response& answer) {
  if (answer.status() != 200) {
    // What the failure answered, its body cut short.
    state.SkipWithError(("status " + std::to_string(answer.status()) + ": " + answer.body().substr(0, 80)).c_str());
  }
}

// The first report after another connection's write: persons, graph and
// events loaded again, the search run, the answer written.
void BM_FirstAnomalyReport(benchmark::State& state) {
  Checks& c = checks();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    c.outside_change();
    state.ResumeTiming();
    const http::Response answer = c.get("/anomalies");
    expect_ok(state, answer);
    bytes = answer.body().size();
  }
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FirstAnomalyReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same on the hostile profiles (argument: the shape).
void BM_HostileFirstAnomalyReport(benchmark::State& state) {
  Checks& c = hostile_checks(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    c.outside_change();
    state.ResumeTiming();
    expect_ok(state, c.get("/anomalies"));
  }
}
BENCHMARK(BM_HostileFirstAnomalyReport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Of which: the three whole-tree values the search reads, loaded again.
void BM_LoadingAfterAChange(benchmark::State& state) {
  Checks& c = checks();
  for (auto _ : state) {
    state.PauseTiming();
    c.outside_change();
    state.ResumeTiming();
    benchmark::DoNotOptimize(c.repository->shared_persons());
    benchmark::DoNotOptimize(c.repository->shared_graph());
    benchmark::DoNotOptimize(c.repository->shared_events_by_person());
  }
}
BENCHMARK(BM_LoadingAfterAChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CachedAnomalyReport(benchmark::State& state) {
  Checks& c = checks();
  expect_ok(state, c.get("/anomalies"));
  for (auto _ : state) expect_ok(state, c.get("/anomalies"));
}
BENCHMARK(BM_CachedAnomalyReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// An ignore or a restore (alternately) and the report it answers, nothing
// else changing; then the next GET.
void BM_IgnoreOrRestoreThenReport(benchmark::State& state) {
  Checks& c = checks();
  expect_ok(state, c.get("/anomalies"));
  const anomalies::AnomalyList listed = anomalies::tree_anomalies(*c.repository);
  const std::string key = listed[listed.size() / 2].key();
  bool ignore = true;
  for (auto _ : state) {
    expect_ok(state, c.post(ignore ? "/anomalies/ignore" : "/anomalies/restore", R"({"key":")" + key + R"("})"));
    expect_ok(state, c.get("/anomalies"));
    ignore = !ignore;
  }
  c.repository->set_anomaly_ignored(key, false);
}
BENCHMARK(BM_IgnoreOrRestoreThenReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeAnomalies(benchmark::State& state) {
  Checks& c = checks();
  benchmark::DoNotOptimize(anomalies::tree_anomalies(*c.repository));
  std::size_t count = 0;
  for (auto _ : state) {
    const anomalies::AnomalyList list = anomalies::tree_anomalies(*c.repository);
    count = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["anomalies"] = static_cast<double>(count);
}
BENCHMARK(BM_TreeAnomalies)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a request computes once persons, graph and events are cached: the
// search, the counts, the conversion and the JSON text.
void BM_CompletenessComputed(benchmark::State& state) {
  Checks& c = checks();
  expect_ok(state, c.get("/completeness"));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = http::write_json(corvanthel::api::completeness::read_completeness(*c.repository, "all"));
    bytes = json.size();
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompletenessComputed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The answer over the route: the first request of a state and day computes
// it, the next ones write the report kept for them.
void BM_CompletenessReport(benchmark::State& state) {
  Checks& c = checks();
  const std::string path = state.range(0) == 0 ? "/completeness" : "/completeness?scope=ancestors";
  if (state.range(0) != 0) {
    c.repository->set_root(c.repository->shared_persons()->back().identifier);
  }
  expect_ok(state, c.get(path));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const http::Response answer = c.get(path);
    expect_ok(state, answer);
    bytes = answer.body().size();
  }
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompletenessReport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One keystroke after the first: the field's values are cached per state.
void BM_SuggestKeystroke(benchmark::State& state) {
  Checks& c = checks();
  const std::vector<std::string> typed = {"/suggestions/places?query=s", "/suggestions/places?query=sa",
                                          "/suggestions/places?query=sai", "/suggestions/last-names?query=le",
                                          "/suggestions/first-names?query=je"};
  for (const std::string& path : typed) expect_ok(state, c.get(path));
  std::size_t next = 0;
  for (auto _ : state) {
    expect_ok(state, c.get(typed[next]));
    next = (next + 1) % typed.size();
  }
}
BENCHMARK(BM_SuggestKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();

// The list after another connection's commit (read again), then kept.
void BM_PendingReviewAfterAChange(benchmark::State& state) {
  Checks& c = checks();
  for (auto _ : state) {
    state.PauseTiming();
    c.outside_change();
    state.ResumeTiming();
    expect_ok(state, c.get("/review"));
  }
}
BENCHMARK(BM_PendingReviewAfterAChange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PendingReview(benchmark::State& state) {
  Checks& c = checks();
  for (auto _ : state) expect_ok(state, c.get("/review"));
}
BENCHMARK(BM_PendingReview)->Unit(benchmark::kMillisecond)->UseRealTime();

// A confirmation of 500 pieces "ai" (events the assistant wrote just before),
// one lookup and one transaction each, then the list.
void BM_ConfirmFiveHundredPieces(benchmark::State& state) {
  Checks& c = checks();
  const std::string person = c.repository->shared_persons()->front().identifier;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = R"({"items":[)";
    c.assistant->execute_script("BEGIN");
    for (int i = 0; i < 500; ++i) {
      char identifier[33];
      std::snprintf(identifier, sizeof identifier, "%016x%016x", 0xbe0c + round, i);
      c.assistant->execute_script("INSERT INTO events (identifier, person_identifier, kind, provenance) VALUES ('" +
                                  std::string(identifier) + "', '" + person + "', 'census', 'ai')");
      body += std::string(i ? "," : "") + R"({"kind":"event","identifier":")" + identifier + R"("})";
    }
    c.assistant->execute_script("COMMIT");
    body += "]}";
    ++round;
    state.ResumeTiming();
    expect_ok(state, c.post("/review", body));
  }
  // The profile stays as generated for the other benchmarks and later runs.
  c.assistant->execute_script("DELETE FROM events WHERE identifier LIKE '000000000000be%'");
}
BENCHMARK(BM_ConfirmFiveHundredPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The hostile one-surname files at full size (argument: the shape of
// bench/hostile_trees.hpp): 4,000 identical persons (7,998,000 duplicates),
// 8,000 parents and children all born in 1900, 8,000 numbered first names
// born in 1900, a line of 10,000 generations. The first anomaly report and the
// first person page after another connection's write, and the peak resident
// size of the process (ru_maxrss, whole process: run one shape a process,
// after a first run has built the profile).
Checks& hostile_file_checks(std::int64_t shape) {
  using corvanthel::bench::HostileShape;
  static const std::size_t counts[] = {4000, 8000, 8000, 10000};
  static std::unique_ptr<Checks> made[4];
  if (!made[shape]) {
    const auto kind = static_cast<HostileShape>(shape);
    const std::size_t count = counts[shape];
    made[shape] = std::make_unique<Checks>(open_checks(
        "corvanthel-bench-hostile-" + std::string(corvanthel::bench::hostile_shape_name(kind)), count,
        [kind, count] { return corvanthel::bench::hostile_tree(kind, count); }));
    made[shape]->application->include_router(anomalies::router(made[shape]->state));
    made[shape]->application->include_router(corvanthel::api::persons::router(made[shape]->state));
  }
  return *made[shape];
}

// The peak resident size of the process, and what the answer left kept:
// the bytes in use on the heap, and the size resident once the heap gave
// back what it can.
void count_peak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const struct mallinfo2 heap = mallinfo2();
  state.counters["heap_in_use_mb"] = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
  malloc_trim(0);
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long pages = 0;
    long resident = 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) == 2) {
      state.counters["rss_mb"] = static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
    }
    std::fclose(statm);
  }
}

// The answer of `path` right after another connection's commit, then the peak.
void first_answer_after_a_change(benchmark::State& state, Checks& c, const std::string& path) {
  for (auto _ : state) {
    state.PauseTiming();
    c.outside_change();
    state.ResumeTiming();
    expect_ok(state, c.get(path));
  }
  count_peak(state);
}

void BM_HostileFileFirstReport(benchmark::State& state) {
  first_answer_after_a_change(state, hostile_file_checks(state.range(0)), "/anomalies");
}
BENCHMARK(BM_HostileFileFirstReport)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_HostileFileFirstPersonPage(benchmark::State& state) {
  Checks& c = hostile_file_checks(state.range(0));
  first_answer_after_a_change(state, c, "/persons/" + c.repository->shared_persons()->front().identifier);
}
BENCHMARK(BM_HostileFileFirstPersonPage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The one-name study of bench/hostile_trees.hpp: CORVANTHEL_BENCH_ONE_NAME
// men "Jean Martin" (10^5 by default: about 3 x 10^8 probable duplicates),
// the i-th born in 1800 + i mod 50. Cap the process's memory when running
// them (run one a process; the peak is the whole process's).
const std::size_t ONE_NAME_PERSONS = [] {
  const char* text = std::getenv("CORVANTHEL_BENCH_ONE_NAME");
  return text != nullptr ? static_cast<std::size_t>(std::stoull(text)) : std::size_t{100'000};
}();

Checks& one_name_checks() {
  static Checks made = [] {
    using corvanthel::bench::HostileShape;
    Checks c = open_checks("corvanthel-bench-one-name", ONE_NAME_PERSONS, [] {
      return corvanthel::bench::hostile_tree(HostileShape::ONE_NAME, ONE_NAME_PERSONS);
    });
    c.application->include_router(anomalies::router(c.state));
    c.application->include_router(corvanthel::api::persons::router(c.state));
    return c;
  }();
  return made;
}

// The first report after another connection's write.
void BM_OneNameFirstReport(benchmark::State& state) {
  first_answer_after_a_change(state, one_name_checks(), "/anomalies");
}
BENCHMARK(BM_OneNameFirstReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A person page once the report of the same state is made.
void BM_OneNamePersonPageAfterReport(benchmark::State& state) {
  Checks& c = one_name_checks();
  const std::string person = c.repository->shared_persons()->front().identifier;
  for (auto _ : state) {
    state.PauseTiming();
    c.outside_change();
    expect_ok(state, c.get("/anomalies"));
    state.ResumeTiming();
    expect_ok(state, c.get("/persons/" + person));
  }
  count_peak(state);
}
BENCHMARK(BM_OneNamePersonPageAfterReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A person written (a first name given), then the next report.
void BM_OneNamePersonWriteThenReport(benchmark::State& state) {
  Checks& c = one_name_checks();
  const std::string person = c.repository->shared_persons()->front().identifier;
  int writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    expect_ok(state, c.get("/anomalies"));
    const std::string first_name = ++writes % 2 == 0 ? "Jean" : "Jean Pierre";
    const std::string body =
        R"({"first_name":")" + first_name + R"(","last_name":"Martin","gender":"male"})";
    state.ResumeTiming();
    expect_ok(state, c.send("PUT", "/persons/" + person, body));
    expect_ok(state, c.get("/anomalies"));
  }
  count_peak(state);
}
BENCHMARK(BM_OneNamePersonWriteThenReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
