// Answers right after one write on a generated profile of 2 x 10^5 persons
// (seed 1; CORVANTHEL_BENCH_PERSONS=n sets another size), in a real profile
// database in the temporary directory (corvanthel-bench-updates-<n>, kept
// for later runs of the same size), every route served in process.
//
// Goals: the PUT of one person (its answer is the person page) under 300 ms;
// the first person page after a write elsewhere under 300 ms; the first
// anomaly report, graph, map, dashboard and completeness answers after a
// one-person write under 500 ms each, whether the write changes a person or
// adds a child to one. Before each timed write every
// whole-profile value is made, so that each iteration measures what the
// write costs the next answer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/generated_profile.hpp"
#include "corvanthel/api/anomalies.hpp"
#include "corvanthel/api/completeness.hpp"
#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/family_map.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/api/overview.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/api/borrowed_state.hpp"

namespace api = corvanthel::api;
namespace bench = corvanthel::bench;
namespace http = corvanthel::http;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;

namespace {

const std::size_t PERSONS = bench::profile_person_count();

const std::vector<std::string> ROUTES{"/anomalies", "/completeness", "/graph", "/map", "/overview"};

struct Served {
  std::unique_ptr<corvanthel::storage::profiles::ProfileManager> profiles;
  std::string profile;
  std::vector<std::string> sample;  // persons written and read, far apart in the tree
  bench::NoGeocoder geocoder;
  api::dependencies::ApplicationState state;
  std::unique_ptr<http::Application> application;
  int writes = 0;

  repo::FamilyRepository& repository() { return *profiles->repository(profile); }
  std::string path(const std::string& tail) const { return "/api/profiles/" + profile + tail; }

