// Answers right after one write on a generated profile of 2 x 10^5 persons
// (seed 1; CORVANTHEL_BENCH_PERSONS=n sets another size), in a real profile
// database in the temporary directory (corvanthel-bench-updates-<n>, kept
// for later runs of the same size), every route served in process.
//
// Event writes (POST, PUT, DELETE of an event through its routes): the
// write itself; the first person page after one under 50 ms; the first
// anomaly report, map, dashboard and completeness after one under 150 ms
// each. Person pages over loopback HTTP (gzip asked for) from 8 clients,
// alone and while one more client saves an event 4 times a second: with the
// saves at least half the pages per second of the reads alone, no page over
// 1 s, and the process's peak resident memory (VmHWM) at most 2 GB.
//
// Goals: the PUT of one person (its answer is the person page) under 300 ms;
// the first person page after a write elsewhere under 300 ms; the first
// anomaly report, graph, map, dashboard and completeness answers after a
// one-person write under 500 ms each, whether the write changes a person or
// adds a child to one. Before each timed write every
// whole-profile value is made, so that each iteration measures what the
// write costs the next answer.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_profile.hpp"
#include "bench/process_memory.hpp"
#include "corvanthel/api/anomalies.hpp"
#include "corvanthel/api/completeness.hpp"
#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/events.hpp"
#include "corvanthel/api/family_map.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/api/overview.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/domain/overview.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/http/server.hpp"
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
  std::vector<std::string> pages;   // every 500th person, for the readers over HTTP
  bench::NoGeocoder geocoder;
  api::dependencies::ApplicationState state;
  std::unique_ptr<http::Application> application;
  int writes = 0;

  repo::FamilyRepository& repository() { return *profiles->repository(profile); }
  std::string path(const std::string& tail) const { return "/api/profiles/" + profile + tail; }

  int handle(const std::string& method, const std::string& tail, const std::string& body = {}) {
    return answer(method, tail, body).status();
  }
  http::Response answer(const std::string& method, const std::string& tail, const std::string& body = {}) {
    http::Request request;
    request.method = method;
    request.path = path(tail);
    request.headers = {{"Accept-Encoding", "gzip, deflate, br"}, {"Content-Type", "application/json"}};
    request.body = body;
    return application->handle(request);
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
  // An event saved through its route, as the form saves it: a new event of
  // the person (POST), the date of its last event changed (PUT), or its
  // last event deleted (DELETE). The status.
  enum class EventWrite { ADD, CHANGE, REMOVE };
  int write_event(EventWrite kind, const std::string& person) {
    const std::string year = std::to_string(1850 + (++writes % 100));
    const std::string body = R"({"kind":"residence","date":{"year":)" + year + R"(},"place":"Nantes"})";
    if (kind == EventWrite::ADD) return handle("POST", "/persons/" + person + "/events", body);
    const auto events = repository().list_events(person);
    if (events.empty()) return 404;
    const std::string& identifier = events.back().identifier();
    if (kind == EventWrite::CHANGE) return handle("PUT", "/events/" + identifier, body);
    return handle("DELETE", "/events/" + identifier);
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
        for (std::size_t i = 250; i < tree.persons.size(); i += 500)
          s.pages.push_back(tree.persons[i].identifier);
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
  s.application->include_router(api::events::router(s.state));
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

// The dashboard's figures counted from nothing, as after a change that is
// not known row by row (an outside commit), with the persons, graph and
// events ready; the figures are freed untimed, as the cache hands them to
// its releasing thread.
void BM_DashboardFiguresFromNothing(benchmark::State& state) {
  Served& s = served();
  const auto persons = s.repository().shared_persons();
  const auto graph = s.repository().shared_graph();
  const auto events = s.repository().shared_events_by_person();
  for (auto _ : state) {
    auto figures = std::make_unique<corvanthel::domain::overview::KeptOverview>(
        corvanthel::domain::overview::count_overview(*persons, *graph, *events));
    benchmark::DoNotOptimize(figures->figures().place_count);
    state.PauseTiming();
    figures.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DashboardFiguresFromNothing)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------
// Event writes

const char* event_write_name(Served::EventWrite kind) {
  switch (kind) {
    case Served::EventWrite::ADD:
      return "POST";
    case Served::EventWrite::CHANGE:
      return "PUT";
    case Served::EventWrite::REMOVE:
      return "DELETE";
  }
  return "";
}

// The write that follows a timed one keeps the tree as it was: an added
// event is deleted, a deleted one added again (untimed).
void restore_after(Served& s, Served::EventWrite kind, const std::string& person) {
  if (kind == Served::EventWrite::ADD) s.write_event(Served::EventWrite::REMOVE, person);
  if (kind == Served::EventWrite::REMOVE) s.write_event(Served::EventWrite::ADD, person);
}

// The write itself, through its route: Arg 0 POST, 1 PUT, 2 DELETE.
void BM_EventWrite(benchmark::State& state) {
  Served& s = served();
  const auto kind = static_cast<Served::EventWrite>(state.range(0));
  state.SetLabel(event_write_name(kind));
  s.write_event(Served::EventWrite::ADD, s.sample[1]);
  for (auto _ : state) {
    state.PauseTiming();
    s.warm();
    state.ResumeTiming();
    const int status = s.write_event(kind, s.sample[1]);
    if (status != 201 && status != 200 && status != 204) state.SkipWithError("the event write failed");
    state.PauseTiming();
    restore_after(s, kind, s.sample[1]);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EventWrite)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first answer of a route after an event write of another person.
void first_after_event(benchmark::State& state, const std::string& route) {
  Served& s = served();
  const auto kind = static_cast<Served::EventWrite>(state.range(0));
  state.SetLabel(event_write_name(kind));
  s.write_event(Served::EventWrite::ADD, s.sample[1]);
  for (auto _ : state) {
    state.PauseTiming();
    s.warm();
    s.write_event(kind, s.sample[1]);
    state.ResumeTiming();
    if (s.handle("GET", route) != 200) state.SkipWithError("the route did not answer 200");
    state.PauseTiming();
    restore_after(s, kind, s.sample[1]);
    state.ResumeTiming();
  }
}
void BM_FirstPersonPageAfterEventWrite(benchmark::State& state) {
  first_after_event(state, "/persons/" + served().sample[2]);
}
BENCHMARK(BM_FirstPersonPageAfterEventWrite)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
void BM_FirstAnomalyReportAfterEventWrite(benchmark::State& state) { first_after_event(state, "/anomalies"); }
BENCHMARK(BM_FirstAnomalyReportAfterEventWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstMapAfterEventWrite(benchmark::State& state) { first_after_event(state, "/map"); }
BENCHMARK(BM_FirstMapAfterEventWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstDashboardAfterEventWrite(benchmark::State& state) { first_after_event(state, "/overview"); }
BENCHMARK(BM_FirstDashboardAfterEventWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstCompletenessAfterEventWrite(benchmark::State& state) {
  first_after_event(state, "/completeness");
}
BENCHMARK(BM_FirstCompletenessAfterEventWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_FirstGraphAfterEventWrite(benchmark::State& state) { first_after_event(state, "/graph"); }
BENCHMARK(BM_FirstGraphAfterEventWrite)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
// "Save an event, open another person's page", one client, 20 times.
void BM_SaveEventThenOpenAnotherPage(benchmark::State& state) {
  Served& s = served();
  s.warm();
  std::vector<double> pages;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      state.PauseTiming();
      s.write_event(i % 2 == 0 ? Served::EventWrite::ADD : Served::EventWrite::CHANGE, s.sample[1]);
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      if (s.handle("GET", "/persons/" + s.pages[static_cast<std::size_t>(i) * 7 % s.pages.size()]) != 200) {
        state.SkipWithError("the page did not answer 200");
      }
      pages.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(pages.begin(), pages.end());
  state.counters["page_p50_ms"] = pages[pages.size() / 2];
  state.counters["page_max_ms"] = pages.back();
  for (int i = 0; i < 10; ++i) s.write_event(Served::EventWrite::REMOVE, s.sample[1]);
}
BENCHMARK(BM_SaveEventThenOpenAnotherPage)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------------------
// Readers beside a stream of event saves, over loopback HTTP

// Beyond this resident size the run stops early (reported): the machine is
// shared.
constexpr double MOST_RESIDENT_MEGABYTES = 2'500;

// READERS clients ask random person pages for SECONDS seconds; with Arg 1,
// one more client saves an event (a new one, then its date changed, in
// turn) every 250 ms meanwhile. Pages per second, their times, the saves'
// times, and the peak resident memory of the process since it started (run
// it alone for that figure).
void BM_PersonPagesBesideEventSaves(benchmark::State& state) {
  constexpr std::size_t READERS = 8;
  constexpr double SECONDS = 10;
  Served& s = served();
  const bool saving = state.range(0) != 0;
  http::Server server(*s.application);
  server.start();
  const httplib::Headers gzip{{"Accept-Encoding", "gzip, deflate, br"}};
  std::vector<std::vector<double>> milliseconds(READERS);
  std::vector<double> saves;
  std::atomic<int> failures{0};
  double seconds = 0;
  double peak_anonymous = 0;
  double peak_file = 0;
  s.warm();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < READERS; ++c) {
      threads.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_keep_alive(true);
        client.set_read_timeout(600);
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        while (!stop) {
          const std::string target = s.path("/persons/" + s.pages[random() % s.pages.size()]);
          const auto begin = std::chrono::steady_clock::now();
          auto answer = client.Get(target, gzip);
          if (!answer || answer->status != 200) ++failures;
          milliseconds[c].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        }
      });
    }
    if (saving) {
      threads.emplace_back([&] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_keep_alive(true);
        client.set_read_timeout(600);
        std::mt19937 random(99);
        std::string last;
        for (int i = 0; !stop; ++i) {
          const auto begin = std::chrono::steady_clock::now();
          const std::string body = R"({"kind":"residence","date":{"year":)" + std::to_string(1800 + i % 200) +
                                   R"(},"place":"Nantes"})";
          if (i % 2 == 0 || last.empty()) {
            const std::string person = s.pages[random() % s.pages.size()];
            auto answer =
                client.Post(s.path("/persons/" + person + "/events"), gzip, body, "application/json");
            if (!answer || answer->status != 201) {
              ++failures;
            } else {
              const auto at = answer->body.find(R"("identifier":")");
              last = at == std::string::npos ? std::string() : answer->body.substr(at + 14, 32);
            }
          } else {
            auto answer = client.Put(s.path("/events/" + last), gzip, body, "application/json");
            if (!answer || answer->status != 200) ++failures;
          }
          saves.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
          std::this_thread::sleep_until(begin + std::chrono::milliseconds(250));
        }
      });
    }
    const auto end = start + std::chrono::duration<double>(SECONDS);
    while (std::chrono::steady_clock::now() < end) {
      // The resident memory of the heap and of mapped files (the database
      // mapped by the read connections), apart, at their highest seen.
      peak_anonymous = std::max(peak_anonymous, bench::status_megabytes("RssAnon:"));
      peak_file = std::max(peak_file, bench::status_megabytes("RssFile:"));
      if (bench::status_megabytes("VmRSS:") > MOST_RESIDENT_MEGABYTES) {
        state.counters["stopped_early"] = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  server.stop();
  if (failures > 0) state.SkipWithError("a request failed");
  std::vector<double> all;
  for (const auto& own : milliseconds) all.insert(all.end(), own.begin(), own.end());
  std::sort(all.begin(), all.end());
  state.counters["pages_per_s"] = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
    state.counters["max_ms"] = all.back();
  }
  if (!saves.empty()) {
    std::sort(saves.begin(), saves.end());
    state.counters["saves"] = static_cast<double>(saves.size());
    state.counters["save_max_ms"] = saves.back();
  }
  state.counters["peak_rss_mb"] = bench::status_megabytes("VmHWM:");
  state.counters["anon_mb"] = peak_anonymous;
  state.counters["file_mb"] = peak_file;
}
BENCHMARK(BM_PersonPagesBesideEventSaves)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
