/*
 * Exercises FamilyGraph by building small graphs from parent links, unions and genders, then
 * comparing its queries, link check and index order with expected values. Filiation links
 * (biological and adoptive) drive parents, siblings, ancestors and cycles, while foster and
 * guardian links sit in separate care indexes. Tests that grow a graph link by link call the check
 * first and add the link only if it was accepted, so later checks see earlier additions. One test
 * compares the check with a slower, simpler version on random graphs, and the last reads one graph
 * from several threads.
 */
#include "corvanthel/domain/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/family.hpp"

namespace {

using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::models::DomainError;
using corvanthel::domain::models::Gender;
using corvanthel::domain::models::ParentLink;
using corvanthel::domain::models::ParentLinkKind;
using corvanthel::domain::models::Union;
using corvanthel::testing::Genders;
using corvanthel::testing::graph_of;
using corvanthel::testing::id;
using corvanthel::testing::id_set;
using corvanthel::testing::ids;
using corvanthel::testing::link;
using corvanthel::testing::numbered;
using corvanthel::testing::union_of;

// Turns the throwing check into a comparable value: the message when the link is refused, an empty
// string when it is accepted. Only DomainError is caught, so an exception of an unrelated type
// still fails the calling test instead of passing for a refusal.
std::string refusal_of(const FamilyGraph& graph, const ParentLink& new_link) {
  try {
    graph.check_new_parent_link(new_link);
  } catch (const DomainError& error) {
    return error.what();
  }
  return "";
}

// These texts are compared in full with what the graph throws, so changing the wording or an
// accent on one side alone breaks the tests.
const char* const DUPLICATE = "Un lien existe déjà entre ces deux personnes.";
const char* const CYCLE = "Ce lien créerait un cycle : une personne serait son propre ancêtre.";
const char* const LIMIT = "Une personne a au plus deux parents biologiques.";

TEST(FamilyGraph, UnknownIdentifierGivesEmptyAnswersAndAddsNoKey) {
  FamilyGraph graph = FamilyGraph::build(Genders{{id("A"), Gender::MALE}},
                                         std::vector<ParentLink>{link("A", "B"), link("F", "B", ParentLinkKind::FOSTER)},
                                         std::vector<Union>{union_of("A", "C")});
  // Counts the keys of the six indexes. It captures the graph by reference, so calling it again
  // after the queries shows whether a lookup inserted an empty entry for a missing key.
  auto sizes = [&] {
    return std::vector<std::size_t>{graph.genders().size(),    graph.parent_links().size(),
                                    graph.child_links().size(), graph.care_links().size(),
                                    graph.caregiver_links().size(), graph.unions().size()};
  };
  auto before = sizes();
  std::string unknown = id("Z");
  EXPECT_EQ(graph.gender_of(unknown), Gender::UNKNOWN);
  EXPECT_TRUE(graph.parents_of(unknown).empty());
  EXPECT_TRUE(graph.children_of(unknown).empty());
  EXPECT_TRUE(graph.unions_of(unknown).empty());
  EXPECT_TRUE(graph.siblings_of(unknown).empty());
  // The ancestor set includes the starting person, so even an unknown identifier gives a set of
  // one and not an empty one.
  EXPECT_EQ(graph.ancestors_of(unknown), id_set({"Z"}));
  EXPECT_TRUE(graph.parent_links().list(unknown).empty());
  // Known to the graph, but absent from these indexes.
  EXPECT_TRUE(graph.parent_links().list(id("A")).empty());
  EXPECT_TRUE(graph.unions().list(id("B")).empty());
  EXPECT_EQ(graph.gender_of(id("B")), Gender::UNKNOWN);
  // Neither end of this link is in the graph. The call must return without throwing, and as it
  // only checks, the sizes compared next must not have moved.
  graph.check_new_parent_link(link("Z", "Y"));
  EXPECT_EQ(sizes(), before);
}

TEST(FamilyGraph, ALineageFollowsCopiesMovesAndAdditionsAndEveryGraphMadeHasItsOwn) {
  FamilyGraph first = FamilyGraph::build(Genders{{id("A"), Gender::MALE}, {id("B"), Gender::FEMALE}},
                                         std::vector<ParentLink>{}, std::vector<Union>{});
  const FamilyGraph second = FamilyGraph::build(Genders{{id("A"), Gender::MALE}, {id("B"), Gender::FEMALE}},
                                                std::vector<ParentLink>{}, std::vector<Union>{});
  // The two graphs have identical content, so a lineage cannot be derived from content; each build
  // needs a fresh one.
  EXPECT_NE(first.lineage(), second.lineage());
  EXPECT_NE(FamilyGraph().lineage(), FamilyGraph().lineage());
  const std::uint64_t lineage = first.lineage();
  FamilyGraph copy = first;
  EXPECT_EQ(copy.lineage(), lineage);
  // The copy now differs from its source yet keeps the lineage. An equal lineage therefore does
  // not mean equal content; what holds is that persons present before the copy keep the same
  // number in both graphs.
  copy.add_link(link("A", "C"));
  EXPECT_EQ(copy.lineage(), lineage);
  EXPECT_EQ(copy.number_of(id("A")), first.number_of(id("A")));
  EXPECT_EQ(copy.number_of(id("B")), first.number_of(id("B")));
  FamilyGraph moved = std::move(first);
  EXPECT_EQ(moved.lineage(), lineage);
  EXPECT_NE(first.lineage(), lineage);  // NOLINT(bugprone-use-after-move): emptied, of a new lineage
  EXPECT_EQ(first.person_count(), 0u);  // NOLINT(bugprone-use-after-move)
  FamilyGraph assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.lineage(), lineage);
}

