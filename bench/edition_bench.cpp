// The graph editor at the sizes of the speed goals: the work of the match
// route (the tree's and the other graph's persons and graphs, the pairing,
// the other graph laid out) for a 2 x 10^4-person other graph against a
// 2 x 10^4-person tree (goal: under 3 s) and against a 10^5-person tree; and
// the union of that whole graph into the tree (goal: under 5 s). The other
// graph is a second generated tree in a database of its own, as a staged
// file has.
//
// BM_LargestApplyRequest: the apply route at the limits of its records,
// over loopback HTTP, served by the whole application in a fresh process
// (this program started again with --serve DATA_DIRECTORY), whose peak
// resident memory is the counter server_peak_MB. The tree holds 2 x 10^5
// generated persons and the other graph is a copy of it; each union pairs
// every person with its copy and keeps every copy, and the removed list
// names every person of the tree: the argument is the number of unions.
//
// BM_FaultyApplyBodiesAtOnce/N/MB: N apply bodies of that many MB of small
// faulty values ({"target": "overwrite", "removed": [0, 0, ...]}) sent at once to
// such a server on an empty profile, each answered 422; the counter
// above_resting_MB is the server's peak resident memory above its resident
// size before the requests.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_profile.hpp"
#include "bench/tree_generator.hpp"
#include "corvanthel/api/edition.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/application.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/editor/graph_union.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/security.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"

namespace {
namespace fs = std::filesystem;
using corvanthel::storage::files::FileStore;
using corvanthel::storage::repository::FamilyRepository;

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "edition-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A repository at `path` holding the generated tree of that size and seed.
std::unique_ptr<FamilyRepository> stored_tree(const fs::path& path, std::size_t count, std::uint64_t seed) {
  auto repository = std::make_unique<FamilyRepository>(corvanthel::storage::database::open_database(path));
  corvanthel::bench::SyntheticTree tree = corvanthel::bench::generate_tree({.person_count = count, .seed = seed});
  auto records = corvanthel::bench::records_of(std::move(tree));
  repository->import_records(records);
  return repository;
}

void BM_MatchStagedGraph(benchmark::State& state) {
  Scratch scratch;
  auto tree = stored_tree(scratch.path / "tree.db", static_cast<std::size_t>(state.range(0)), 1);
  auto other = stored_tree(scratch.path / "other.db", 20000, 2);
  std::size_t matches = 0;
  for (auto _ : state) {
    const auto found = corvanthel::domain::matching::find_matches(*tree->shared_persons(), *tree->shared_graph(),
                                                                   *other->shared_persons(), *other->shared_graph());
    auto graph = corvanthel::api::graph::detail::build_graph_response(*other, "");
    benchmark::DoNotOptimize(graph);
    matches = found.size();
  }
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_MatchStagedGraph)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ApplyUnionOfTheWholeGraph(benchmark::State& state) {
  Scratch scratch;
  auto other = stored_tree(scratch.path / "other.db", 20000, 2);
  FileStore other_files(scratch.path / "other-files");
  std::set<std::string> kept;
  for (const auto& person : *other->shared_persons()) kept.insert(person.identifier);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = scratch.path / ("tree-" + std::to_string(round++) + ".db");
    auto tree = stored_tree(path, 20000, 1);
    FileStore tree_files(scratch.path / "tree-files");
    state.ResumeTiming();
    const auto report = corvanthel::editor::graph_union::merge_graph(*tree, tree_files, *other, &other_files, {},
                                                                         kept);
    benchmark::DoNotOptimize(report);
    state.counters["added_links"] = static_cast<double>(report.added_links);
  }
}
BENCHMARK(BM_ApplyUnionOfTheWholeGraph)->Unit(benchmark::kMillisecond)->Iterations(2);

std::string self_path;

// Serves the application on the data directory, writes the port on standard
// output, and stops once standard input ends.
int serve(const char* data_directory) {
  auto application = corvanthel::application::create_application(
      corvanthel::config::StorageSettings{data_directory}, nullptr, corvanthel::security::SecuritySettings());
  corvanthel::http::Server server(application->http());
  server.start();
  std::cout << server.port() << std::endl;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  server.stop();
  application->lifespan().stop();
  return 0;
}

// The application serving a data directory in a process of its own: this
// program started again with --serve.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& data_directory) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(self_path.c_str(), self_path.c_str(), "--serve", data_directory.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    port_stream_ = ::fdopen(from_child[0], "r");
    if (port_stream_ == nullptr || std::fscanf(port_stream_, "%d", &port_) != 1) std::abort();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  // The server's resident memory now, in MB.
  double resident_MB() const {
    std::ifstream status("/proc/" + std::to_string(child_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }
  // Stops the server and gives its peak resident memory, in MB.
  double stop() {
    ::close(to_child_);
    rusage usage{};
    int child_status = 0;
    ::wait4(child_, &child_status, 0, &usage);
    std::fclose(port_stream_);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
  }

 private:
  pid_t child_ = -1;
  int to_child_ = -1;
  FILE* port_stream_ = nullptr;
  int port_ = 0;
};

// A quoted list of identifiers written as clients write JSON, ", " between items.
void append_identifiers(std::string& out, const std::vector<std::string>& identifiers) {
  out += '[';
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += identifiers[i];
    out += '"';
  }
  out += ']';
}

