/*
 * Checks how two people in a family graph are found to be related, by blood, by union or through
 * someone else's union. Small hand-built trees pin single rules, such as half siblings, adoption,
 * ended unions and the order of results. Random pedigrees then compare the library's searches with
 * plain reference versions that build the full answer first and cut it afterwards. Further cases
 * cover parent links that form a cycle, several threads reading one graph, and results longer than
 * the cap. People are written as short names and turned into identifiers before the library is
 * called.
 */
#include "corvanthel/domain/kinship.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/fixtures/family.hpp"

namespace {

using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::graph::IdentifierSet;
using corvanthel::domain::kinship::BloodPath;
using corvanthel::domain::kinship::MAXIMUM_RELATIONSHIPS;
using corvanthel::domain::kinship::Relationship;
using corvanthel::domain::kinship::RelationshipCategory;
using corvanthel::domain::kinship::Workspace;
using corvanthel::domain::models::Gender;
using corvanthel::domain::models::ParentLinkKind;
using corvanthel::domain::models::UnionEndReason;
using corvanthel::domain::models::UnionKind;
using corvanthel::testing::id;
using corvanthel::testing::ids;
using corvanthel::testing::maybe_id;
using corvanthel::testing::Tree;
namespace kinship = corvanthel::domain::kinship;

struct ExpectedPath {
  int up_from_first;
  int up_from_second;
  std::vector<std::string> common_ancestors;
  std::optional<std::string> first_branch_child;
  std::optional<std::string> second_branch_child;
  bool half;
};

// Builds an expected path from short names. The numbers are steps up from the first and from the
// second person. A branch child is the person just below the shared ancestor on that side, and is
// empty when that side is the ancestor itself.
BloodPath path(int a, int b, std::initializer_list<std::string_view> ancestors,
               std::optional<std::string_view> first_child,
               std::optional<std::string_view> second_child, bool half = false) {
  BloodPath result;
  result.up_from_first = a;
  result.up_from_second = b;
  result.common_ancestors = ids(ancestors);
  result.first_branch_child = maybe_id(first_child);
  result.second_branch_child = maybe_id(second_child);
  result.half = half;
  return result;
}

// Adoptive links are followed unless a test says otherwise.
std::vector<BloodPath> paths_between(const FamilyGraph& graph, std::string_view first,
                                     std::string_view second, bool include_adoptive = true) {
  return kinship::blood_paths(graph, id(first), id(second), include_adoptive);
}

// The blood search exactly as its steps read, assembled from the step
// functions: for every common ancestor, every pair of paths, grouped, sorted.
std::vector<BloodPath> reference_blood_paths(const FamilyGraph& graph, const std::string& first,
                                             const std::string& second, bool include_adoptive) {
  if (first == second) return {};
  // In a direct line the shared ancestor is one of the two people, so this intersection relies on
  // each set also holding the person it starts from. Without that, a parent and child would have
  // nothing in common here.
  const IdentifierSet from_first = graph.ancestors_of(first, include_adoptive);
  const IdentifierSet from_second = graph.ancestors_of(second, include_adoptive);
  IdentifierSet common;
  for (const std::string& person : from_first) {
    if (from_second.contains(person)) common.insert(person);
  }
  if (common.empty()) return {};
  // Each path found runs from the starting person up to the ancestor, both ends included. The code
  // below depends on that order when it counts steps and picks the branch child.
  auto first_paths = kinship::detail::upward_paths(graph, first, common, include_adoptive);
  auto second_paths = kinship::detail::upward_paths(graph, second, common, include_adoptive);
  using Key = std::tuple<int, int, std::optional<std::string>, std::optional<std::string>>;
  std::vector<std::pair<Key, std::set<std::string>>> groups;
  for (const auto& [ancestor, paths_a] : first_paths) {
    const auto* paths_b = second_paths.get(ancestor);
    if (paths_b == nullptr) continue;
    for (const auto& path_a : paths_a) {
      // The nodes of one path are put in a set once, then tested against all of the second
      // person's paths to the same ancestor.
      const std::set<std::string> first_nodes(path_a.begin(), path_a.end());
      for (const auto& path_b : *paths_b) {
        std::set<std::string> shared;
        for (const std::string& person : path_b) {
          if (first_nodes.contains(person)) shared.insert(person);
        }
        // Two paths count only if they meet at the ancestor and nowhere earlier. For siblings a
        // and b with father F and grandfather G, the paths a-F-G and b-F-G share both F and G and
        // are dropped; otherwise siblings would also come out as cousins.
        if (shared != std::set<std::string>{ancestor}) continue;
        // A path of n people has n - 1 steps, and its last but one entry is the branch child. For
        // a-F-G that gives 2 steps and branch child F. A path of one person has no such entry, so
        // the size test keeps the index from wrapping below zero.
        Key key{static_cast<int>(path_a.size()) - 1, static_cast<int>(path_b.size()) - 1,
                path_a.size() > 1 ? std::optional(path_a[path_a.size() - 2]) : std::nullopt,
                path_b.size() > 1 ? std::optional(path_b[path_b.size() - 2]) : std::nullopt};
        // A linear search over a vector keeps the groups in the order they were first found, which
        // the stable sort below uses to settle ties. A map ordered by key would lose that order.
        auto found = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& group) { return group.first == key; });
        if (found == groups.end()) {
          groups.push_back({key, {}});
          // push_back may move the storage and invalidate iterators, so the position is taken
          // afresh.
          found = groups.end() - 1;
        }
        // Ancestors with equal distances and branch children join one group. Father and mother of
        // full siblings a and b both have the key (1, 1, a, b) and give one path with two
        // ancestors. The set also absorbs an ancestor reached again by another route with the same
        // key.
        found->second.insert(ancestor);
      }
    }
  }
  std::vector<BloodPath> result;
  for (const auto& [key, ancestors] : groups) {
    BloodPath entry;
    entry.up_from_first = std::get<0>(key);
    entry.up_from_second = std::get<1>(key);
    entry.common_ancestors.assign(ancestors.begin(), ancestors.end());
    entry.first_branch_child = std::get<2>(key);
    entry.second_branch_child = std::get<3>(key);
    // Two shared ancestors in a group already make the relation full, so the half test is asked
    // only when there is exactly one.
    entry.half = ancestors.size() == 1 &&
                 kinship::detail::is_half(graph, *ancestors.begin(), entry.first_branch_child,
                                          entry.second_branch_child);
    result.push_back(entry);
  }
  // Nearest relations come first by civil degree, then by fewer steps from the first person, then
  // full before half, then by ancestor identifiers. The branch children are not compared, so lines
  // that differ only in them stay in the order found; the sort has to be stable for this.
  std::stable_sort(result.begin(), result.end(), [](const BloodPath& x, const BloodPath& y) {
    return std::forward_as_tuple(x.civil_degree(), x.up_from_first, x.half, x.common_ancestors) <
           std::forward_as_tuple(y.civil_degree(), y.up_from_first, y.half, y.common_ancestors);
  });
  return result;
}

