// Person pages beside the outside assistant's commits, and the completeness
// report asked again, on generated profiles (seed 1) in real profile
// databases in the temporary directory (corvanthel-bench-outside-<n>, kept
// for later runs of the same size), every route served in process.
//
// Goals: 32 clients reading person pages on 5 000 persons while the
// assistant commits 20 times a second (a person of its own renamed, from
// its own connection): page median under 100 ms; the resident size at rest
// after such runs (with a new person and link, an event and a rename in
// turn) within 2x the size after reads only, not growing from one run to
// the next; the completeness report
// asked again with the database unchanged under 5 ms (2 x 10^5 persons, or
// CORVANTHEL_BENCH_PERSONS).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_profile.hpp"
#include "bench/process_memory.hpp"
#include "corvanthel/api/completeness.hpp"
#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/api/borrowed_state.hpp"

namespace api = corvanthel::api;
namespace bench = corvanthel::bench;
namespace http = corvanthel::http;
namespace database = corvanthel::storage::database;

namespace {

struct Served {
  explicit Served(std::size_t persons, const std::string& name = "corvanthel-bench-outside") {
    bench::GeneratedProfile opened =
        bench::open_generated_profile(name, persons, [&](const bench::SyntheticTree& tree) {
          for (std::size_t i = 0; i < tree.persons.size(); i += std::max<std::size_t>(1, tree.persons.size() / 500)) {
            sample.push_back(tree.persons[i].identifier);
          }
        });
    profiles = std::move(opened.profiles);
    profile = opened.profile;
    directory = opened.directory;
    state = corvanthel::testing::borrowed_state(profiles.get(), &geocoder);
    application = std::make_unique<http::Application>();
    application->include_router(api::completeness::router(state));
    application->include_router(api::persons::router(state));
  }
  std::unique_ptr<corvanthel::storage::profiles::ProfileManager> profiles;
  std::string profile;
  std::filesystem::path directory;
  std::vector<std::string> sample;  // persons spread over the tree
  bench::NoGeocoder geocoder;
  api::dependencies::ApplicationState state;
  std::unique_ptr<http::Application> application;

