// The profile list beside the tree in use, and the memory of many readers,
// over loopback HTTP: the profiles, persons and anomalies routers on the
// system's server, on a data directory (corvanthel-bench-profiles-<n>, kept
// for later runs) whose first profile holds the generated tree of 2 x 10^5
// persons (CORVANTHEL_BENCH_PERSONS=n sets another size), and up to 199 small
// profiles beside it.
//
// Goals: listing 41 profiles leaves the tree warm (its next anomaly report
// within 3 times the cached time); the list of 200 profiles under 0.5 s
// while 8 clients read person pages; the peak resident size of the process
// at most 2 GB while 16 clients read person pages.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_profile.hpp"
#include "corvanthel/api/anomalies.hpp"
#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/api/profiles.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"

namespace bench = corvanthel::bench;
namespace http = corvanthel::http;
namespace models = corvanthel::domain::models;
namespace api = corvanthel::api;

namespace {

constexpr std::size_t MOST_PROFILES = 200;

// The served data directory. The routes keep a reference to the state:
// built in place, never moved.
struct Served {
  Served() {
    bench::GeneratedProfile generated =
        bench::open_generated_profile("corvanthel-bench-profiles", bench::profile_person_count());
    tree = generated.profile;
    state.profiles = std::shared_ptr<corvanthel::storage::profiles::ProfileManager>(generated.profiles.release());
    for (const auto& person : state.profiles->repository(tree)->all_persons()) sample.push_back(person.identifier);
    std::shuffle(sample.begin(), sample.end(), std::mt19937(1));
    sample.resize(std::min<std::size_t>(sample.size(), 2'000));
    application.include_router(api::profiles::router(state));
    application.include_router(api::persons::router(state));
    application.include_router(api::anomalies::router(state));
    server = std::make_unique<http::Server>(application);
    server->start();
  }
  // Small profiles (a few persons each, closed again) until `count` are listed.
  void list_count(std::size_t count) {
    for (std::size_t i = state.profiles->list_profiles().size(); i < count; ++i) {
      const std::string identifier = state.profiles->create_profile("Petit " + std::to_string(i)).identifier;
      const auto repository = state.profiles->repository(identifier);
      for (int p = 0; p < 5; ++p) repository->add_person(models::Person("Prénom", "Nom" + std::to_string(p)));
    }
  }
  // The first `count` profiles are listed: the others are deleted.
  void keep_only(std::size_t count) {
    const auto listed = state.profiles->list_profiles();
    for (std::size_t i = count; i < listed.size(); ++i) state.profiles->delete_profile(listed[i].identifier);
    list_count(count);
  }
  httplib::Client client() const {
    httplib::Client result("127.0.0.1", server->port());
    result.set_read_timeout(600);
    result.set_keep_alive(true);
    return result;
  }

  api::dependencies::ApplicationState state;
  std::string tree;
  std::vector<std::string> sample;
  http::Application application;
  std::unique_ptr<http::Server> server;
};

Served& served() {
  static Served serving;
  return serving;
}

template <class Call>
double timed(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// The process's resident size now, in MB (VmRSS: file pages mapped in
// included, as a system monitor shows it).
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Clients reading random person pages of the tree until `stop`.
class PageReaders {
 public:
  PageReaders(Served& serving, std::size_t clients) {
    for (std::size_t c = 0; c < clients; ++c) {
      threads_.emplace_back([this, &serving, c] {
        httplib::Client client = serving.client();
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        const std::string prefix = "/api/profiles/" + serving.tree + "/persons/";
        while (!stop_) {
          auto answer = client.Get(prefix + serving.sample[random() % serving.sample.size()]);
          if (!answer || answer->status != 200) ++failures_;
          ++pages_;
        }
      });
    }
  }
  ~PageReaders() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::size_t pages() const { return pages_; }
  int failures() const { return failures_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> pages_{0};
  std::atomic<int> failures_{0};
  std::vector<std::thread> threads_;
};

// The tree's anomaly report cached, then the list of n profiles, then the
// report again: after_list_ms against cached_ms.
void BM_AnomalyReportAfterTheList(benchmark::State& state) {
  Served& serving = served();
  serving.keep_only(static_cast<std::size_t>(state.range(0)));
  httplib::Client client = serving.client();
  const std::string report = "/api/profiles/" + serving.tree + "/anomalies";
  if (client.Get(report)->status != 200) state.SkipWithError("the report failed");
  std::vector<double> cached;
  std::vector<double> listed;
  std::vector<double> after;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      cached.push_back(timed([&] { client.Get(report); }));
      listed.push_back(timed([&] {
        if (client.Get("/api/profiles")->status != 200) state.SkipWithError("the list failed");
      }));
      after.push_back(timed([&] { client.Get(report); }));
    }
  }
  state.counters["cached_ms"] = percentile(cached, 0.5);
  state.counters["list_ms"] = percentile(listed, 0.5);
  state.counters["after_list_ms"] = percentile(after, 0.5);
  state.counters["after_list_max_ms"] = percentile(after, 1.0);
  state.counters["open_profiles"] = static_cast<double>(serving.state.profiles->open_profiles().size());
}
BENCHMARK(BM_AnomalyReportAfterTheList)->Arg(41)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The list of n profiles while 8 clients read person pages of the tree.
void BM_ProfileListUnderLoad(benchmark::State& state) {
  Served& serving = served();
  serving.keep_only(static_cast<std::size_t>(state.range(0)));
  httplib::Client client = serving.client();
  std::vector<double> listed;
  PageReaders readers(serving, 8);
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) {
      listed.push_back(timed([&] {
        if (client.Get("/api/profiles")->status != 200) state.SkipWithError("the list failed");
      }));
    }
  }
  readers.stop();
  if (readers.failures() > 0) state.SkipWithError("a page failed");
  state.counters["list_p50_ms"] = percentile(listed, 0.5);
  state.counters["list_max_ms"] = percentile(listed, 1.0);
}
BENCHMARK(BM_ProfileListUnderLoad)
    ->Arg(40)
    ->Arg(static_cast<int>(MOST_PROFILES))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// n clients read person pages of the tree for 60 s; the resident size is
// sampled every 10 ms.
void BM_ResidentSizeWithReaders(benchmark::State& state) {
  Served& serving = served();
  const auto clients = static_cast<std::size_t>(state.range(0));
  double peak = 0;
  double seconds = 0;
  std::size_t pages = 0;
  for (auto _ : state) {
    const double before = resident_mb();
    const auto start = std::chrono::steady_clock::now();
    PageReaders readers(serving, clients);
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      peak = std::max(peak, resident_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    readers.stop();
    pages = readers.pages();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (readers.failures() > 0) state.SkipWithError("a page failed");
    state.counters["resident_before_MB"] = before;
  }
  state.counters["peak_resident_MB"] = peak;
  state.counters["pages_per_s"] = static_cast<double>(pages) / seconds;
}
BENCHMARK(BM_ResidentSizeWithReaders)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