// A random pedigree over a few generations with cousin marriages, generation
// shifts and some adoptions.
FamilyGraph random_pedigree(unsigned seed, int generations, int width,
                            std::vector<std::string>& persons) {
  // One generator supplies all the draws, so adding, removing or moving a draw changes the rest of
  // the pedigree for the same seed.
  std::mt19937 random(seed);
  Tree tree;
  std::vector<std::vector<std::string>> rows;
  for (int g = 0; g < generations; ++g) {
    rows.emplace_back();
    for (int i = 0; i < width; ++i) {
      std::string name = std::string("g") + std::to_string(g) + std::string("p") + std::to_string(i);
      rows.back().push_back(name);
      // The rows keep short names for building the tree, while the caller's list receives
      // identifiers for querying the graph. The list is appended to, not cleared.
      persons.push_back(id(name));
      tree.gender(name, random() % 2 ? Gender::MALE : Gender::FEMALE);
      if (g == 0) continue;
      int parent_count = static_cast<int>(random() % 4);  // 0 to 3, mostly 2 or fewer
      // Half of the threes become twos, so 0 and 1 parents each have a chance of 2/8, two have 3/8
      // and three have 1/8.
      if (parent_count == 3 && random() % 2) parent_count = 2;
      std::set<std::string> chosen;
      for (int k = 0; k < parent_count; ++k) {
        // One link in five skips a generation, which makes lines of unequal length to the same
        // ancestor. The test on g comes first so that g - up cannot fall below row 0.
        int up = (g >= 2 && random() % 5 == 0) ? 2 : 1;
        const auto& row = rows[static_cast<std::size_t>(g - up)];
        const std::string& parent = row[random() % row.size()];
        // A parent drawn twice is dropped without a new draw, so a child can end up with fewer
        // parents than parent_count.
        if (!chosen.insert(parent).second) continue;
        tree.child(parent, name,
                   random() % 7 == 0 ? ParentLinkKind::ADOPTIVE : ParentLinkKind::BIOLOGICAL);
      }
    }
    // Unions inside the generation and with the one before, some ended.
    for (int u = 0; u < width / 2; ++u) {
      const auto& row = rows.back();
      const auto& other = g > 0 && random() % 3 == 0 ? rows[static_cast<std::size_t>(g - 1)] : row;
      const std::string& first = row[random() % row.size()];
      const std::string& second = other[random() % other.size()];
      // Both draws can land on one person when the rows are the same, and that union is skipped.
      // Nothing stops a pair from being drawn again, so the graphs can hold repeated unions
      // between two people.
      if (first == second) continue;
      tree.unite(first, second, random() % 2 ? UnionKind::MARRIAGE : UnionKind::COHABITATION,
                 random() % 4 == 0 ? std::optional(UnionEndReason::DIVORCE) : std::nullopt);
    }
  }
  return tree.graph();
}

