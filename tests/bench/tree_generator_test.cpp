/*
 * Checks the synthetic family trees that the benchmarks run on: a seed must fix the tree, its
 * parent links must be accepted one by one by a FamilyGraph, and a large tree must hold the
 * awkward shapes other code is measured with. Each test generates its own trees from a person
 * count and a seed, so no state passes between them. The bounds in the last test hold for its
 * count and seed, and a change to the generator can move the figures behind them.
 */
#include "bench/tree_generator.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using corvanthel::bench::generate_tree;
using corvanthel::bench::SyntheticTree;
using corvanthel::bench::TreeOptions;
using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::models::DateQualifier;
using corvanthel::domain::models::DomainError;
using corvanthel::domain::models::ParentLinkKind;

TEST(TreeGenerator, SameSeedGivesTheSameTree) {
  SyntheticTree first = generate_tree({.person_count = 1500, .seed = 3});
  SyntheticTree second = generate_tree({.person_count = 1500, .seed = 3});
  SyntheticTree other = generate_tree({.person_count = 1500, .seed = 4});
  EXPECT_EQ(first.persons, second.persons);
  EXPECT_EQ(first.parent_links, second.parent_links);
  EXPECT_EQ(first.unions, second.unions);
  EXPECT_EQ(first.events, second.events);
  // Without this a generator that ignored its seed would pass the four comparisons above.
  EXPECT_NE(first.persons, other.persons);
}

TEST(TreeGenerator, LinksRespectTheLinkRulesInOrder) {
  for (std::size_t count : {200u, 1000u, 5000u}) {
    SCOPED_TRACE(count);
    SyntheticTree tree = generate_tree({.person_count = count, .seed = 11});
    EXPECT_EQ(tree.persons.size(), count);
    FamilyGraph graph;
    for (const auto& link : tree.parent_links) {
      // Each link is checked against a graph holding only the links before it, so the order of
      // parent_links matters: check first, then add.
      EXPECT_NO_THROW(graph.check_new_parent_link(link));
      graph.add_link(link);
    }
    EXPECT_FALSE(graph.has_filiation_cycle());
  }
}

TEST(TreeGenerator, HoldsTheShapesThatTestsAndBenchmarksNeed) {
  SyntheticTree tree = generate_tree({.person_count = 20000, .seed = 5});
  FamilyGraph graph = tree.graph();
  std::set<std::string> identifiers;
  for (const auto& person : tree.persons) identifiers.insert(person.identifier);
  // The set drops repeats, so equal sizes mean that no two persons share an identifier.
  EXPECT_EQ(identifiers.size(), tree.persons.size());

  // The collapsed pedigree: twenty generations, far fewer distinct ancestors
  // than a pedigree without cousin marriages would have.
  ASSERT_FALSE(tree.pedigree_bottom.empty());
  // The ASSERT above ends the test on an empty list, where front() would be undefined.
  auto ancestors = graph.ancestors_of(tree.pedigree_bottom.front());
  EXPECT_GT(ancestors.size(), 100u);
  // The bound is 800, forty per generation on average; without shared ancestors the tenth
  // generation back alone would hold 2^10 = 1024.
  EXPECT_LT(ancestors.size(), 20u * 40u);

  // The undated chain.
  ASSERT_EQ(tree.chain.size(), 400u);
  EXPECT_EQ(graph.ancestors_of(tree.chain.back()).size(), 400u);

  std::size_t block = 0;
  std::set<DateQualifier> qualifiers;
  std::size_t unknown_names = 0;
  for (const auto& person : tree.persons) {
    if (person.last_name == tree.block_surname) ++block;
    if (person.birth.date()) qualifiers.insert(person.birth.date()->qualifier());
    if (person.last_name == "?") ++unknown_names;
  }
  EXPECT_GT(block, 500u);
  // An exact count: a qualifier that no dated birth carries any more fails here.
  EXPECT_EQ(qualifiers.size(), 8u);
  EXPECT_GT(unknown_names, 0u);

  std::set<ParentLinkKind> kinds;
  for (const auto& link : tree.parent_links) kinds.insert(link.kind());
  EXPECT_EQ(kinds.size(), 4u);
  std::size_t ended = 0;
  for (const auto& u : tree.unions) ended += u.end_reason().has_value();
  EXPECT_GT(ended, 10u);
  EXPECT_GE(tree.impossible.size(), 4u);
  EXPECT_FALSE(tree.events.empty());
}

}  // namespace
