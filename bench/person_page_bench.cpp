// Speed of the person page, the kinship answer and the attachment of a parent
// on a generated profile of 2 x 10^5 persons (seed 1), imported into a real
// profile database in the temporary directory (corvanthel-bench-person-page,
// kept for later runs of the same size; CORVANTHEL_BENCH_PERSONS=n sets
// another size); the person page also built by several threads at once and
// served to several clients over loopback HTTP.
//
// Goals: the person page under 20 ms at the 99th percentile with the caches
// warm, and 16 threads building pages at once at least 4 times the pages per
// second of one thread; the kinship answer between two persons of the collapsed pedigree
// under 20 ms; add_parent_link under 5 ms. The percentiles are over one call
// per person (or pair, or link) of a fixed sample, reported as counters
// (milliseconds); the link also gives the time its thread ran, without the
// wait for the disk at the commit.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/api/anomalies.hpp"
#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/family.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"

namespace repo = corvanthel::storage::repository;
namespace database = corvanthel::storage::database;
namespace bench = corvanthel::bench;
namespace models = corvanthel::domain::models;
namespace persons = corvanthel::api::persons;
namespace family = corvanthel::api::family;
namespace http = corvanthel::http;

namespace {

const std::size_t PERSONS = [] {
  const char* text = std::getenv("CORVANTHEL_BENCH_PERSONS");
  return text != nullptr ? static_cast<std::size_t>(std::stoull(text)) : std::size_t{200'000};
}();
const std::string BASE_URL = "/api/profiles/0123456789abcdef0123456789abcdef";

struct Profile {
  std::unique_ptr<repo::FamilyRepository> repository;
  bench::SyntheticTree tree;
};

Profile& profile() {
  static Profile loaded = [] {
    Profile result;
    result.tree = bench::generate_tree({.person_count = PERSONS});
    const auto path = std::filesystem::temp_directory_path() / "corvanthel-bench-person-page" / "corvanthel.sqlite3";
    if (std::filesystem::exists(path)) {
      result.repository = std::make_unique<repo::FamilyRepository>(database::open_database(path));
      if (static_cast<std::size_t>(result.repository->count_persons()) == PERSONS) return result;
      result.repository.reset();
      std::filesystem::remove_all(path.parent_path());
    }
    result.repository = std::make_unique<repo::FamilyRepository>(database::open_database(path));
    repo::ImportRecords records;
    records.persons = result.tree.persons;
    records.parent_links = result.tree.parent_links;
    records.unions = result.tree.unions;
    records.events = result.tree.events;
    result.repository->import_records(records);
    return result;
  }();
  return loaded;
}

// The graph, the anomaly search and its index by person, computed once.
void warm(Profile& loaded) {
  persons::build_person_detail(*loaded.repository, loaded.tree.persons.front().identifier, BASE_URL);
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto position = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[position];
}

void report(benchmark::State& state, const std::vector<double>& milliseconds) {
  state.counters["p50_ms"] = percentile(milliseconds, 0.50);
  state.counters["p99_ms"] = percentile(milliseconds, 0.99);
  state.counters["max_ms"] = percentile(milliseconds, 1.0);
}

// The pages of several threads together: their rate and their times.
void report_threads(benchmark::State& state, const std::vector<std::vector<double>>& milliseconds, double seconds) {
  std::vector<double> all;
  for (const auto& own : milliseconds) all.insert(all.end(), own.begin(), own.end());
  state.counters["pages_per_s"] = static_cast<double>(all.size()) / seconds;
  report(state, all);
}

double thread_cpu_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class Call>
double timed(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Every 100th person of the tree, the persons of the pedigree's last
// generation (many cousins, many siblings) and the long chain.
std::vector<std::string> sample(const bench::SyntheticTree& tree) {
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < tree.persons.size(); i += 100) chosen.push_back(tree.persons[i].identifier);
  chosen.insert(chosen.end(), tree.pedigree_bottom.begin(), tree.pedigree_bottom.end());
  chosen.insert(chosen.end(), tree.chain.begin(), tree.chain.end());
  return chosen;
}

void BM_PersonPage(benchmark::State& state) {
  Profile& loaded = profile();
  warm(loaded);
  const std::vector<std::string> chosen = sample(loaded.tree);
  std::vector<double> milliseconds;
  for (auto _ : state) {
    for (const std::string& identifier : chosen) {
      milliseconds.push_back(timed([&] {
        benchmark::DoNotOptimize(persons::build_person_detail(*loaded.repository, identifier, BASE_URL));
      }));
    }
  }
  state.counters["pages"] = static_cast<double>(chosen.size());
  report(state, milliseconds);
}
BENCHMARK(BM_PersonPage)->Unit(benchmark::kMillisecond)->Iterations(1);

// Person pages built by n threads at once, as the server's workers build them
// for n clients, the caches warm: each thread builds PAGES_PER_THREAD pages of
// the sample in an order of its own. Pages per second over all the threads,
// and the percentiles of one page's time.
void BM_PersonPagesFromThreads(benchmark::State& state) {
  constexpr std::size_t PAGES_PER_THREAD = 3'000;
  Profile& loaded = profile();
  warm(loaded);
  const std::vector<std::string> chosen = sample(loaded.tree);
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<double>> milliseconds(threads);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937 random(static_cast<std::uint32_t>(t + 1));
        milliseconds[t].reserve(PAGES_PER_THREAD);
        for (std::size_t i = 0; i < PAGES_PER_THREAD; ++i) {
          const std::string& identifier = chosen[random() % chosen.size()];
          milliseconds[t].push_back(timed([&] {
            benchmark::DoNotOptimize(persons::build_person_detail(*loaded.repository, identifier, BASE_URL));
          }));
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report_threads(state, milliseconds, seconds);
}
BENCHMARK(BM_PersonPagesFromThreads)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The same pages over loopback HTTP, as the front end asks for them: the
// persons router on the system's server, on a profile of a profile manager
// (a data directory of its own, corvanthel-bench-person-page-http, kept like
// the profile above), n clients each asking PAGES_PER_CLIENT pages on a
// connection of its own.
// The routes keep a reference to the application's services: built in
// place, never moved.
struct ServedProfile {
  ServedProfile() {
    const auto directory = std::filesystem::temp_directory_path() / "corvanthel-bench-person-page-http";
    state.profiles = std::make_shared<corvanthel::storage::profiles::ProfileManager>(directory);
    const std::string identifier = state.profiles->list_profiles().front().identifier;
    auto repository = state.profiles->repository(identifier);
    if (static_cast<std::size_t>(repository->count_persons()) != PERSONS) {
      std::set<std::string> stored;
      for (const auto& person : repository->all_persons()) stored.insert(person.identifier);
      repository->delete_persons(stored);
      const bench::SyntheticTree& tree = profile().tree;
      repo::ImportRecords records;
      records.persons = tree.persons;
      records.parent_links = tree.parent_links;
      records.unions = tree.unions;
      records.events = tree.events;
      repository->import_records(records);
    }
    prefix = "/api/profiles/" + identifier + "/persons/";
    application.include_router(persons::router(state));
    server = std::make_unique<http::Server>(application);
    server->start();
  }
  corvanthel::api::dependencies::ApplicationState state;
  std::string prefix;  // "/api/profiles/<identifier>/persons/"
  http::Application application;
  std::unique_ptr<http::Server> server;
};

ServedProfile& served() {
  static ServedProfile serving;
  return serving;
}

void BM_PersonPagesOverHttp(benchmark::State& state) {
  constexpr std::size_t PAGES_PER_CLIENT = 1'500;
  ServedProfile& serving = served();
  const std::vector<std::string> chosen = sample(profile().tree);
  {
    httplib::Client warming("127.0.0.1", serving.server->port());
    warming.set_read_timeout(600);
    auto answer = warming.Get(serving.prefix + chosen.front());
    if (!answer || answer->status != 200) state.SkipWithError("the first page failed");
  }
  const auto clients = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<double>> milliseconds(clients);
  std::atomic<int> failures{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", serving.server->port());
        client.set_keep_alive(true);
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        milliseconds[c].reserve(PAGES_PER_CLIENT);
        for (std::size_t i = 0; i < PAGES_PER_CLIENT; ++i) {
          const std::string target = serving.prefix + chosen[random() % chosen.size()];
          milliseconds[c].push_back(timed([&] {
            auto answer = client.Get(target);
            if (!answer || answer->status != 200) ++failures;
          }));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (failures > 0) state.SkipWithError("a page failed");
  report_threads(state, milliseconds, seconds);
}
BENCHMARK(BM_PersonPagesOverHttp)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_KinshipInThePedigree(benchmark::State& state) {
  Profile& loaded = profile();
  warm(loaded);
  const std::vector<std::string>& bottom = loaded.tree.pedigree_bottom;
  std::mt19937 random(7);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 500; ++i) pairs.emplace_back(bottom[random() % bottom.size()], bottom[random() % bottom.size()]);
  std::vector<double> milliseconds;
  for (auto _ : state) {
    for (const auto& [first, second] : pairs) {
      milliseconds.push_back(timed([&] {
        benchmark::DoNotOptimize(family::build_kinship(*loaded.repository, first, second, true, BASE_URL));
      }));
    }
  }
  report(state, milliseconds);
}
BENCHMARK(BM_KinshipInThePedigree)->Unit(benchmark::kMillisecond)->Iterations(1);

// A new person given a parent of the tree, then taken away again (untimed).
void BM_AddParentLink(benchmark::State& state) {
  Profile& loaded = profile();
  repo::FamilyRepository& repository = *loaded.repository;
  std::mt19937 random(11);
  std::vector<double> milliseconds;
  std::vector<double> pages;
  std::vector<double> cpu;  // the time the thread itself ran: no wait for the disk
  int number = 0;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      state.PauseTiming();
      const models::Person child = repository.add_person(models::Person("Bench", "Enfant" + std::to_string(++number)));
      const std::string& parent = loaded.tree.persons[random() % loaded.tree.persons.size()].identifier;
      state.ResumeTiming();
      const double cpu_before = thread_cpu_milliseconds();
      milliseconds.push_back(
          timed([&] { repository.add_parent_link(models::ParentLink(parent, child.identifier)); }));
      cpu.push_back(thread_cpu_milliseconds() - cpu_before);
      state.PauseTiming();
      if (i < 3) {
        pages.push_back(timed([&] {
          benchmark::DoNotOptimize(persons::build_person_detail(repository, child.identifier, BASE_URL));
        }));
      }
      repository.delete_person(child.identifier);
      state.ResumeTiming();
    }
  }
  report(state, milliseconds);
  state.counters["cpu_p50_ms"] = percentile(cpu, 0.50);
  state.counters["cpu_p99_ms"] = percentile(cpu, 0.99);
  state.counters["page_after_ms"] = percentile(pages, 0.5);
}
BENCHMARK(BM_AddParentLink)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