// The relationships exactly as their steps read, from the full lists.
std::vector<Relationship> reference_relationships(const FamilyGraph& graph,
                                                  const std::string& first,
                                                  const std::string& second,
                                                  bool include_adoptive) {
  if (first == second) return {};
  std::vector<Relationship> result;
  for (const BloodPath& line : kinship::blood_paths(graph, first, second, include_adoptive)) {
    // The label describes the second person, so it is the second person's gender that is passed.
    result.push_back(kinship::detail::blood_relationship(line, graph.gender_of(second)));
  }
  // Taken before the partnerships are added: a blood tie rules out affinity, but a partnership
  // alone must not.
  const bool blood = !result.empty();
  for (Relationship& relation : kinship::detail::partnership_relationships(graph, first, second)) {
    result.push_back(std::move(relation));
  }
  if (!blood) {
    for (Relationship& relation :
         kinship::detail::affinity_relationships(graph, first, second, include_adoptive)) {
      result.push_back(std::move(relation));
    }
  }
  // The cut comes after blood, partnership and affinity have been joined in that order, so the
  // entries lost first are those at the end of the affinity list.
  if (result.size() > MAXIMUM_RELATIONSHIPS) result.resize(MAXIMUM_RELATIONSHIPS);
  return result;
}

}  // namespace

namespace corvanthel::domain::kinship {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of BloodPath. Identifiers are shortened to eight characters to keep failure messages readable.
void PrintTo(const BloodPath& path, std::ostream* out) {
  *out << "(" << path.up_from_first << ", " << path.up_from_second << ", {";
  for (const std::string& ancestor : path.common_ancestors) *out << ancestor.substr(0, 8) << " ";
  *out << "}, " << path.first_branch_child.value_or("-").substr(0, 8) << ", "
       << path.second_branch_child.value_or("-").substr(0, 8) << (path.half ? ", half)" : ")");
}
}  // namespace corvanthel::domain::kinship

// ---------------------------------------------------------------------------
// Blood paths