TEST(FamilyGraph, BiologicalParentsComeBeforeAdoptiveOnes) {
  // The adoptive link is given first, so A coming before B in the result shows that the kind
  // decides the order, ahead of insertion order.
  FamilyGraph graph = graph_of({link("B", "C", ParentLinkKind::ADOPTIVE), link("A", "C")});
  EXPECT_EQ(graph.parents_of(id("C")), ids({"A", "B"}));
  EXPECT_EQ(graph.parents_of(id("C"), false), ids({"A"}));
  EXPECT_EQ(graph.children_of(id("B")), ids({"C"}));
}

TEST(FamilyGraph, CareLinksAreIndexedApartFromFiliation) {
  FamilyGraph graph = graph_of({link("F", "C", ParentLinkKind::FOSTER)});
  EXPECT_TRUE(graph.parents_of(id("C")).empty());
  EXPECT_TRUE(graph.children_of(id("F")).empty());
  // ASSERT rather than EXPECT, because the test dereferences the first element below and must stop
  // if the list is empty.
  ASSERT_EQ(graph.care_links().list(id("C")).size(), 1u);
  ASSERT_EQ(graph.caregiver_links().list(id("F")).size(), 1u);
  EXPECT_EQ(*graph.care_links().list(id("C")).begin(), link("F", "C", ParentLinkKind::FOSTER));
  EXPECT_FALSE(graph.parent_links().contains(id("C")));
}

TEST(FamilyGraph, SiblingsShareAFiliationParent) {
  FamilyGraph graph = graph_of({link("M", "C"), link("X", "C"), link("M", "D"), link("Y", "D"), link("M", "E"),
                                link("X", "E"), link("G", "K1", ParentLinkKind::GUARDIAN),
                                link("G", "K2", ParentLinkKind::GUARDIAN), link("M", "W", ParentLinkKind::ADOPTIVE)});
  // D has parents M and Y. M's children in insertion order are C, D, E, W; dropping D itself
  // leaves C, E, W, and Y adds nobody. W counts although its link to M is adoptive.
  EXPECT_EQ(graph.siblings_of(id("D")), ids({"C", "E", "W"}));
  // E is a full sibling of C, found through both parents, listed once.
  EXPECT_EQ(graph.siblings_of(id("C")), ids({"D", "E", "W"}));
  // K1 and K2 share only a guardian, which is not a filiation parent, so they are not siblings.
  EXPECT_TRUE(graph.siblings_of(id("K1")).empty());
}

TEST(FamilyGraph, AncestorsFollowAdoptiveLinksOnlyWhenAsked) {
  FamilyGraph graph = graph_of({link("P", "C", ParentLinkKind::ADOPTIVE), link("G1", "P"), link("G2", "P"),
                                link("B", "C")});
  EXPECT_EQ(graph.ancestors_of(id("C")), id_set({"C", "P", "B", "G1", "G2"}));
  // Leaving out adoptive links cuts the path at P, so G1 and G2 disappear too, even though their
  // own links to P are biological.
  EXPECT_EQ(graph.ancestors_of(id("C"), false), id_set({"C", "B"}));
  EXPECT_EQ(graph.ancestors_of(id("B")), id_set({"B"}));
}

