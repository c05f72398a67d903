/*
 * Checks how a set of persons from a family graph is given rows, with parents above children and
 * partners level where the links allow both. Small hand-made trees pin exact rows and entry order,
 * and the row map is tested alone. On generated trees the answers are held against two other
 * computations: a slow reading built here from standard containers, compared by rows alone, and
 * the library's plain variant, compared entry by entry including order. Extra unions are added to
 * a generated tree before its graph is built, so that partners and rows conflict.
 */
#include "corvanthel/domain/layering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/plain_methods.hpp"
#include "bench/tree_generator.hpp"
#include "tests/fixtures/family.hpp"

namespace {

using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::layering::compute_generations;
using corvanthel::domain::layering::Generations;
using corvanthel::domain::models::Union;
using corvanthel::testing::Genders;
using corvanthel::testing::id;
using corvanthel::testing::tree;
using corvanthel::testing::Tree;

// Gives the rows back under short names instead of the identifiers made by id(). A person without
// an entry stays absent from the result, so the caller's comparison with the expected rows fails.
std::map<std::string, int> rows_of(const Tree& t, const std::vector<std::string_view>& persons) {
  FamilyGraph graph = FamilyGraph::build(Genders{}, t.links, t.unions);
  std::vector<std::string> identifiers;
  for (std::string_view name : persons) identifiers.push_back(id(name));
  Generations generations = compute_generations(graph, identifiers);
  std::map<std::string, int> named;
  for (std::string_view name : persons) {
    const int* row = generations.get(id(name));
    if (row) named.emplace(std::string(name), *row);
  }
  // The loop looks up the requested names only; without this count, an entry for somebody who was
  // not asked for would go unseen.
  EXPECT_EQ(named.size(), generations.size());
  return named;
}

using Rows = std::map<std::string, int>;

TEST(Generations, RowsOfTheWorkedExamples) {
  struct Case {
    const char* name;
    Tree links;
    std::vector<std::string_view> persons;
    Rows rows;
  };
  // With uncle and niece, G at 0 puts S at 1 and N at 2, and the union then lifts U from 1 to 2.
  // With the cycle, C has three connections and is the anchor at 0, which puts B at -1 and A and D
  // at 1; shifting the lowest row to 0 gives B 0, C 1, A 2, D 2.
  std::vector<Case> cases = {
      {"no persons", tree({"A>B"}), {}, {}},
      {"isolated and unknown persons", tree({"A>B"}), {"X", "A"}, {{"X", 0}, {"A", 0}}},
      {"siblings whose parent is not given", tree({"P>A", "P>B"}), {"A", "B"}, {{"A", 0}, {"B", 0}}},
      {"foster links are not followed", tree({"F~C"}), {"F", "C"}, {{"F", 0}, {"C", 0}}},
      {"couple and child", tree({"F=M", "F>X", "M>X"}), {"F", "M", "X"}, {{"F", 0}, {"M", 0}, {"X", 1}}},
      {"short line beside a long one", tree({"GG>G1", "G1>F", "F=M", "F>X", "M>X"}), {"GG", "G1", "F", "M", "X"},
       {{"GG", 0}, {"G1", 1}, {"F", 2}, {"M", 2}, {"X", 3}}},
      {"uncle and niece as partners", tree({"G>U", "G>S", "S>N", "U=N"}), {"G", "U", "S", "N"},
       {{"G", 0}, {"S", 1}, {"U", 2}, {"N", 2}}},
      {"union with one's own child", tree({"P>K", "P=K"}), {"P", "K"}, {{"P", 0}, {"K", 1}}},
      {"union with one's own child, child more connected", tree({"P>K", "P=K", "K>Z1", "K>Z2"}),
       {"P", "K", "Z1", "Z2"}, {{"P", 0}, {"K", 1}, {"Z1", 2}, {"Z2", 2}}},
      {"anchor tie-break and round limit", tree({"A>B", "C=A", "C=B"}), {"A", "B", "C"},
       {{"A", 0}, {"B", 1}, {"C", 0}}},
      {"two unions between the same two persons", tree({"A=B", "A=B", "A>C"}), {"A", "B", "C"},
       {{"A", 0}, {"B", 0}, {"C", 1}}},
      {"a person outside the given set joins nothing", tree({"A>O", "O>B", "A=O"}), {"A", "B"},
       {{"A", 0}, {"B", 0}}},
      {"a cycle of stored links is laid out", tree({"A>B", "B>C", "C>A", "C>D"}), {"A", "B", "C", "D"},
       {{"A", 2}, {"B", 0}, {"C", 1}, {"D", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(c.links, c.persons), c.rows);
  }
}

TEST(Generations, ConnectionCountIncludesLinksOutsideTheGivenSet) {
  // B has the most connections only thanks to persons outside the set: B is
  // the anchor, and with it the contradiction resolves the other way.
  Tree t = tree({"A>B", "C=A", "C=B", "B>Z1", "B>Z2"});
  // B counts four connections against two each for A and C, so rows start at A -1, B 0, C 0. With
  // A as anchor they would start at A 0, B 1, C 0. Later rounds keep moving C between the rows of
  // A and B, so the same number of rounds ends with C beside B here and beside A in the table's
  // case.
  EXPECT_EQ(rows_of(t, {"A", "B", "C"}), (Rows{{"A", 0}, {"B", 1}, {"C", 1}}));
}

TEST(Generations, EntriesComeGroupByGroupInOrderOfFirstReach) {
  Tree t = tree({"B>C", "A=D"});
  FamilyGraph graph = FamilyGraph::build(Genders{}, t.links, t.unions);
  Generations generations = compute_generations(graph, std::vector<std::string>{id("D"), id("C"), id("A"), id("B")});
  // D and C lead the input, yet A's group comes first: groups start from the smallest identifier,
  // not from the input order. Within a group the starting person precedes those reached from it.
  EXPECT_EQ(generations.keys(), (std::vector<std::string>{id("A"), id("D"), id("B"), id("C")}));
}

TEST(Generations, RowMapKeepsFirstInsertionOrderAndNeverInsertsOnRead) {
  Generations rows;
  rows.assign("b", 1);
  rows.assign("a", 2);
  rows.assign("b", 3);
  // Assigning "b" a second time replaces its value but keeps its place ahead of "a".
  EXPECT_EQ(rows.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(rows.at("b"), 3);
  EXPECT_EQ(rows.get("zzz"), nullptr);
  EXPECT_THROW(rows.at("zzz"), std::out_of_range);
  EXPECT_EQ(rows.size(), 2u);
  Generations same;
  same.assign("a", 2);
  same.assign("b", 3);
  // Equality looks at contents only: one map was filled b then a, the other a then b.
  EXPECT_TRUE(rows == same);
  same.assign("a", 0);
  EXPECT_FALSE(rows == same);
  Generations copy = rows;
  copy.assign("c", 5);
  EXPECT_FALSE(rows.contains("c"));
  EXPECT_EQ(copy.at("a"), 2);
}

// The method read step by step with ordinary containers, to hold the fast
// implementation to the same answers on large generated trees.
std::map<std::string, int> reference_rows(const FamilyGraph& graph, const std::set<std::string>& given) {
  // The order parents, children, partners matters, because the first mention of a person decides
  // the offset. When P is both parent and partner of K, the walk from K gives P -1 and ignores the
  // later 0.
  auto neighbours = [&](const std::string& person) {
    std::vector<std::pair<std::string, int>> result;
    for (const auto& parent : graph.parents_of(person)) result.emplace_back(parent, -1);
    for (const auto& child : graph.children_of(person)) result.emplace_back(child, 1);
    for (const auto& u : graph.unions_of(person)) result.emplace_back(u.other_partner(person), 0);
    return result;
  };
  std::vector<std::vector<std::string>> groups;
  std::set<std::string> seen;
  for (const auto& first : given) {
    if (seen.count(first)) continue;
    std::vector<std::string> group{first};
    seen.insert(first);
    // Indexing is needed because the group doubles as the queue and grows inside the loop;
    // push_back could invalidate iterators.
    for (std::size_t front = 0; front < group.size(); ++front) {
      for (const auto& [n, offset] : neighbours(group[front])) {
        if (given.count(n) && !seen.count(n)) {
          seen.insert(n);
          group.push_back(n);
        }
      }
    }
    groups.push_back(group);
  }
  std::map<std::string, int> rows;
  for (auto group : groups) {
    // Sorting puts the smallest identifier in front, and the strict comparison below then keeps it
    // as anchor when connection counts are equal. The group is a copy, so the stored one keeps its
    // order of reach.
    std::sort(group.begin(), group.end());
    std::set<std::string> members(group.begin(), group.end());
    auto connections = [&](const std::string& p) {
      // Counts links to persons outside the given set too, although the walk never steps onto
      // them.
      return graph.parents_of(p).size() + graph.children_of(p).size() + graph.unions_of(p).size();
    };
    std::string anchor = group.front();
    for (const auto& m : group) {
      if (connections(m) > connections(anchor)) anchor = m;
    }
    std::deque<std::string> queue{anchor};
    rows[anchor] = 0;
    while (!queue.empty()) {
      std::string current = queue.front();
      queue.pop_front();
      for (const auto& [n, offset] : neighbours(current)) {
        if (members.count(n) && !rows.count(n)) {
          rows[n] = rows[current] + offset;
          queue.push_back(n);
        }
      }
    }
  }
  // Counts only parents inside the given set, so a person whose parents were all left out starts
  // the order. Persons on a cycle of links, and those below it, never reach zero and stay out of
  // the order.
  std::map<std::string, int> remaining;
  std::deque<std::string> queue;
  for (const auto& p : given) {
    int count = 0;
    for (const auto& parent : graph.parents_of(p)) count += given.count(parent);
    remaining[p] = count;
    if (count == 0) queue.push_back(p);
  }
  std::vector<std::string> order;
  while (!queue.empty()) {
    std::string current = queue.front();
    queue.pop_front();
    order.push_back(current);
    for (const auto& child : graph.children_of(current)) {
      if (given.count(child) && --remaining[child] == 0) queue.push_back(child);
    }
  }
  // Each union is seen from both partners and may be stored twice; the sorted pair reduces these
  // to one entry. The set also fixes the order of alignment, which matters because a couple reads
  // rows that an earlier couple has just raised.
  std::set<std::pair<std::string, std::string>> couples;
  for (const auto& p : given) {
    for (const auto& u : graph.unions_of(p)) {
      std::string other = u.other_partner(p);
      if (given.count(other)) couples.emplace(std::min(p, other), std::max(p, other));
    }
  }
  // Moves children below their parents. Parents precede children in the order, so a single pass
  // carries a raise down a whole line. Persons missing from the order are not moved here.
  auto push = [&] {
    for (const auto& p : order) {
      std::optional<int> lowest;
      for (const auto& parent : graph.parents_of(p)) {
        // Despite its name, this holds the largest row among the given parents, and stays empty
        // when there are none. A child row is raised to one below that parent but never pulled
        // back up.
        if (given.count(parent)) lowest = std::max(lowest.value_or(rows[parent]), rows[parent]);
      }
      if (lowest && rows[p] < *lowest + 1) rows[p] = *lowest + 1;
    }
  };
  push();
  // The limit is what ends contradictory trees. If P is parent and partner of K, aligning puts
  // both on one row, the push moves K one further, and the next round finds them apart again.
  for (int round = 0; round < corvanthel::domain::layering::MAXIMUM_ALIGNMENT_ROUNDS; ++round) {
    bool changed = false;
    for (const auto& [a, b] : couples) {
      int row = std::max(rows[a], rows[b]);
      if (rows[a] != row || rows[b] != row) {
        rows[a] = rows[b] = row;
        changed = true;
      }
    }
    // No couple moved, so the last push still holds and further rounds would change nothing.
    if (!changed) break;
    push();
  }
  // Rows are relative to the anchor and can be negative, so each group is shifted on its own until
  // its topmost row is 0.
  for (const auto& group : groups) {
    int top = rows[group.front()];
    for (const auto& m : group) top = std::min(top, rows[m]);
    for (const auto& m : group) rows[m] -= top;
  }
  return rows;
}

TEST(Generations, MatchesAStraightforwardReadingOnGeneratedTrees) {
  for (std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    auto tree = corvanthel::bench::generate_tree({.person_count = 3000, .seed = seed});
    // Cousin marriages across lines: partners in contradiction with rows.
    for (std::size_t i = 0; i + 40 < tree.persons.size(); i += 97) {
      tree.unions.push_back(Union({.first_partner_identifier = tree.persons[i].identifier,
                                   .second_partner_identifier = tree.persons[i + 40].identifier}));
    }
    FamilyGraph graph = tree.graph();
    std::set<std::string> given;
    std::vector<std::string> identifiers;
    for (std::size_t i = 0; i < tree.persons.size(); ++i) {
      if (i % 7 == 3) continue;  // some persons left out of the set
      given.insert(tree.persons[i].identifier);
      identifiers.push_back(tree.persons[i].identifier);
    }
    // An identifier the graph does not know must still get an entry, as a group of its own at row
    // 0. It goes into both inputs so the two results cover the same persons.
    identifiers.push_back(id("unknown"));
    given.insert(id("unknown"));
    Generations generations = compute_generations(graph, identifiers);
    std::map<std::string, int> fast;
    // Collecting into a sorted map drops the entry order, so this test compares rows only.
    for (auto [identifier, row] : generations) fast.emplace(std::string(identifier), row);
    EXPECT_EQ(fast, reference_rows(graph, given));
  }
}

}  // namespace

namespace {

// Every entry, in order.
std::vector<std::pair<std::string, int>> entries_of(const Generations& generations) {
  std::vector<std::pair<std::string, int>> entries;
  for (auto [identifier, row] : generations) entries.emplace_back(std::string(identifier), row);
  return entries;
}

TEST(Generations, SlicedComputationGivesThePlainEntriesInOrderOnGeneratedTrees) {
  struct Case {
    std::size_t persons;
    std::uint64_t seed;
  };
  // Sizes from one slice to several on every machine of more than one core.
  const std::vector<Case> cases{{1000, 1}, {20000, 2}, {40000, 3}, {70000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.persons);
    auto tree = corvanthel::bench::generate_tree({.person_count = c.persons, .seed = c.seed});
    for (std::size_t i = 0; i + 40 < tree.persons.size(); i += 97) {
      tree.unions.push_back(Union({.first_partner_identifier = tree.persons[i].identifier,
                                   .second_partner_identifier = tree.persons[i + 40].identifier}));
    }
    FamilyGraph graph = tree.graph();
    std::vector<std::string> identifiers;
    for (std::size_t i = 0; i < tree.persons.size(); ++i) {
      if (i % 11 == 5) continue;  // some persons left out of the set
      identifiers.push_back(tree.persons[i].identifier);
      // This can also bring back a person skipped earlier: index 71 is left out, since 71 % 11 is
      // 5, but i = 143 adds persons[71].
      if (i % 13 == 0) identifiers.push_back(tree.persons[i / 2].identifier);  // repeats
    }
    for (int i = 0; i < 20; ++i) identifiers.push_back(id("inconnu" + std::to_string(i)));
    std::reverse(identifiers.begin(), identifiers.end());
    const Generations plain = corvanthel::domain::layering::detail::compute_generations_plainly(graph, identifiers);
    EXPECT_EQ(entries_of(compute_generations(graph, identifiers)), entries_of(plain));
    // The views point into identifiers, which must stay unchanged while they are in use.
    std::vector<std::string_view> views(identifiers.begin(), identifiers.end());
    EXPECT_EQ(entries_of(compute_generations(graph, std::span<const std::string_view>(views))), entries_of(plain));
    corvanthel::domain::graph::IdentifierSet set(identifiers.begin(), identifiers.end());
    // The set has lost both the repeats and the input order, yet the same entries are expected in
    // the same order, so neither may influence the result.
    EXPECT_EQ(entries_of(compute_generations(graph, set)), entries_of(plain));
  }
}

}  // namespace