TEST(BloodPaths, DirectLinesAndCollateralsGiveTheirDistancesAndBranchChildren) {
  // "a" and "brother" share both parents, "halfsis" has the father and another recorded parent,
  // and "lonely" has only the father. "cousin" descends from the same grandparents through
  // "uncle", while "aunt" joins the family only as the cousin's other parent.
  const FamilyGraph graph = Tree()
                                .children("gf", "gm", {"father", "uncle"})
                                .children("father", "mother", {"a", "brother"})
                                .child("uncle", "cousin")
                                .child("aunt", "cousin")
                                .child("father", "halfsis")
                                .child("other", "halfsis")
                                .child("father", "lonely")
                                .graph();
  struct Case {
    std::string name;
    std::string first;
    std::string second;
    std::vector<BloodPath> expected;
  };
  // A relation is half only when the other parents are recorded and differ. "halfsis" has "other"
  // where a has "mother", so it is half; "lonely" has no second parent on record, so nothing shows
  // a difference and it stays full.
  const std::vector<Case> cases = {
      {"B is a parent of A", "a", "father", {path(1, 0, {"father"}, "a", std::nullopt)}},
      {"A is a parent of B", "father", "a", {path(0, 1, {"father"}, std::nullopt, "a")}},
      {"B is a grandparent of A through one line", "a", "gm",
       {path(2, 0, {"gm"}, "father", std::nullopt)}},
      {"full siblings with the same two parents", "a", "brother",
       {path(1, 1, {"father", "mother"}, "a", "brother")}},
      {"nephew and uncle", "a", "uncle", {path(2, 1, {"gf", "gm"}, "father", "uncle")}},
      {"first cousins", "a", "cousin", {path(2, 2, {"gf", "gm"}, "father", "uncle")}},
      {"half siblings whose other parents differ", "a", "halfsis",
       {path(1, 1, {"father"}, "a", "halfsis", true)}},
      {"half sibling with no other parent recorded", "a", "lonely",
       {path(1, 1, {"father"}, "a", "lonely", false)}},
      {"the same person", "a", "a", {}},
      {"no shared ancestor", "a", "aunt", {}},
      {"a person no link mentions", "a", "nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths_between(graph, c.first, c.second), c.expected);
  }
  // The civil degree is the sum of both distances: 2 + 1 = 3 for the uncle and 2 + 2 = 4 for the
  // cousin.
  EXPECT_EQ(paths_between(graph, "a", "uncle").front().civil_degree(), 3);
  EXPECT_EQ(paths_between(graph, "a", "cousin").front().civil_degree(), 4);
}

TEST(BloodPaths, AnAdoptiveParentSharedWithTheOtherSideKeepsTheRelationFull) {
  // "shared" is a biological parent of both; "second" is a biological parent
  // of a and an adoptive parent of b.
  const FamilyGraph graph = Tree()
                                .child("shared", "a")
                                .child("shared", "b")
                                .child("second", "a")
                                .child("second", "b", ParentLinkKind::ADOPTIVE)
                                .graph();
  // Leaving adoption out removes "second" from the shared ancestors but does not make the siblings
  // half. The half test still sees that "second" is a parent of both, so the only difference
  // between the two results is the list of ancestors.
  EXPECT_EQ(paths_between(graph, "a", "b", false), (std::vector{path(1, 1, {"shared"}, "a", "b")}));
  EXPECT_EQ(paths_between(graph, "a", "b", true),
            (std::vector{path(1, 1, {"second", "shared"}, "a", "b")}));
}

TEST(BloodPaths, AdoptiveLinksMakeNoBloodRelationWhenExcluded) {
  const FamilyGraph graph = Tree().child("parent", "adopted", ParentLinkKind::ADOPTIVE).graph();
  EXPECT_TRUE(paths_between(graph, "adopted", "parent", false).empty());
  EXPECT_EQ(paths_between(graph, "adopted", "parent", true).size(), 1u);
}

// Adoptive links are allowed here, the wider of the two settings, and foster and guardian links
// still lead nowhere.
TEST(BloodPaths, CareLinksNeverMakeARelation) {
  const FamilyGraph graph = Tree()
                                .child("carer", "a", ParentLinkKind::FOSTER)
                                .child("carer", "b", ParentLinkKind::GUARDIAN)
                                .graph();
  EXPECT_TRUE(paths_between(graph, "a", "carer").empty());
  EXPECT_TRUE(paths_between(graph, "a", "b").empty());
}

// Both lines have distances (2, 2), but their branch children differ, so the grandparent couples
// are not merged into one path with four ancestors. With equal degree and distances, the ancestor
// identifiers decide the order.
TEST(BloodPaths, DoubleFirstCousinsHaveOneLinePerGrandparentCouple) {
  const FamilyGraph graph = Tree()
                                .children("pgf", "pgm", {"f1", "f2"})
                                .children("mgf", "mgm", {"m1", "m2"})
                                .children("f1", "m1", {"a"})
                                .children("f2", "m2", {"b"})
                                .graph();
  EXPECT_EQ(paths_between(graph, "a", "b"),
            (std::vector{path(2, 2, {"mgf", "mgm"}, "m1", "m2"),
                         path(2, 2, {"pgf", "pgm"}, "f1", "f2")}));
}

// Both lines have the same distances and the same ancestor, so the sort leaves them tied. The
// mother comes first because her link to "a" was added before the father's.
TEST(BloodPaths, ParentsWhoAreHalfSiblingsGiveTwoLinesToTheirFatherInParentOrder) {
  const FamilyGraph graph = Tree()
                                .child("g", "father")
                                .child("w1", "father")
                                .child("g", "mother")
                                .child("w2", "mother")
                                .child("mother", "a")
                                .child("father", "a")
                                .graph();
  EXPECT_EQ(paths_between(graph, "a", "g"),
            (std::vector{path(2, 0, {"g"}, "mother", std::nullopt),
                         path(2, 0, {"g"}, "father", std::nullopt)}));
}

// The paths a-father-gf1-ggf and b-mother-gf2-ggf meet only at ggf, and so do the two with the
// parents swapped; that gives two (3, 3) lines. Paths that both go through the father meet at him
// first, so no separate line to gf1 or gf2 appears.
TEST(BloodPaths, SiblingsWhoseParentsAreFirstCousinsAreAlsoRelatedThroughTheirGreatGrandparents) {
  const FamilyGraph graph = Tree()
                                .children("ggf", "ggm", {"gf1", "gf2"})
                                .children("gf1", "x", {"father"})
                                .children("gf2", "y", {"mother"})
                                .children("father", "mother", {"a", "b"})
                                .graph();
  EXPECT_EQ(paths_between(graph, "a", "b"),
            (std::vector{path(1, 1, {"father", "mother"}, "a", "b"),
                         path(3, 3, {"ggf", "ggm"}, "gf1", "gf2"),
                         path(3, 3, {"ggf", "ggm"}, "gf2", "gf1")}));
}

TEST(BloodPaths, OnlyTheFirstFourPathsOfOneLengthEndingAtOnePersonGoFurther) {
  // Five disjoint lines of two steps from a up to x, then x's parent p. Each
  // line arrives at x through its own child, so at p only four of the five
  // paths of length 3 are extended: p is reached by 4 paths, x by 5.
  Tree tree;
  for (int i = 0; i < 5; ++i) {
    const std::string middle = std::string("m") + std::to_string(i);
    const std::string high = std::string("h") + std::to_string(i);
    tree.child(middle, "a").child(high, middle).child("x", high);
  }
  // With both x and p common, every path that arrives is recorded.
  tree.child("p", "x");
  const FamilyGraph graph = tree.graph();
  IdentifierSet common{id("x"), id("p")};
  const auto paths = kinship::detail::upward_paths(graph, id("a"), common, true);
  // These must be ASSERT, since the pointers are followed just below and a missing entry would
  // crash the test.
  ASSERT_NE(paths.get(id("x")), nullptr);
  ASSERT_NE(paths.get(id("p")), nullptr);
  EXPECT_EQ(paths.get(id("x"))->size(), 5u);
  EXPECT_EQ(paths.get(id("p"))->size(), 4u);
}

TEST(BloodPaths, AgreeWithTheStepByStepSearchOnRandomCollapsedPedigrees) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::vector<std::string> persons;
    const FamilyGraph graph = random_pedigree(seed, 7, 9, persons);
    // The pairs come from a second generator, so changing how they are drawn leaves the pedigrees
    // as they are. The same person may be drawn twice, and both searches must then return nothing.
    std::mt19937 random(seed * 7919u);
    for (int pair = 0; pair < 40; ++pair) {
      const std::string& first = persons[random() % persons.size()];
      const std::string& second = persons[random() % persons.size()];
      for (bool include_adoptive : {true, false}) {
        SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + std::string(" pair ") + std::to_string(pair));
        const auto expected = reference_blood_paths(graph, first, second, include_adoptive);
        ASSERT_EQ(kinship::blood_paths(graph, first, second, include_adoptive), expected);
        // A search cut at the first k gives exactly the first k.
        Workspace workspace(graph);
        // Both cuts run on one workspace, so whatever the search for one path leaves there must
        // not shorten or reorder the search for three.
        for (std::size_t k : {std::size_t{1}, std::size_t{3}}) {
          auto cut = kinship::detail::closest_blood_paths(workspace, first, second,
                                                          include_adoptive, k);
          // The full list can be shorter than k, and the minimum keeps the end iterator inside it.
          std::vector<BloodPath> head(expected.begin(),
                                      expected.begin() + std::min(k, expected.size()));
          ASSERT_EQ(cut, head);
        }
      }
    }
  }
}