void BM_LargestApplyRequest(benchmark::State& state) {
  namespace profiles = corvanthel::storage::profiles;
  const std::size_t unions = static_cast<std::size_t>(state.range(0));
  const std::size_t persons = corvanthel::api::edition::MAXIMUM_PERSONS;
  Scratch scratch;
  std::string tree_identifier;
  std::string other_identifier;
  std::vector<std::string> identifiers;
  {
    profiles::ProfileManager manager(scratch.path);
    tree_identifier = manager.list_profiles().front().identifier;
    corvanthel::bench::SyntheticTree tree = corvanthel::bench::generate_tree({.person_count = persons, .seed = 1});
    identifiers = tree.identifiers();
    auto records = corvanthel::bench::records_of(std::move(tree));
    manager.repository(tree_identifier)->import_records(records);
    other_identifier = manager.duplicate_profile(tree_identifier, "Copie", std::nullopt).identifier;
    manager.close();
  }

  std::string body = R"({"removed": )";
  append_identifiers(body, identifiers);
  body += R"(, "target": "overwrite", "unions": [)";
  std::string union_text = R"({"source": {"profile": ")" + other_identifier + R"("}, "matches": [)";
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) union_text += ", ";
    union_text += "[\"" + identifiers[i] + "\", \"" + identifiers[i] + "\"]";
  }
  union_text += R"(], "kept": )";
  append_identifiers(union_text, identifiers);
  union_text += '}';
  for (std::size_t i = 0; i < unions; ++i) {
    if (i > 0) body += ", ";
    body += union_text;
  }
  body += "]}";
  union_text = {};

  ServerProcess server(scratch.path);
  const int port = server.port();
  int status = 0;
  double seconds = 0;
  for (auto _ : state) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(3600);
    client.set_write_timeout(600);
    const auto start = std::chrono::steady_clock::now();
    auto answer =
        client.Post("/api/profiles/" + tree_identifier + "/edition/apply", body, "application/json");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    status = answer ? answer->status : 0;
    if (status != 200) {
      state.SkipWithError(("apply answered " + std::to_string(status) + ": " +
                           (answer ? answer->body.substr(0, 300) : std::string("no answer")))
                              .c_str());
    }
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["server_peak_MB"] = server.stop();
  state.counters["seconds"] = seconds;
}
BENCHMARK(BM_LargestApplyRequest)->Arg(0)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FaultyApplyBodiesAtOnce(benchmark::State& state) {
  const auto bodies = static_cast<std::size_t>(state.range(0));
  const auto body_bytes = static_cast<std::size_t>(state.range(1)) * 1'000'000;
  Scratch scratch;
  std::string profile;
  {
    corvanthel::storage::profiles::ProfileManager manager(scratch.path);
    profile = manager.list_profiles().front().identifier;
    manager.close();
  }
  std::string body = R"({"target": "overwrite", "removed": [0)";
  while (body.size() + 5 < body_bytes) body += ", 0";
  body += "]}";

  ServerProcess server(scratch.path);
  const std::string path = "/api/profiles/" + profile + "/edition/apply";
  // One small faulty request first: what every request needs is in place.
  httplib::Client(std::string("127.0.0.1"), server.port()).Post(path, "{}", "application/json");
  const double resting = server.resident_MB();
  std::vector<int> statuses(bodies, 0);
  std::vector<std::size_t> answer_bytes(bodies, 0);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < bodies; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(600);
        client.set_write_timeout(600);
        auto answer = client.Post(path, body, "application/json");
        statuses[i] = answer ? answer->status : 0;
        answer_bytes[i] = answer ? answer->body.size() : 0;
      });
    }
    for (std::thread& client : clients) client.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  for (int status : statuses) {
    if (status != 422) state.SkipWithError(("apply answered " + std::to_string(status)).c_str());
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["answer_KB"] = static_cast<double>(answer_bytes.front()) / 1e3;
  state.counters["resting_MB"] = resting;
  state.counters["above_resting_MB"] = server.stop() - resting;
  state.counters["seconds"] = seconds;
}
// 447 MB: the apply route's cap.
BENCHMARK(BM_FaultyApplyBodiesAtOnce)
    ->Args({1, 100})
    ->Args({3, 100})
    ->Args({1, 447})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
  self_path = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