  std::filesystem::path database_path() const {
    return directory / corvanthel::storage::profiles::PROFILES_DIRECTORY_NAME / profile / "corvanthel.sqlite3";
  }
  int get(const std::string& tail) const {
    http::Request request;
    request.method = "GET";
    request.path = "/api/profiles/" + profile + tail;
    request.headers = {{"Accept-Encoding", "gzip, deflate, br"}};
    return application->handle(request).status();
  }
};

Served& served(std::size_t persons) {
  static std::vector<std::unique_ptr<Served>> instances;
  for (auto& one : instances) {
    if (one->sample.size() > 0 && one->profiles->repository(one->profile)->count_persons() ==
                                      static_cast<std::int64_t>(persons)) {
      return *one;
    }
  }
  instances.push_back(std::make_unique<Served>(persons));
  return *instances.back();
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

// 32 clients reading person pages for SECONDS while the assistant commits
// state.range(0) times a second: the percentiles of one page's time, the
// pages per second and the commits made.
void BM_PersonPagesBesideOutsideCommits(benchmark::State& state) {
  constexpr std::size_t CLIENTS = 32;
  constexpr double SECONDS = 6;
  Served& s = served(5'000);
  const auto commits_per_second = static_cast<int>(state.range(0));
  if (s.get("/persons/" + s.sample.front()) != 200) state.SkipWithError("the first page failed");
  std::vector<std::vector<double>> times(CLIENTS);
  std::atomic<int> failures{0};
  int commits = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread assistant([&] {
      if (commits_per_second == 0) return;
      auto connection = database::open_database(s.database_path());
      std::mt19937 random(7);
      const auto period = std::chrono::microseconds(1'000'000 / commits_per_second);
      auto next = std::chrono::steady_clock::now();
      while (!done) {
        auto statement = connection.prepare("UPDATE persons SET first_name = ?, provenance = 'ai' WHERE identifier = ?");
        statement.bind(1, std::string(commits % 2 == 0 ? "Albertine" : "Albert"));
        statement.bind(2, s.sample[random() % s.sample.size()]);
        statement.run();
        ++commits;
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        while (milliseconds_since(start) < SECONDS * 1'000) {
          const auto page = std::chrono::steady_clock::now();
          if (s.get("/persons/" + s.sample[random() % s.sample.size()]) != 200) ++failures;
          times[c].push_back(milliseconds_since(page));
        }
      });
    }
    for (std::thread& client : clients) client.join();
    done = true;
    assistant.join();
  }
  if (failures > 0) state.SkipWithError("a page failed");
  std::vector<double> all;
  for (const auto& own : times) all.insert(all.end(), own.begin(), own.end());
  state.counters["pages_per_s"] = static_cast<double>(all.size()) / SECONDS;
  state.counters["commits"] = commits;
  state.counters["p50_ms"] = percentile(all, 0.5);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["max_ms"] = percentile(all, 1.0);
}
BENCHMARK(BM_PersonPagesBesideOutsideCommits)
    ->Arg(0)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The assistant's commits of the resting-size runs, in turn: a new person
// with a link to a parent, an event, a rename.
class AssistantCommits {
 public:
  AssistantCommits(const std::filesystem::path& database, const std::vector<std::string>& sample)
      : connection_(database::open_database(database)), sample_(sample) {}

  void commit_next() {
    const std::string& person = sample_[random_() % sample_.size()];
    const std::string number = std::to_string(++made_);
    const std::string identifier = "a55157a" + std::string(25 - number.size(), '0') + number;
    switch (made_ % 3) {
      case 0: {
        connection_.execute_script("BEGIN IMMEDIATE");
        auto add = connection_.prepare(
            "INSERT INTO persons (identifier, first_name, last_name, provenance) VALUES (?, 'Aimée', 'Nouvelle', 'ai')");
        add.bind(1, identifier);
        add.run();
        auto link = connection_.prepare("INSERT INTO parent_links (parent_identifier, child_identifier) VALUES (?, ?)");
        link.bind(1, person);
        link.bind(2, identifier);
        link.run();
        connection_.execute_script("COMMIT");
        break;
      }
      case 1: {
        auto event = connection_.prepare(
            "INSERT INTO events (identifier, person_identifier, kind, date_year, date_place) "
            "VALUES (?, ?, 'residence', ?, 'Nantes')");
        event.bind(1, identifier);
        event.bind(2, person);
        event.bind(3, static_cast<std::int64_t>(1800 + made_ % 200));
        event.run();
        break;
      }
      default: {
        auto rename = connection_.prepare("UPDATE persons SET first_name = ?, provenance = 'ai' WHERE identifier = ?");
        rename.bind(1, std::string(made_ % 2 == 0 ? "Albertine" : "Albert"));
        rename.bind(2, person);
        rename.run();
      }
    }
  }

 private:
  corvanthel::storage::sqlite::Connection connection_;
  const std::vector<std::string>& sample_;
  std::mt19937 random_{11};
  std::int64_t made_ = 0;
};

// The resident size at rest (the process's VmRSS after RESTING seconds of
// nothing) after 32 clients read person pages of 5 000 persons for RUNNING
// seconds, first alone, then in RUNS runs beside the assistant committing
// 20 times a second; and the peak resident size of the process. Goals: each
// resting size after a run within 2x the one after reads only, no growth
// from one run to the next. Run it alone (--benchmark_filter) for the peak.
void BM_RestingSizeBesideOutsideCommits(benchmark::State& state) {
  constexpr std::size_t CLIENTS = 32;
  constexpr int RUNS = 4;
  constexpr auto RUNNING = std::chrono::seconds(20);
  constexpr auto RESTING = std::chrono::seconds(15);
  constexpr int COMMITS_PER_SECOND = 20;
  // A profile of its own, made anew: the assistant's persons stay in it.
  const std::string name = "corvanthel-bench-resting";
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / (name + "-5000"));
  Served s(5'000, name);
  AssistantCommits commits(s.database_path(), s.sample);
  auto run = [&](bool committing) {
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread assistant([&] {
      if (!committing) return;
      const auto period = std::chrono::microseconds(1'000'000 / COMMITS_PER_SECOND);
      auto next = std::chrono::steady_clock::now();
      while (!done) {
        commits.commit_next();
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
    const auto end = std::chrono::steady_clock::now() + RUNNING;
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        while (std::chrono::steady_clock::now() < end) {
          if (s.get("/persons/" + s.sample[random() % s.sample.size()]) != 200) ++failures;
        }
      });
    }
    for (std::thread& client : clients) client.join();
    done = true;
    assistant.join();
    std::this_thread::sleep_for(RESTING);
    return failures.load();
  };
  int failures = 0;
  for (auto _ : state) {
    failures += run(false);
    const double reads_only = bench::status_megabytes("VmRSS:");
    state.counters["reads_only_mb"] = reads_only;
    double worst = 0;
    for (int r = 1; r <= RUNS; ++r) {
      failures += run(true);
      const double resting = bench::status_megabytes("VmRSS:");
      state.counters["rest" + std::to_string(r) + "_mb"] = resting;
      worst = std::max(worst, resting);
    }
    state.counters["worst_rest_ratio"] = worst / reads_only;
  }
  if (failures > 0) state.SkipWithError("a page failed");
  state.counters["peak_rss_mb"] = bench::status_megabytes("VmHWM:");
}
BENCHMARK(BM_RestingSizeBesideOutsideCommits)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The completeness report of a database that did not change, asked again
// (the first answer made before the timing).
void BM_CompletenessAskedAgain(benchmark::State& state) {
  Served& s = served(bench::profile_person_count());
  if (s.get("/completeness") != 200) state.SkipWithError("the report failed");
  for (auto _ : state) {
    if (s.get("/completeness") != 200) state.SkipWithError("the report failed");
  }
}
BENCHMARK(BM_CompletenessAskedAgain)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