TEST(Relationships, AgreeWithTheFullListsOnRandomCollapsedPedigrees) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::vector<std::string> persons;
    const FamilyGraph graph = random_pedigree(seed, 7, 10, persons);
    std::mt19937 random(seed * 104729u);
    Workspace workspace(graph);  // shared by every pair, as the tree view does
    for (int pair = 0; pair < 60; ++pair) {
      const std::string& first = persons[random() % persons.size()];
      const std::string& second = persons[random() % persons.size()];
      for (bool include_adoptive : {true, false}) {
        SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + " pair " +
                     std::to_string(pair));
        const auto expected = reference_relationships(graph, first, second, include_adoptive);
        // The same question is asked of the graph directly and of a workspace that has already
        // served earlier pairs and both adoption settings. If the workspace mixed up results kept
        // for another pair or setting, only the second check would fail.
        ASSERT_EQ(kinship::relationships_between(graph, first, second, include_adoptive),
                  expected);
        ASSERT_EQ(kinship::relationships_between(workspace, first, second, include_adoptive),
                  expected);
      }
    }
  }
}

TEST(Relationships, GiveTheSameAnswersFromSeveralThreadsOnOneGraph) {
  std::vector<std::string> persons;
  const FamilyGraph graph = random_pedigree(99, 7, 10, persons);
  std::vector<std::vector<Relationship>> expected;
  // The expected answers are worked out on one thread before the others start. With 7 rows of 10
  // people, the steps of three give 23 pairs, from index 0 to 66; the threads walk the same
  // indices, and k follows along to find the matching answer.
  for (std::size_t i = 0; i + 1 < persons.size(); i += 3) {
    expected.push_back(kinship::relationships_between(graph, persons[i], persons[i + 1]));
  }
  std::vector<std::thread> threads;
  // Each thread counts in a slot of its own and the vector is not resized while they run, so no
  // lock is needed. The counts are read only after all threads have been joined.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while earlier threads run; the
    // rest is shared by reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      for (std::size_t i = 0, k = 0; i + 1 < persons.size(); i += 3, ++k) {
        if (kinship::relationships_between(graph, persons[i], persons[i + 1]) != expected[k]) {
          ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Stored links that form a cycle (written around the link check): every
// search still ends.
TEST(BloodPaths, EndOnStoredLinksThatFormACycle) {
  // x, y and z form a ring of parents, with "a" a child of x and "b" a child of z. The paths a-x-z
  // and b-z meet only at z, giving (2, 1); a-x and b-z-y-x meet only at x, giving (1, 3). At y,
  // the paths a-x-z-y and b-z-y already share z, so that line is dropped.
  const FamilyGraph graph = Tree()
                                .child("x", "y")
                                .child("y", "z")
                                .child("z", "x")  // x is its own great-grandparent
                                .child("x", "a")
                                .child("z", "b")
                                .child("p", "q")
                                .child("q", "p")
                                .child("q", "c")
                                .graph();
  // The lines that meet only at their ancestor are still found.
  EXPECT_EQ(paths_between(graph, "a", "b"),
            (std::vector{path(2, 1, {"z"}, "x", "b"), path(1, 3, {"x"}, "a", "y")}));
  // p and q are each other's parent. c-q and p-q meet at q, which makes c and p siblings, and
  // c-q-p also ends at p itself. Both lines have civil degree 2, so the one with fewer steps from
  // c comes first.
  EXPECT_EQ(paths_between(graph, "c", "p"),
            (std::vector{path(1, 1, {"q"}, "c", "p"), path(2, 0, {"p"}, "q", std::nullopt)}));
  IdentifierSet common = graph.ancestors_of(id("a"));
  const IdentifierSet useful = kinship::detail::ancestors_leading_to(graph, id("a"), common, true);
  EXPECT_TRUE(useful.contains(id("x")));
  EXPECT_TRUE(useful.contains(id("z")));
  const auto upward = kinship::detail::upward_paths(graph, id("a"), common, true);
  // A path with as many distinct people as entries visits nobody twice; this is what keeps an
  // upward search on a ring finite.
  for (const auto& [ancestor, list] : upward) {
    for (const auto& one : list) {
      EXPECT_EQ(std::set<std::string>(one.begin(), one.end()).size(), one.size());
    }
  }
  EXPECT_EQ(kinship::relationships_between(graph, id("a"), id("b")).size(), 2u);
  EXPECT_FALSE(kinship::relationships_between(graph, id("c"), id("q")).empty());

  // A long ring where everyone is everyone's ancestor, each with a second
  // parent inside the ring.
  Tree ring;
  // Each person gets two parents, the ones 1 and 7 places back, with the index wrapping at 150.
  // Routes around the ring multiply quickly, so a search that listed them all would in practice
  // not finish; the checks ask only for some answer within the cap.
  for (int i = 0; i < 150; ++i) {
    ring.child(std::string("r") + std::to_string(i), std::string("r") + std::to_string((i + 1) % 150));
    ring.child(std::string("r") + std::to_string(i), std::string("r") + std::to_string((i + 7) % 150));
  }
  const FamilyGraph ring_graph = ring.graph();
  EXPECT_FALSE(kinship::relationships_between(ring_graph, id("r0"), id("r75")).empty());
  EXPECT_LE(kinship::relationships_between(ring_graph, id("r3"), id("r4")).size(),
            MAXIMUM_RELATIONSHIPS);
}

// ---------------------------------------------------------------------------
// Relationships

TEST(Relationships, NoneForTheSamePersonOrAPersonTheGraphDoesNotKnow) {
  const FamilyGraph graph = Tree()
                                .children("f", "m", {"a", "b"})
                                .unite("a", "w")
                                .graph();
  // An unknown identifier gives an empty list in either position, not an exception.
  EXPECT_TRUE(kinship::relationships_between(graph, id("a"), id("a")).empty());
  EXPECT_TRUE(kinship::relationships_between(graph, id("a"), id("ghost")).empty());
  EXPECT_TRUE(kinship::relationships_between(graph, id("ghost"), id("a")).empty());
}

TEST(Relationships, APartnershipCarriesOnlyItsLabelAndEnded) {
  const FamilyGraph graph = Tree().female({"b"}).unite("a", "b").graph();
  // The whole struct is compared, so the fields left at their defaults are checked too: a
  // partnership must not carry distances, ancestors or a degree. unite without a kind makes a
  // marriage that has not ended, hence "épouse".
  Relationship expected;
  expected.category = RelationshipCategory::PARTNERSHIP;
  expected.label = "épouse";
  EXPECT_EQ(kinship::relationships_between(graph, id("a"), id("b")),
            std::vector<Relationship>{expected});
  EXPECT_EQ(kinship::to_value(RelationshipCategory::PARTNERSHIP), "partnership");
}

// The second union names the partners the other way round and is still found from a's side. Ended
// partnerships keep their place in union order; they are not moved to the end as ended affinities
// are.
TEST(Relationships, EachUnionWithTheSamePartnerIsOneRelationInUnionOrder) {
  const FamilyGraph graph = Tree()
                                .male({"b"})
                                .unite("a", "b", UnionKind::MARRIAGE, UnionEndReason::DIVORCE)
                                .unite("b", "a", UnionKind::CIVIL_PARTNERSHIP)
                                .unite("a", "b", UnionKind::COHABITATION, UnionEndReason::DEATH)
                                .graph();
  const auto found = kinship::relationships_between(graph, id("a"), id("b"));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].label, "ex-époux");
  EXPECT_TRUE(found[0].ended);
  EXPECT_EQ(found[1].label, "partenaire de PACS");
  EXPECT_FALSE(found[1].ended);
  EXPECT_EQ(found[2].label, "compagnon");  // ended by a death: not ended
  EXPECT_FALSE(found[2].ended);
}