TEST(FamilyGraph, UnionsAreListedUnderBothPartnersAndReturnedAsCopies) {
  Union first = union_of("A", "B");
  FamilyGraph graph = graph_of({}, {first});
  ASSERT_EQ(graph.unions_of(id("A")).size(), 1u);
  EXPECT_EQ(graph.unions_of(id("A"))[0].identifier(), first.identifier());
  EXPECT_EQ(graph.unions_of(id("B"))[0].identifier(), first.identifier());
  std::vector<Union> mine = graph.unions_of(id("A"));
  mine.push_back(union_of("A", "C"));
  EXPECT_EQ(graph.unions_of(id("A")).size(), 1u);
}

TEST(FamilyGraph, BuildCopiesTheGenderMap) {
  Genders genders{{id("A"), Gender::FEMALE}};
  FamilyGraph graph = FamilyGraph::build(genders, std::vector<ParentLink>{}, std::vector<Union>{});
  // Changes the caller's map after the build, with one existing key and one new one, so a graph
  // still referring to that map would show either change.
  genders.assign(id("A"), Gender::MALE);
  genders.assign(id("B"), Gender::MALE);
  EXPECT_EQ(graph.gender_of(id("A")), Gender::FEMALE);
  EXPECT_FALSE(graph.genders().contains(id("B")));
}

TEST(FamilyGraph, IndexesKeepKeysInFirstInsertionOrder) {
  FamilyGraph graph = graph_of({link("P", "C2"), link("P", "C1"), link("Q", "C2"), link("Q", "C3")},
                               {union_of("Q", "P"), union_of("R", "Q")});
  // Parent links are keyed by child. C2 receives a second link third in order but keeps its first
  // place, giving C2, C1, C3. In the unions, Q is likewise already present when R and Q are
  // joined, so only R is appended.
  EXPECT_EQ(graph.parent_links().keys(), ids({"C2", "C1", "C3"}));
  EXPECT_EQ(graph.child_links().keys(), ids({"P", "Q"}));
  EXPECT_EQ(graph.unions().keys(), ids({"Q", "P", "R"}));
  std::vector<std::string> walked;
  for (auto [key, list] : graph.parent_links()) {
    for (const ParentLink& item : list) walked.push_back(std::string(key) + "<" + item.parent_identifier());
  }
  // The walk goes key by key, not in global insertion order: Q's link to C2 was added after P's
  // link to C1 but comes out before it, beside the other link of C2.
  EXPECT_EQ(walked, (std::vector<std::string>{id("C2") + "<" + id("P"), id("C2") + "<" + id("Q"),
                                              id("C1") + "<" + id("P"), id("C3") + "<" + id("Q")}));
}

