/*
 * Compares two ways of suggesting a root on the same input: suggestion() runs suggest_root and
 * suggest_root_by_walks and expects the same person and count from both. The table test also
 * checks that answer against a written one, while the random test relies on the comparison alone.
 * The graph is built from the links and the person list is passed separately, so a link may name
 * somebody who is not in the list.
 */
#include "corvanthel/domain/root.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/fixtures/family.hpp"

namespace {

using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::models::LifeEvent;
using corvanthel::domain::models::ParentLink;
using corvanthel::domain::models::ParentLinkKind;
using corvanthel::domain::models::PartialDate;
using corvanthel::domain::models::Person;
using corvanthel::domain::root::suggest_root;
using corvanthel::domain::root::detail::suggest_root_by_walks;
using corvanthel::testing::graph_of;
using corvanthel::testing::link;
using corvanthel::testing::numbered;

// Without a year the birth is still an event, but one with no date; the cases on undated births
// depend on that.
Person person(std::string_view name, std::optional<int> born = std::nullopt) {
  std::optional<PartialDate> date;
  if (born) date = PartialDate(*born);
  return corvanthel::testing::person(name, LifeEvent(date));
}

// The suggestion as (first name, count), or ("", 0) for none.
std::pair<std::string, int> suggestion(const std::vector<Person>& persons, const FamilyGraph& graph) {
  auto result = suggest_root(persons, graph);
  auto plain = suggest_root_by_walks(persons, graph);
  EXPECT_EQ(result.has_value(), plain.has_value());
  if (!result) return {"", 0};
  // Identifiers are compared here because they tell two persons apart; the first name is returned
  // only to keep the expected values readable.
  EXPECT_EQ(result->first.identifier, plain->first.identifier);
  EXPECT_EQ(result->second, plain->second);
  return {result->first.first_name, result->second};
}

TEST(SuggestRoot, WorkedExamples) {
  using Expected = std::pair<std::string, int>;
  struct Case {
    const char* name;
    std::vector<Person> persons;
    std::vector<ParentLink> links;
    Expected expected;
  };
  // In "grandparents above one parent", C and D both have A, B, GA and GB above them, so the
  // counts tie at 4 and the later birth, 1992 against 1990, picks D. In the stored cycle, D
  // reaches C, then B, then A, and the walk back to C adds nothing: 3.
  std::vector<Case> cases = {
      {"empty list", {}, {link("A", "B")}, {"", 0}},
      {"nobody has a filiation parent", {person("A"), person("B")}, {link("A", "B", ParentLinkKind::FOSTER)},
       {"", 0}},
      {"an adoptive parent counts with their ancestors", {person("A"), person("B"), person("C")},
       {link("A", "B", ParentLinkKind::ADOPTIVE), link("G", "A")}, {"B", 2}},
      {"the younger child wins",
       {person("A"), person("B"), person("C", 1990), person("D", 1992)},
       {link("A", "C"), link("B", "C"), link("A", "D"), link("B", "D")}, {"D", 2}},
      {"grandparents above one parent",
       {person("A"), person("B"), person("C", 1990), person("D", 1992), person("GA"), person("GB")},
       {link("A", "C"), link("B", "C"), link("A", "D"), link("B", "D"), link("GA", "A"), link("GB", "A")},
       {"D", 4}},
      {"a dated birth beats an undated one", {person("U"), person("W", 1950)},
       {link("P1", "U"), link("P2", "U"), link("P3", "U"), link("Q1", "W"), link("Q2", "W"), link("Q3", "W")},
       {"W", 3}},
      {"a dated birth beats an undated one, reversed", {person("W", 1950), person("U")},
       {link("P1", "U"), link("P2", "U"), link("P3", "U"), link("Q1", "W"), link("Q2", "W"), link("Q3", "W")},
       {"W", 3}},
      {"same year: the earlier in the list", {person("V", 1950), person("W", 1950)},
       {link("P1", "V"), link("Q1", "W")}, {"V", 1}},
      {"both undated: the earlier in the list", {person("W"), person("V")}, {link("P1", "V"), link("Q1", "W")},
       {"W", 1}},
      {"the count leaves the person out", {person("C")}, {link("A", "C"), link("B", "C")}, {"C", 2}},
      {"ancestors outside the list count", {person("C")}, {link("A", "B"), link("B", "C")}, {"C", 2}},
      {"the qualifier plays no part", {person("X", 1950), person("Y")},
       {link("P", "X"), link("Q", "Y")}, {"X", 1}},
      {"stored cycle falls back on plain walks", {person("A"), person("B"), person("C"), person("D", 2000)},
       {link("A", "B"), link("B", "C"), link("C", "A"), link("C", "D")}, {"D", 3}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, including failures raised inside suggestion().
    SCOPED_TRACE(c.name);
    FamilyGraph graph = graph_of(c.links);
    EXPECT_EQ(suggestion(c.persons, graph), c.expected);
  }
}

TEST(SuggestRoot, PruningGivesThePlainResultOnRandomTrees) {
  // A fixed seed, so a failing round number can be replayed with the same standard library.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    int size = 2 + static_cast<int>(random() % 40);
    std::vector<Person> persons;
    std::vector<ParentLink> links;
    for (int i = 0; i < size; ++i) {
      std::optional<int> born;
      // About two persons in three get a year, and only from 1900 to 1904, so equal years are
      // frequent and the order of the list often has to decide.
      if (random() % 3 != 0) born = 1900 + static_cast<int>(random() % 5);
      persons.push_back(person(numbered("p", i), born));
      // Parents always have a smaller index: acyclic, with collapses.
      for (int k = 0; k < 3 && i > 0; ++k) {
        if (random() % 2 == 0) continue;
        // The loop condition i > 0 keeps this from being a modulo by zero; person 0 never gets a
        // parent.
        int parent = static_cast<int>(random() % i);
        auto kind = random() % 5 == 0 ? ParentLinkKind::ADOPTIVE : ParentLinkKind::BIOLOGICAL;
        ParentLink candidate = link(numbered("p", parent), numbered("p", i), kind);
        // Two of the three draws can hit the same parent. The later one is dropped even when its
        // kind differs, so a pair has at most one link.
        bool repeated = false;
        for (const auto& existing : links) {
          repeated = repeated || (existing.parent_identifier() == candidate.parent_identifier() &&
                                  existing.child_identifier() == candidate.child_identifier());
        }
        if (!repeated) links.push_back(candidate);
      }
    }
    // Leave some persons out of the list, and shuffle it.
    std::shuffle(persons.begin(), persons.end(), random);
    // Takes off from none up to half of the list: with 5 persons the modulo is 3, so 0 to 2 go. At
    // least one person stays, and the links still name those removed.
    persons.erase(persons.end() - static_cast<long>(random() % (persons.size() / 2 + 1)), persons.end());
    FamilyGraph graph = graph_of(links);
    // The returned pair is not needed: the expectations inside suggestion() are the test.
    suggestion(persons, graph);
  }
}

}  // namespace