TEST(Relationships, ACousinWhoIsAlsoASpouseGivesBloodFirstAndNoAffinity) {
  const FamilyGraph graph = Tree()
                                .children("gf", "gm", {"f1", "f2"})
                                .child("f1", "a")
                                .child("f2", "b")
                                .female({"b"})
                                .unite("a", "b")
                                .child("b", "stepchild")
                                .graph();
  // The cousin line has degree 2 + 2 = 4 and comes before the marriage. Since a blood tie exists,
  // affinity is not looked for at all.
  const auto found = kinship::relationships_between(graph, id("a"), id("b"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].category, RelationshipCategory::CONSANGUINITY);
  EXPECT_EQ(found[0].label, "cousine germaine");
  EXPECT_EQ(found[0].civil_degree, 4);
  EXPECT_EQ(found[0].common_ancestors, ids({"gf", "gm"}));
  EXPECT_EQ(found[1].category, RelationshipCategory::PARTNERSHIP);
  EXPECT_EQ(found[1].label, "épouse");
}

TEST(Relationships, AffinityGoesThroughOneUnionWithTheRightFields) {
  const FamilyGraph graph = Tree()
                                .female({"wife", "motherinlaw", "stepmother", "mother"})
                                .male({"father", "sisters_husband", "a"})
                                .child("motherinlaw", "wife")
                                .unite("a", "wife")
                                .children("father", "mother", {"a", "sister"})
                                .unite("father", "mother", UnionKind::MARRIAGE,
                                       UnionEndReason::DIVORCE)
                                .unite("father", "stepmother")
                                .unite("sister", "sisters_husband")
                                .graph();
  struct Case {
    std::string name;
    std::string second;
    std::string label;
    int up_from_first;
    int up_from_second;
    std::vector<std::string> common_ancestors;
    std::string through;
  };
  // The distances and ancestors are those of the blood part of the link. For the mother-in-law
  // that part runs from the wife, one step up to her mother; for the other two it runs from a to
  // the father or the sister whose partner is named. The person between is kept as
  // through_identifier, and no civil degree is given.
  const std::vector<Case> cases = {
      {"the mother of A's wife", "motherinlaw", "belle-mère", 1, 0, ids({"motherinlaw"}), "wife"},
      {"the second wife of A's father", "stepmother", "belle-mère", 1, 0, ids({"father"}),
       "father"},
      {"the husband of A's sister", "sisters_husband", "beau-frère", 1, 1,
       ids({"father", "mother"}), "sister"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = kinship::relationships_between(graph, id("a"), id(c.second));
    ASSERT_EQ(found.size(), 1u);
    const Relationship& relation = found.front();
    EXPECT_EQ(relation.category, RelationshipCategory::AFFINITY);
    EXPECT_EQ(relation.label, c.label);
    EXPECT_EQ(relation.up_from_first, c.up_from_first);
    EXPECT_EQ(relation.up_from_second, c.up_from_second);
    EXPECT_EQ(relation.common_ancestors, c.common_ancestors);
    EXPECT_EQ(relation.through_identifier, id(c.through));
    EXPECT_EQ(relation.civil_degree, std::nullopt);
    EXPECT_FALSE(relation.half);
    EXPECT_FALSE(relation.ended);
  }
}

TEST(Relationships, AChildOfAParentsPartnerIsAStepSiblingUnlessAlsoAHalfSibling) {
  const FamilyGraph graph = Tree()
                                .male({"stepbrother"})
                                .female({"halfsister"})
                                .children("father", "mother", {"a"})
                                .unite("father", "stepmother", UnionKind::MARRIAGE,
                                       UnionEndReason::SEPARATION)
                                .child("stepmother", "stepbrother")
                                .child("previous", "stepbrother")
                                .child("stepmother", "halfsister")
                                .child("father", "halfsister")
                                .graph();
  // The distances (1, 1) are those of siblings, but no ancestor is shared, so that list stays
  // empty and the step-parent is the link. A separation counts as an end, and the step relation
  // takes this over from the parents' union.
  const auto step = kinship::relationships_between(graph, id("a"), id("stepbrother"));
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(step[0].category, RelationshipCategory::AFFINITY);
  EXPECT_EQ(step[0].label, "quasi-frère");
  EXPECT_EQ(step[0].up_from_first, 1);
  EXPECT_EQ(step[0].up_from_second, 1);
  EXPECT_EQ(step[0].through_identifier, id("stepmother"));
  EXPECT_TRUE(step[0].ended);
  EXPECT_TRUE(step[0].common_ancestors.empty());

  // "halfsister" is also a child of the father's partner, but sharing the father makes her blood,
  // so the step relation is not listed as well. She is half because her other parent,
  // "stepmother", differs from a's mother.
  const auto half = kinship::relationships_between(graph, id("a"), id("halfsister"));
  ASSERT_EQ(half.size(), 1u);
  EXPECT_EQ(half[0].category, RelationshipCategory::CONSANGUINITY);
  EXPECT_EQ(half[0].label, "demi-sœur");
  EXPECT_TRUE(half[0].half);
}

// The link and the union of "p2" are added first, and that union has not ended, so going by the
// order of entry would give false. Only the choice by identifier gives true.
TEST(Relationships, BothParentsWithUnionsToOneStepParentGiveOneStepSibling) {
  // The parent with the smaller identifier ("p1") decides `ended`.
  const FamilyGraph graph = Tree()
                                .children("p2", "p1", {"a"})
                                .unite("p2", "s")
                                .unite("p1", "s", UnionKind::COHABITATION, UnionEndReason::DIVORCE)
                                .child("s", "b")
                                .graph();
  const auto found = kinship::detail::step_sibling_relationships(graph, id("a"), id("b"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].through_identifier, id("s"));
  EXPECT_TRUE(found[0].ended);
}

// With adoption left out, the shared adopter must not come back by another route, for instance as
// a step-parent.
TEST(Relationships, ASharedAdoptiveParentAloneMakesNothingWhenAdoptionIsExcluded) {
  const FamilyGraph graph = Tree()
                                .child("adopter", "a", ParentLinkKind::ADOPTIVE)
                                .child("adopter", "b", ParentLinkKind::ADOPTIVE)
                                .graph();
  EXPECT_TRUE(kinship::relationships_between(graph, id("a"), id("b"), false).empty());
  EXPECT_EQ(kinship::relationships_between(graph, id("a"), id("b"), true).size(), 1u);
}

TEST(Relationships, AffinityPutsEndedUnionsLastThenPartnersBeforeRelativesBeforeStepSiblings) {
  // b is the sister of A's first wife w1 (union ended), the sister of A's
  // second wife w2 (not ended), the wife of A's brother r, and a child of the
  // second wife of A's father.
  const FamilyGraph graph = Tree()
                                .female({"b"})
                                .children("wf", "wm", {"w1", "w2", "b"})
                                .unite("a", "w1", UnionKind::MARRIAGE, UnionEndReason::DIVORCE)
                                .unite("a", "w2")
                                .children("f", "m", {"a", "r"})
                                .unite("r", "b")
                                .unite("f", "wm")
                                .graph();
  // Whether the union has ended is compared before the kind of route. The link through w1 is a
  // partner's relative like the one through w2, yet it comes last because that marriage ended.
  // Here wm is both the mother of a's wives and the wife of a's father, and it is the second role
  // that makes b a step-sibling.
  const auto found = kinship::relationships_between(graph, id("a"), id("b"));
  std::vector<std::pair<std::string, bool>> seen;
  for (const Relationship& relation : found) {
    seen.emplace_back(*relation.through_identifier, relation.ended);
    EXPECT_EQ(relation.category, RelationshipCategory::AFFINITY);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {id("w2"), false}, {id("r"), false}, {id("wm"), false}, {id("w1"), true}}));
  EXPECT_EQ(found[0].label, "belle-sœur");
  EXPECT_EQ(found[1].label, "belle-sœur");
  EXPECT_EQ(found[2].label, "quasi-sœur");
}