TEST(FamilyGraph, CheckRefusesBreakingLinksWithFrenchMessages) {
  // One row: the links already stored, the link to check, and the expected message, where an empty
  // string means accepted.
  struct Case {
    const char* name;
    std::vector<ParentLink> existing;
    ParentLink candidate;
    std::string refusal;
  };
  // The rows also fix the precedence duplicate, then cycle, then limit, for links that break two
  // rules. With A and B as biological parents of C, and C as parent of P, adding P above C is both
  // a cycle and a third biological parent, and the cycle is reported. The limit counts biological
  // parents only: one biological and two adoptive still leave room for another biological one.
  std::vector<Case> cases = {
      {"biological then adoptive", {link("P", "C")}, link("P", "C", ParentLinkKind::ADOPTIVE), DUPLICATE},
      {"biological then guardian", {link("P", "C")}, link("P", "C", ParentLinkKind::GUARDIAN), DUPLICATE},
      {"foster then foster", {link("P", "C", ParentLinkKind::FOSTER)}, link("P", "C", ParentLinkKind::FOSTER),
       DUPLICATE},
      {"opposite direction is a cycle, not a duplicate", {link("P", "C")}, link("C", "P"), CYCLE},
      {"cycle through an adoptive link", {link("C", "X", ParentLinkKind::ADOPTIVE), link("X", "P")}, link("P", "C"),
       CYCLE},
      {"guardian link makes no ancestry", {link("C", "P", ParentLinkKind::GUARDIAN)}, link("P", "C"), ""},
      {"care link to a descendant is accepted", {link("C", "X"), link("X", "P")},
       link("P", "C", ParentLinkKind::FOSTER), ""},
      {"third biological parent", {link("A", "C"), link("B", "C")}, link("D", "C"), LIMIT},
      {"third and fourth adoptive parents",
       {link("A", "C"), link("B", "C"), link("E", "C", ParentLinkKind::ADOPTIVE)},
       link("D", "C", ParentLinkKind::ADOPTIVE), ""},
      {"biological next to one biological and two adoptive",
       {link("A", "C"), link("E", "C", ParentLinkKind::ADOPTIVE), link("F", "C", ParentLinkKind::ADOPTIVE)},
       link("D", "C"), ""},
      {"duplicate wins over cycle", {link("P", "C", ParentLinkKind::GUARDIAN), link("C", "P")}, link("P", "C"),
       DUPLICATE},
      {"cycle wins over limit", {link("A", "C"), link("B", "C"), link("C", "P")}, link("P", "C"), CYCLE},
      {"two parents of one gender pass", {link("A", "C")}, link("B", "C"), ""},
      {"long chain cycle", {link("C", "X1"), link("X1", "X2"), link("X2", "X3"), link("X3", "P")}, link("P", "C"),
       CYCLE},
      {"unrelated persons", {link("A", "B")}, link("X", "Y"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph for each row, so no row depends on the links of another.
    FamilyGraph graph = graph_of(c.existing);
    EXPECT_EQ(refusal_of(graph, c.candidate), c.refusal);
  }
}

TEST(FamilyGraph, ChecksEachLinkAgainstTheLinksAddedBeforeIt) {
  FamilyGraph graph;
  // A to B and B to C are accepted, so C to A closes a cycle and is not added. X becomes the
  // second biological parent of C, Y would be the third, and the guardian link repeats the pair A
  // and B despite its other kind.
  std::vector<ParentLink> wanted = {link("A", "B"), link("B", "C"), link("C", "A"), link("X", "C"), link("Y", "C"),
                                    link("A", "B", ParentLinkKind::GUARDIAN)};
  std::vector<std::string> refusals;
  for (const ParentLink& candidate : wanted) {
    std::string refusal = refusal_of(graph, candidate);
    refusals.push_back(refusal);
    if (refusal.empty()) graph.add_link(candidate);
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{"", "", CYCLE, "", LIMIT, DUPLICATE}));
  EXPECT_EQ(graph.parents_of(id("C")), ids({"B", "X"}));
}

TEST(FamilyGraph, GendersCanBeSetByTheHolder) {
  FamilyGraph graph = graph_of({link("A", "B")});
  graph.set_gender(id("B"), Gender::FEMALE);
  graph.set_gender(id("N"), Gender::MALE);
  graph.set_gender(id("B"), Gender::MALE);
  // Setting B again replaces its value without moving its key behind N. A appears in a link but
  // was given no gender, so it has no key here.
  EXPECT_EQ(graph.genders().keys(), ids({"B", "N"}));
  EXPECT_EQ(graph.gender_of(id("B")), Gender::MALE);
}

TEST(FamilyGraph, CopiesAreIndependent) {
  FamilyGraph original = graph_of({link("A", "B")});
  FamilyGraph copy = original;
  // Changes links and genders on the copy only; the original must show neither, which would fail
  // if the two shared an index.
  copy.add_link(link("B", "C"));
  copy.set_gender(id("C"), Gender::FEMALE);
  EXPECT_TRUE(original.children_of(id("B")).empty());
  EXPECT_EQ(copy.ancestors_of(id("C")), id_set({"A", "B", "C"}));
  EXPECT_FALSE(original.genders().contains(id("C")));
  FamilyGraph moved = std::move(copy);
  EXPECT_EQ(moved.children_of(id("B")), ids({"C"}));
  FamilyGraph assigned;
  assigned = original;
  EXPECT_EQ(assigned.children_of(id("A")), ids({"B"}));
}

TEST(FamilyGraph, AncestorWalkEndsOnStoredCycles) {
  // The graph is built with a loop already in it, so the ancestor walk has to remember visited
  // persons in order to end.
  FamilyGraph graph = graph_of({link("A", "B"), link("B", "C"), link("C", "A")});
  EXPECT_EQ(graph.ancestors_of(id("A")), id_set({"A", "B", "C"}));
  EXPECT_TRUE(graph.has_filiation_cycle());
  // A diamond: D reaches A through both B and C. Meeting a person twice on separate paths must not
  // be taken for a cycle.
  EXPECT_FALSE(graph_of({link("A", "B"), link("A", "C"), link("B", "D"), link("C", "D")}).has_filiation_cycle());
}

// The check read plainly: one ancestor walk from the parent.
std::string plain_refusal(const FamilyGraph& graph, const ParentLink& candidate) {
  // Both indexes are keyed by child, so together they hold the child's links of all kinds; a
  // repeated pair is refused whatever the two kinds are.
  for (const auto* index : {&graph.parent_links(), &graph.care_links()}) {
    for (const ParentLink& existing : index->list(candidate.child_identifier())) {
      if (existing.parent_identifier() == candidate.parent_identifier()) return DUPLICATE;
    }
  }
  // Care links stop here, after the duplicate test but before the ancestry one, which is why a
  // descendant may foster an ancestor.
  if (!corvanthel::domain::models::is_filiation(candidate.kind())) return "";
  // If the child is already among the parent's ancestors, the new link would close a loop.
  // Adoptive links are followed as well, since that is the default of the walk.
  if (graph.ancestors_of(candidate.parent_identifier()).count(candidate.child_identifier())) return CYCLE;
  if (candidate.kind() == ParentLinkKind::ADOPTIVE) return "";
  int biological = 0;
  for (const ParentLink& existing : graph.parent_links().list(candidate.child_identifier())) {
    biological += existing.kind() == ParentLinkKind::BIOLOGICAL;
  }
  return biological >= 2 ? LIMIT : "";
}

TEST(FamilyGraph, CheckSearchingFromBothEndsAgreesWithOneAncestorWalk) {
  // The fixed seed gives the same sequence of graphs on each run, so a failure can be reproduced
  // from the traced round.
  std::mt19937 random(17);
  // Biological appears twice, so it is drawn about two times in five, which helps children reach
  // the limit of two.
  const ParentLinkKind kinds[] = {ParentLinkKind::BIOLOGICAL, ParentLinkKind::BIOLOGICAL, ParentLinkKind::ADOPTIVE,
                                  ParentLinkKind::FOSTER, ParentLinkKind::GUARDIAN};
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    FamilyGraph graph;
    // From 5 to 64 persons, with four attempts per person, so small graphs become dense enough to
    // produce refusals.
    int size = 5 + static_cast<int>(random() % 60);
    for (int attempt = 0; attempt < size * 4; ++attempt) {
      std::string parent = numbered("n", random() % size);
      std::string child = numbered("n", random() % size);
      if (parent == child) continue;
      ParentLink candidate = link(parent, child, kinds[random() % 5]);
      std::string refusal = refusal_of(graph, candidate);
      ASSERT_EQ(refusal, plain_refusal(graph, candidate));
      // Both versions must see the same graph, and adding only accepted links is what makes the
      // absence of cycles checked after the loop a valid expectation.
      if (refusal.empty()) graph.add_link(candidate);
    }
    EXPECT_FALSE(graph.has_filiation_cycle());
  }
}

TEST(FamilyGraph, ManyThreadsReadOneGraph) {
  std::vector<ParentLink> links;
  // Builds a binary tree in which the parent of i is i / 2: p5 has the ancestors p2, p1 and p0, so
  // its set holds 4 with itself. Each child from 1 to 1999 occurs once, hence the 1999 keys
  // expected at the end.
  for (int i = 1; i < 2000; ++i) links.push_back(link(numbered("p", i / 2), numbered("p", i)));
  const FamilyGraph graph = graph_of(links);
  std::vector<std::thread> readers;
  // Sized before the threads start and never resized, so each thread can add to its own element
  // without a lock.
  std::vector<std::size_t> counts(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while the threads run; the
    // graph and the counts are shared by reference.
    readers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        counts[t] += graph.ancestors_of(id(numbered("p", i))).size();
        counts[t] += graph.parents_of(id(numbered("q", i))).size();
      }
    });
  }
  // All readers must finish before the counts are read, and before the graph they refer to is
  // destroyed.
  for (auto& reader : readers) reader.join();
  for (std::size_t count : counts) EXPECT_EQ(count, counts[0]);
  EXPECT_EQ(graph.parent_links().size(), 1999u);
}

}  // namespace
