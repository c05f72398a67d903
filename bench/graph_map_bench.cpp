// Speed of the graph, map and dashboard routes over real loopback HTTP, on a
// generated profile of 2×10^5 persons: the first answer after a write (every
// cached value dropped: persons, graph, rows, birth years, journeys, labels,
// the answer's bytes and their gzip form) and the answers while nothing
// changes; the tree view around a person of the collapsed pedigree.
//
// The profile is built once per run in a temporary data directory (or found
// there from an earlier run of the same size). Requests ask for gzip, as the
// browser does.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bench/generated_profile.hpp"
#include "corvanthel/api/cached_answer.hpp"
#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/family_map.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/api/overview.hpp"
#include "corvanthel/domain/overview.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/http/gzip.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/api/borrowed_state.hpp"

namespace api = corvanthel::api;
namespace bench = corvanthel::bench;
namespace http = corvanthel::http;
namespace repo = corvanthel::storage::repository;

namespace {

// CORVANTHEL_BENCH_PERSONS sets another size, for profiling.
const std::size_t PERSONS = bench::profile_person_count();

// What all the benchmarks of a run share, from the stored profile up to the HTTP client. Members
// are destroyed in reverse order, so the client and the server go before the application, and the
// state goes before the geocoder and the profiles whose addresses it was made from. Keep that
// order when adding a member.
struct Served {
  std::unique_ptr<corvanthel::storage::profiles::ProfileManager> profiles;
  std::string profile;
  std::string focus;  // a person at the bottom of the collapsed pedigree
  bench::NoGeocoder geocoder;
  api::dependencies::ApplicationState state;
  std::unique_ptr<http::Application> application;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<httplib::Client> client;
  std::filesystem::path directory;
  std::optional<corvanthel::storage::sqlite::Connection> outside;  // another connection on the profile

  // The reference carries no ownership, so it is good only while the repository is kept open
  // elsewhere.
  repo::FamilyRepository& repository() { return *profiles->repository(profile); }
  // An empty tail gives the base path of the profile, which the benchmarks of single parts hand to
  // the response builders.
  std::string path(const std::string& tail) const { return "/api/profiles/" + profile + tail; }
};

// Built on the first call and returned as it is afterwards. The benchmarks call this before their
// timed loop, so opening or importing the profile and starting the server do not count in any
// result.
Served& served() {
  static std::unique_ptr<Served> instance;
  if (instance) return *instance;
  instance = std::make_unique<Served>();
  Served& s = *instance;
  // The callback runs inside this call, while the tree still exists, and copies one identifier out
  // of it; the tree is gone on return. pedigree_bottom must not be empty, since front() is taken
  // unchecked.
  bench::GeneratedProfile opened = bench::open_generated_profile(
      "corvanthel-bench-graph-map", PERSONS, [&](const bench::SyntheticTree& tree) { s.focus = tree.pedigree_bottom.front(); });
  // Moving the unique_ptr leaves the manager at the same address, so the raw pointer given to the
  // state below stays valid.
  s.profiles = std::move(opened.profiles);
  s.profile = opened.profile;
  s.directory = opened.directory;
  s.state = corvanthel::testing::borrowed_state(s.profiles.get(), &s.geocoder);
  s.application = std::make_unique<http::Application>();
  s.application->include_router(api::graph::router(s.state));
  s.application->include_router(api::family_map::router(s.state));
  s.application->include_router(api::overview::router(s.state));
  s.server = std::make_unique<http::Server>(*s.application);
  // The port is known only once bind returns, and the client below needs it.
  const int port = s.server->bind();
  s.server->start();
  s.client = std::make_unique<httplib::Client>("127.0.0.1", port);
  // Bodies stay as they were sent: body_MB then shows the transferred size, and the client's
  // unpacking is not part of the measured time.
  s.client->set_decompress(false);
  // 120 seconds and 0 microseconds, as a first answer has to rebuild every cached value of a large
  // profile before it can be sent.
  s.client->set_read_timeout(120, 0);
  return s;
}

// A commit of another connection, which changes nothing: the repository
// cannot see what it changed, so every cached value is made again (its own
// writes would be followed by the values that they cannot reach).
void drop_cache(Served& s) {
  // The second connection is opened on the first drop and kept for later ones. The callers stop
  // the clock around this function, so neither the opening nor the write is timed.
  if (!s.outside) {
    s.outside.emplace(corvanthel::storage::database::open_database(
        s.directory / corvanthel::storage::profiles::PROFILES_DIRECTORY_NAME / s.profile / "corvanthel.sqlite3"));
  }
  // One row, the one with the lowest rowid, gets its own first name again, which is a write
  // although the data stays the same. In an empty table min(rowid) is NULL and no row is written.
  s.outside->execute_script("UPDATE persons SET first_name = first_name WHERE rowid = (SELECT min(rowid) FROM persons)");
}

// Sends one request and checks it. A failure is reported on the benchmark's state, so callers need
// not look at a result. The counter is set anew by each request, and the last answer's size is the
// one shown.
void get(benchmark::State& state, Served& s, const std::string& tail, bool gzip = true) {
  httplib::Headers headers;
  if (gzip) headers.emplace("Accept-Encoding", "gzip, deflate, br");
  const httplib::Result result = s.client->Get(s.path(tail), headers);
  // An empty result means that no answer came at all, for instance after a timeout, and must be
  // tested before the status is read.
  if (!result || result->status != 200) {
    state.SkipWithError("the route did not answer 200");
    return;
  }
  // In millions of bytes, not in units of 2^20: a body of 2,500,000 bytes shows as 2.5.
  state.counters["body_MB"] = static_cast<double>(result->body.size()) / 1e6;
}

// Each iteration empties the cache with the clock stopped and then times one request, so every
// iteration pays for the full rebuild and none profits from the one before.
void first_answer(benchmark::State& state, const std::string& tail) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(s);
    state.ResumeTiming();
    get(state, s, tail);
  }
}