  int handle(const std::string& method, const std::string& tail, const std::string& body = {}) {
    http::Request request;
    request.method = method;
    request.path = path(tail);
    request.headers = {{"Accept-Encoding", "gzip, deflate, br"}, {"Content-Type", "application/json"}};
    request.body = body;
    return application->handle(request).status();
  }
  // Every whole-profile value and the sample's pages made.
  void warm() {
    for (const auto& route : ROUTES) handle("GET", route);
    for (const auto& person : sample) handle("GET", "/persons/" + person);
  }
  // One write of one person's names, through the repository.
  void write_one_person(const std::string& identifier) {
    models::Person person = repository().get_person(identifier);
    person.first_name = (++writes % 2 == 0) ? "Albertine" : "Albert";
    repository().update_person(person);
  }
  // The other common write: a new child of one person, with its link
  // (deleted again untimed, so that the stored tree keeps its size).
  std::string add_one_child(const std::string& parent) {
    const models::Person child = repository().add_person(models::Person("Enfant" + std::to_string(++writes), "Martin"));
    repository().add_parent_link(models::ParentLink(parent, child.identifier));
    return child.identifier;
  }
};

Served& served() {
  static std::unique_ptr<Served> instance;
  if (instance) return *instance;
  instance = std::make_unique<Served>();
  Served& s = *instance;
  bench::GeneratedProfile opened =
      bench::open_generated_profile("corvanthel-bench-updates", PERSONS, [&](const bench::SyntheticTree& tree) {
        for (std::size_t i = 0; i < 4; ++i) s.sample.push_back(tree.persons[(i * 2 + 1) * tree.persons.size() / 8].identifier);
      });
  s.profiles = std::move(opened.profiles);
  s.profile = opened.profile;
  s.state = corvanthel::testing::borrowed_state(s.profiles.get(), &s.geocoder);
  s.application = std::make_unique<http::Application>();
  s.application->include_router(api::anomalies::router(s.state));
  s.application->include_router(api::completeness::router(s.state));
  s.application->include_router(api::graph::router(s.state));
  s.application->include_router(api::family_map::router(s.state));
  s.application->include_router(api::overview::router(s.state));
  s.application->include_router(api::persons::router(s.state));
  return s;
}

// PUT of one person: the write and the person page that answers it.
void BM_PutOnePerson(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    s.warm();
    const std::string body = std::string(R"({"first_name":")") + (++s.writes % 2 == 0 ? "Albertine" : "Albert") +
                             R"(","last_name":"Martin"})";
    state.ResumeTiming();
    if (s.handle("PUT", "/persons/" + s.sample[0], body) != 200) state.SkipWithError("PUT did not answer 200");
  }
}
BENCHMARK(BM_PutOnePerson)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first page of a person after a write of another.
void BM_FirstPersonPageAfterWriteElsewhere(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    s.warm();
    s.write_one_person(s.sample[1]);
    state.ResumeTiming();
    if (s.handle("GET", "/persons/" + s.sample[2]) != 200) state.SkipWithError("the page did not answer 200");
  }
}
BENCHMARK(BM_FirstPersonPageAfterWriteElsewhere)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first answer of a whole-profile route after a one-person write.
void first_after_write(benchmark::State& state, const std::string& route) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    s.warm();
    s.write_one_person(s.sample[3]);
    state.ResumeTiming();
    if (s.handle("GET", route) != 200) state.SkipWithError("the route did not answer 200");
  }
}
void BM_FirstAnomalyReportAfterWrite(benchmark::State& state) { first_after_write(state, "/anomalies"); }
BENCHMARK(BM_FirstAnomalyReportAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstGraphAfterWrite(benchmark::State& state) { first_after_write(state, "/graph"); }
BENCHMARK(BM_FirstGraphAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstMapAfterWrite(benchmark::State& state) { first_after_write(state, "/map"); }
BENCHMARK(BM_FirstMapAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstDashboardAfterWrite(benchmark::State& state) { first_after_write(state, "/overview"); }
BENCHMARK(BM_FirstDashboardAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstCompletenessAfterWrite(benchmark::State& state) { first_after_write(state, "/completeness"); }
BENCHMARK(BM_FirstCompletenessAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first answer of a whole-profile route after a child is added.
void first_after_child(benchmark::State& state, const std::string& route) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    s.warm();
    const std::string child = s.add_one_child(s.sample[3]);
    state.ResumeTiming();
    if (s.handle("GET", route) != 200) state.SkipWithError("the route did not answer 200");
    state.PauseTiming();
    s.repository().delete_person(child);
    state.ResumeTiming();
  }
}
void BM_FirstAnomalyReportAfterChild(benchmark::State& state) { first_after_child(state, "/anomalies"); }
BENCHMARK(BM_FirstAnomalyReportAfterChild)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstGraphAfterChild(benchmark::State& state) { first_after_child(state, "/graph"); }
BENCHMARK(BM_FirstGraphAfterChild)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstMapAfterChild(benchmark::State& state) { first_after_child(state, "/map"); }
BENCHMARK(BM_FirstMapAfterChild)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstDashboardAfterChild(benchmark::State& state) { first_after_child(state, "/overview"); }
BENCHMARK(BM_FirstDashboardAfterChild)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstCompletenessAfterChild(benchmark::State& state) { first_after_child(state, "/completeness"); }
BENCHMARK(BM_FirstCompletenessAfterChild)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstPersonPageAfterChild(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    s.warm();
    const std::string child = s.add_one_child(s.sample[1]);
    state.ResumeTiming();
    if (s.handle("GET", "/persons/" + s.sample[2]) != 200) state.SkipWithError("the page did not answer 200");
    state.PauseTiming();
    s.repository().delete_person(child);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstPersonPageAfterChild)->Unit(benchmark::kMillisecond)->Iterations(3);

// The standard values alone after a one-person write.
void BM_PersonsGraphEventsAfterWrite(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    s.warm();
    s.write_one_person(s.sample[3]);
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.repository().shared_persons().get());
    benchmark::DoNotOptimize(s.repository().shared_graph().get());
    benchmark::DoNotOptimize(s.repository().shared_events_by_person().get());
  }
}
BENCHMARK(BM_PersonsGraphEventsAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
