// The graph editor at the sizes of the speed goals: the work of the match
// route (the tree's and the other graph's persons and graphs, the pairing,
// the other graph laid out) for a 2 x 10^4-person other graph against a
// 2 x 10^4-person tree (goal: under 3 s) and against a 10^5-person tree; and
// the union of that whole graph into the tree (goal: under 5 s). The other
// graph is a second generated tree in a database of its own, as a staged
// file has.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "bench/tree_generator.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/editor/graph_union.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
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
  corvanthel::storage::repository::ImportRecords records;
  records.persons = std::move(tree.persons);
  records.parent_links = std::move(tree.parent_links);
  records.unions = std::move(tree.unions);
  records.events = std::move(tree.events);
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

}  // namespace

BENCHMARK_MAIN();