// The untimed request uses the same tail and gzip choice as the timed ones, so the form of the
// answer that is measured has already been made when the loop starts.
void cached_answer(benchmark::State& state, const std::string& tail, bool gzip = true) {
  Served& s = served();
  get(state, s, tail, gzip);  // made before timing
  for (auto _ : state) get(state, s, tail, gzip);
}

void BM_GraphFirstAnswer(benchmark::State& state) { first_answer(state, "/graph"); }
BENCHMARK(BM_GraphFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GraphCached(benchmark::State& state) { cached_answer(state, "/graph"); }
BENCHMARK(BM_GraphCached)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_GraphCachedWithoutGzip(benchmark::State& state) { cached_answer(state, "/graph", false); }
BENCHMARK(BM_GraphCachedWithoutGzip)->Unit(benchmark::kMillisecond)->Iterations(10);

// The server's own part of a cached answer: the whole chain in process, no
// socket (the copy of the kept gzip bytes into the answer included).
void cached_in_process(benchmark::State& state, const std::string& tail) {
  // Comparing the result with the cached benchmark of the same route over HTTP shows what the
  // socket, the server and the client add.
  Served& s = served();
  http::Request request;
  request.method = "GET";
  request.path = s.path(tail);
  // The same header as in get, so both ways of measuring ask for the same gzip form.
  request.headers = {{"Accept-Encoding", "gzip, deflate, br"}};
  // The result is dropped: this call only fills the cache before the clock runs.
  s.application->handle(request);
  for (auto _ : state) {
    http::Response response = s.application->handle(request);
    if (response.status() != 200) state.SkipWithError("the route did not answer 200");
    state.counters["body_MB"] = static_cast<double>(response.body().size()) / 1e6;
  }
}
void BM_GraphCachedInProcess(benchmark::State& state) { cached_in_process(state, "/graph"); }
BENCHMARK(BM_GraphCachedInProcess)->Unit(benchmark::kMillisecond)->Iterations(20);
void BM_MapCachedInProcess(benchmark::State& state) { cached_in_process(state, "/map"); }
BENCHMARK(BM_MapCachedInProcess)->Unit(benchmark::kMillisecond)->Iterations(20);
void BM_OverviewCachedInProcess(benchmark::State& state) { cached_in_process(state, "/overview"); }
BENCHMARK(BM_OverviewCachedInProcess)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_MapFirstAnswer(benchmark::State& state) { first_answer(state, "/map"); }
BENCHMARK(BM_MapFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MapCached(benchmark::State& state) { cached_answer(state, "/map"); }
BENCHMARK(BM_MapCached)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OverviewFirstAnswer(benchmark::State& state) { first_answer(state, "/overview"); }
BENCHMARK(BM_OverviewFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OverviewCached(benchmark::State& state) { cached_answer(state, "/overview"); }
BENCHMARK(BM_OverviewCached)->Unit(benchmark::kMillisecond)->Iterations(50);

// The tree view with the cached graph and birth years ready.
void BM_TreeView(benchmark::State& state) {
  Served& s = served();
  // The first argument is the number of ancestor generations asked for and the second that of
  // descendants: Args({2, 1}) gives "?ancestors=2&descendants=1".
  const std::string tail = "/graph/tree/" + s.focus + "?ancestors=" + std::to_string(state.range(0)) +
                           "&descendants=" + std::to_string(state.range(1));
  get(state, s, "/graph");
  // The request for the whole graph also set body_MB; these requests overwrite it, so the counter
  // shows the tree view's size.
  for (auto _ : state) get(state, s, tail);
}
BENCHMARK(BM_TreeView)->Args({2, 1})->Args({8, 6})->Unit(benchmark::kMillisecond)->Iterations(20);

// The parts of a first graph answer, each after a write.
void BM_PartPersonsAndGraph(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(s);
    state.ResumeTiming();
    // Both getters run right after the drop, so the time covers making the persons and then the
    // graph from stored data.
    benchmark::DoNotOptimize(s.repository().shared_persons().get());
    benchmark::DoNotOptimize(s.repository().shared_graph().get());
  }
}
BENCHMARK(BM_PartPersonsAndGraph)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PartGenerationsAndYears(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(s);
    // Called for their effect on the cache alone. Without these two calls the timed part would
    // also include reading the persons and building the graph.
    s.repository().shared_persons();
    s.repository().shared_graph();
    state.ResumeTiming();
    benchmark::DoNotOptimize(api::graph::whole_graph_generations(s.repository()).get());
    benchmark::DoNotOptimize(api::graph::whole_graph_years(s.repository()).get());
  }
}
BENCHMARK(BM_PartGenerationsAndYears)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PartBuildGraphResponse(benchmark::State& state) {
  Served& s = served();
  // Makes the birth years ahead of the loop. Nothing is written during the loop, so the iterations
  // work from the same cached values and measure the building of the response.
  api::graph::whole_graph_years(s.repository());
  for (auto _ : state) {
    auto response = api::graph::detail::build_graph_response(s.repository(), s.path(""));
    benchmark::DoNotOptimize(response.persons.data());
  }
}
BENCHMARK(BM_PartBuildGraphResponse)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PartGraphJson(benchmark::State& state) {
  Served& s = served();
  api::graph::whole_graph_years(s.repository());
  // The returned string lives until the end of the full expression, so data() still points to
  // valid memory when DoNotOptimize takes it.
  for (auto _ : state) benchmark::DoNotOptimize(api::graph::detail::graph_response_json(s.repository(), s.path("")).data());
}
BENCHMARK(BM_PartGraphJson)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PartGzipGraphJson(benchmark::State& state) {
  Served& s = served();
  // The text is made once, outside the loop, which leaves only the compression to be timed.
  const std::string json = api::graph::detail::graph_response_json(s.repository(), s.path(""));
  for (auto _ : state) benchmark::DoNotOptimize(http::gzip_compress(json)->data());
}
BENCHMARK(BM_PartGzipGraphJson)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PartGzipGraphJsonInBlocks(benchmark::State& state) {
  Served& s = served();
  const std::string json = api::graph::detail::graph_response_json(s.repository(), s.path(""));
  for (auto _ : state) {
    // The second argument is 2^20, that is 1,048,576. The third takes the values 1, 3 and 6 in
    // turn, and gzip_MB gives the size reached with each, to be weighed against its time.
    auto packed = api::cached_answer::detail::gzip_in_parts(json, std::size_t{1} << 20, static_cast<int>(state.range(0)));
    state.counters["gzip_MB"] = static_cast<double>(packed->size()) / 1e6;
  }
}
BENCHMARK(BM_PartGzipGraphJsonInBlocks)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PartEdgesWithin(benchmark::State& state) {
  Served& s = served();
  const auto persons = s.repository().shared_persons();
  const auto graph = s.repository().shared_graph();
  // The views point into the strings of the persons, so the handle `persons` above must stay alive
  // for the whole loop.
  std::vector<std::string_view> identifiers;
  for (const auto& person : *persons) identifiers.push_back(person.identifier);
  for (auto _ : state) {
    // Every person is passed in, which makes this the largest selection the profile can ask for.
    auto edges = api::graph::detail::edges_within(*graph, identifiers);
    state.counters["links"] = static_cast<double>(edges.parent_links.size());
    state.counters["unions"] = static_cast<double>(edges.unions.size());
  }
}
BENCHMARK(BM_PartEdgesWithin)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PartPersonSummaries(benchmark::State& state) {
  Served& s = served();
  const auto persons = s.repository().shared_persons();
  const std::string base = s.path("");
  for (auto _ : state) {
    // Adding up the identifier lengths gives each summary a visible use; otherwise the compiler
    // could drop the work that is to be measured.
    std::size_t size = 0;
    for (const auto& person : *persons) size += corvanthel::api::schemas::PersonSummary::from_domain(person, base).identifier.size();
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_PartPersonSummaries)->Unit(benchmark::kMillisecond)->Iterations(3);

// The parts of a first map answer, with the persons, graph and birth years
// ready.
void map_part(benchmark::State& state, const std::function<void(Served&)>& part) {
  Served& s = served();
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(s);
    // Has to follow the drop, which would discard the years again, and to precede the restart of
    // the clock, so that `part` is charged only for what it makes itself.
    api::graph::whole_graph_years(s.repository());
    state.ResumeTiming();
    part(s);
  }
}
void BM_PartEventsByPerson(benchmark::State& state) {
  map_part(state, [](Served& s) { benchmark::DoNotOptimize(s.repository().events_by_person().size()); });
}
BENCHMARK(BM_PartEventsByPerson)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_PartJourneys(benchmark::State& state) {
  map_part(state, [](Served& s) { benchmark::DoNotOptimize(api::family_map::detail::journeys(s.repository()).get()); });
}
BENCHMARK(BM_PartJourneys)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_PartPlaceLabels(benchmark::State& state) {
  map_part(state, [](Served& s) { benchmark::DoNotOptimize(api::family_map::detail::labels(s.repository()).get()); });
}
BENCHMARK(BM_PartPlaceLabels)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_PartMapJson(benchmark::State& state) {
  Served& s = served();
  // Both results are dropped here and kept by the cache, so the loop measures writing the map's
  // JSON and not the making of journeys and labels.
  api::family_map::detail::journeys(s.repository());
  api::family_map::detail::labels(s.repository());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        api::family_map::detail::map_response_json(s.repository(), s.path("")).data());
  }
}
BENCHMARK(BM_PartMapJson)->Unit(benchmark::kMillisecond)->Iterations(3);

// The figures of the dashboard, with the persons, graph and events ready.
void BM_PartComputeOverview(benchmark::State& state) {
  Served& s = served();
  // The three handles are taken before the loop, which then works on them alone and does not go
  // back to the repository.
  const auto persons = s.repository().shared_persons();
  const auto graph = s.repository().shared_graph();
  const auto events = api::family_map::detail::events(s.repository());
  for (auto _ : state) {
    auto figures = corvanthel::domain::overview::compute_overview(*persons, *graph, *events);
    benchmark::DoNotOptimize(figures.place_count);
  }
}
BENCHMARK(BM_PartComputeOverview)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PartRecentlyUpdated(benchmark::State& state) {
  Served& s = served();
  // No write comes between the iterations, so the second and third ask a repository that has not
  // changed since the first.
  for (auto _ : state) benchmark::DoNotOptimize(s.repository().recently_updated(6).size());
}
BENCHMARK(BM_PartRecentlyUpdated)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Supplies main, which runs the benchmarks registered above and accepts the library's flags, such
// as --benchmark_filter. The profile is opened only when the first selected benchmark calls
// served.
BENCHMARK_MAIN();