// The divorced union was added first, yet its relation is listed second, because relations through
// unions that still hold come before ended ones.
TEST(Relationships, TwoUnionsWithOnePartnerRepeatEveryRelationThroughThem) {
  const FamilyGraph graph = Tree()
                                .child("wm", "w")
                                .unite("a", "w", UnionKind::MARRIAGE, UnionEndReason::DIVORCE)
                                .unite("a", "w")
                                .graph();
  const auto found = kinship::relationships_between(graph, id("a"), id("wm"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(found[0].ended);
  EXPECT_TRUE(found[1].ended);
  EXPECT_EQ(found[0].label, "beau-parent");  // no gender recorded
}

TEST(Relationships, AreCutToTwentyAndManyBloodLinesCutThePartnerships) {
  // 32 lines from a up to b, one through each great-great-great-grandparent.
  Tree tree;
  std::vector<std::string> row{"a"};
  // Each round gives every person in the row two new parents, named by adding a letter, so the row
  // doubles from 1 to 2^5 = 32 people and no one is shared between lines.
  for (int level = 0; level < 5; ++level) {
    std::vector<std::string> next;
    for (const std::string& person : row) {
      for (const char* side : {"f", "m"}) {
        std::string parent = person + side;
        tree.child(parent, person);
        next.push_back(parent);
      }
    }
    row = next;
  }
  // b becomes a parent of all 32, six steps above a. Each line arrives through its own branch
  // child, so the lines stay separate instead of merging into one group. The limit on paths
  // carried further does not apply, since they are recorded on arrival at b.
  for (const std::string& person : row) tree.child("b", person);
  tree.unite("a", "b");
  const FamilyGraph graph = tree.graph();
  EXPECT_EQ(kinship::blood_paths(graph, id("a"), id("b")).size(), 32u);
  // The 32 blood lines come first and already fill the cap, so the marriage added above is cut
  // off.
  const auto found = kinship::relationships_between(graph, id("a"), id("b"));
  ASSERT_EQ(found.size(), MAXIMUM_RELATIONSHIPS);
  for (const Relationship& relation : found) {
    EXPECT_EQ(relation.category, RelationshipCategory::CONSANGUINITY);
    EXPECT_EQ(relation.label, "ancêtre à la 6e génération");
  }
}

TEST(Relationships, FosterLinksNeverMakeARelationEvenThroughRelatives) {
  const FamilyGraph graph = Tree()
                                .child("carer", "a", ParentLinkKind::FOSTER)
                                .unite("carer", "partner")
                                .child("partner", "b")
                                .graph();
  // The foster link is tried in three roles: as a direct relation, then to reach the carer's
  // partner's child as a step-sibling, then to reach the partner as a relative's spouse.
  EXPECT_TRUE(kinship::relationships_between(graph, id("a"), id("carer")).empty());
  EXPECT_TRUE(kinship::relationships_between(graph, id("a"), id("b")).empty());
  EXPECT_TRUE(kinship::relationships_between(graph, id("a"), id("partner")).empty());
}
