/*
 * Tests how persons of one or two family trees are paired: name folding and edit distance first,
 * then the evidence weighed for a pair, its total score, the one-to-one assignment and at last the
 * whole searches. Most tests fill a Tree, take its graph and either build a Side from both for the
 * detail functions or hand persons and graph to find_matches or find_duplicates. Scores are
 * compared as exact doubles, so the expected sums depend on the order of the additions. The later
 * tests check the fast searches against unpruned reference searches, from several threads too.
 */
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/matching_internals.hpp"
#include "corvanthel/domain/duplicate_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>

#include "bench/hostile_trees.hpp"
#include "bench/tree_generator.hpp"
#include "tests/fixtures/family.hpp"

namespace corvanthel::domain::matching {
namespace {

using detail::Candidate;
using detail::Evidence;
using detail::Side;
using graph::FamilyGraph;
using models::DateQualifier;
using models::Gender;
using models::LifeEvent;
using models::ParentLink;
using models::ParentLinkKind;
using models::PartialDate;
using models::Person;
using models::PersonFields;
using models::Union;
using models::UnionFields;
using corvanthel::testing::day;
using corvanthel::testing::identifier;

// With the default EXACT, a gap to another precise date counts strictly: 1850 against 1856 rules a
// pair out. Passing ABOUT, BEFORE or another vague qualifier lets the same gap through with a
// small weight.
PartialDate year_only(int year, DateQualifier qualifier = DateQualifier::EXACT) {
  return corvanthel::testing::year(year, qualifier);
}

// The tests fill this by position, so the order of the fields is part of its use: first name, last
// name, gender, birth, birth place, death. Swapping the two dates would still compile and quietly
// change what many cases test.
struct PersonSpec {
  std::string first_name;
  std::string last_name;
  Gender gender = Gender::UNKNOWN;
  std::optional<PartialDate> birth{};
  std::optional<std::string> birth_place{};
  std::optional<PartialDate> death{};
};

// A small tree: persons with given identifiers, parent links and unions.
class Tree {
 public:
  // The reference returned points into persons, so it holds only until a later add makes the
  // vector grow. The same number may be added twice, which the Side tests use to get two records
  // with one identifier.
  const std::string& add(int number, PersonSpec spec) {
    PersonFields fields{.first_name = spec.first_name, .last_name = spec.last_name};
    fields.identifier = identifier(number);
    fields.gender = spec.gender;
    fields.birth = LifeEvent(spec.birth, spec.birth_place);
    // A birth event is set even when it has neither date nor place, whereas the death is left
    // untouched unless a date is given.
    if (spec.death) fields.death = LifeEvent(spec.death);
    persons.emplace_back(std::move(fields));
    return persons.back().identifier;
  }
  // The parent comes first and the child second. Neither number is checked against persons, so a
  // link may name somebody who was never added.
  void parent(int parent, int child, ParentLinkKind kind = ParentLinkKind::BIOLOGICAL) {
    links.emplace_back(identifier(parent), identifier(child), kind);
  }
  // The order of the arguments is kept as first and second partner. Some tests call it both ways
  // round to show that a partner is found from either end of a union.
  void marry(int first, int second) {
    unions.emplace_back(UnionFields{.first_partner_identifier = identifier(first),
                                    .second_partner_identifier = identifier(second)});
  }
  // Takes the lists as they stand at the call, so persons, links and unions have to be complete
  // before it.
  FamilyGraph graph() const { return corvanthel::testing::gendered_graph(persons, links, unions); }

  // The order of insertion matters: a Side numbers its persons by it, which is why a test may name
  // the person added first by position 0.
  std::vector<Person> persons;
  std::vector<ParentLink> links;
  std::vector<Union> unions;
};

std::vector<std::string> words(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// ---------------------------------------------------------------------------
// Name folding and edit distance.

TEST(Normalize, FoldsNamesToLowercaseWordsWithoutAccentsNorPunctuation) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Two kinds of character part here. Those with a decomposition are taken apart: accents drop,
  // the fi ligature becomes two letters, and one half becomes 1 and 2 around a sign that turns
  // into a blank. Sharp s, œ and ł have none and stay as they are, apart from lowercasing. In the
  // ligature case the l after \x81 is not a hexadecimal digit, so the escape ends where it should.
  const std::vector<Case> cases = {
      {"accents and hyphen", "Élisabeth-Anne", "elisabeth anne"},
      {"doubled hyphen", "Jean--Pierre", "jean pierre"},
      {"apostrophe", "D'Artagnan", "d artagnan"},
      {"caron", "Dvořák", "dvorak"},
      {"stacked marks", "Nguyễn", "nguyen"},
      {"hyphen and acute", "Saint-Exupéry", "saint exupery"},
      {"sharp s is not case-folded", "Strauß", "strauß"},
      {"ligature oe keeps its identity", "Œuvray", "œuvray"},
      {"l with stroke keeps its identity", "Łukasz", "łukasz"},
      {"fi ligature decomposes", "\xEF\xAC\x81lles", "filles"},
      {"roman numerals in letters", "Louis XIV", "louis xiv"},
      {"fraction one half", "½", "1 2"},
      {"unknown-name marker", "?", ""},
      {"trailing marker", "Jean ?", "jean"},
      {"only signs", " -- '' ,.; ", ""},
      {"blanks trimmed and collapsed", "  Jean \t  Marie ", "jean marie"},
      {"final capital sigma becomes final small sigma", "ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
      {"superscript two", "x²", "x2"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize(c.input), c.expected);
  }
}

// Up to the maximum the result is the true distance; beyond it the value only says "too far". For
// abcd and wxyz four letters differ, yet with a maximum of 1 the answer is 2, while cccbb and
// cbbcc give 4 with a maximum of 2. Callers may therefore compare the result with their bound but
// not read a distance above it.
TEST(EditDistance, IsExactUpToTheBoundAndAboveItOtherwise) {
  struct Case {
    const char* first;
    const char* second;
    std::size_t maximum;
    std::size_t expected;
  };
  // Swapped letters cost two edits, as ab and ba show. The accented pairs fix the unit: é and ł
  // take two bytes each in UTF-8, so counting bytes would give 2 for élise and elise where one
  // character differs.
  const std::vector<Case> cases = {
      {"martin", "martyn", 1, 1},
      {"dupont", "dupond", 2, 1},
      {"lefevre", "lefebvre", 2, 1},
      {"jean", "jeanne", 1, 2},
      {"abcd", "wxyz", 1, 2},
      {"ab", "ba", 1, 2},
      {"cccbb", "cbbcc", 2, 4},
      {"", "abc", 3, 3},
      {"abc", "", 2, 3},
      {"", "", 0, 0},
      {"élise", "elise", 1, 1},
      {"łukasz", "lukasz", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    EXPECT_EQ(edit_distance(std::string_view(c.first), std::string_view(c.second), c.maximum),
              c.expected);
  }
}

// ---------------------------------------------------------------------------
// The matching view of a tree.

TEST(Side, FoldsLastNamesWithoutBlanksAndSplitsFirstNames) {
  Tree tree;
  tree.add(1, {"Jean-Pierre", "D'Artagnan"});
  tree.add(2, {"?", "?"});
  tree.add(3, {"Anne", "de la Tour"});
  tree.add(4, {"Louise", "Delatour"});
  const FamilyGraph graph = tree.graph();
  const Side side(tree.persons, graph);

  // The last name loses its blanks altogether, so that "de la Tour" and "Delatour" meet under the
  // one key delatour. First names stay a list of words, because they are compared word by word.
  EXPECT_EQ(side.last(identifier(1)), "dartagnan");
  EXPECT_EQ(side.first(identifier(1)), words({"jean", "pierre"}));
  EXPECT_EQ(side.last(identifier(2)), "");
  EXPECT_TRUE(side.first(identifier(2)).empty());
  EXPECT_EQ(side.last(identifier(3)), "delatour");
  EXPECT_EQ(side.last(identifier(4)), "delatour");
  // The key holds just the first word of the first names, here jean and not pierre. Relatives are
  // compared by this key, so a Louis-Marie and a Louis of the same last name count as shared.
  EXPECT_EQ(side.name_key(identifier(1)),
            std::make_pair(std::string("jean"), std::string("dartagnan")));
  EXPECT_EQ(side.name_key(identifier(2)), std::make_pair(std::string(), std::string()));
}

TEST(Side, LaterPersonWithTheSameIdentifierTakesTheEarlierPlace) {
  Tree tree;
  tree.add(1, {"Jean", "Martin"});
  tree.add(2, {"Paul", "Roux"});
  tree.add(1, {"Pierre", "Durand"});
  const FamilyGraph graph = tree.graph();
  const Side side(tree.persons, graph);
  // Three records but two places: the second record numbered 1 replaces the first at position 0
  // instead of being appended, so the positions of the others do not move.
  ASSERT_EQ(side.size(), 2u);
  EXPECT_EQ(side.identifier(0), identifier(1));
  EXPECT_EQ(side.last(identifier(1)), "durand");
}

TEST(Side, ListsOnlyRelativesAmongItsPersonsInTheGraphOrder) {
  Tree tree;
  tree.add(1, {"Jean", "Martin"});
  tree.add(2, {"Adoptif", "Martin"});
  tree.add(3, {"Biologique", "Martin"});
  tree.add(4, {"Nourricier", "Martin"});
  tree.add(5, {"Anne", "Roux"});
  tree.add(6, {"Paul", "Martin"});
  tree.parent(2, 1, ParentLinkKind::ADOPTIVE);
  tree.parent(3, 1);
  tree.parent(4, 1, ParentLinkKind::FOSTER);
  tree.parent(7, 1);  // a parent outside the persons
  tree.parent(1, 6);
  tree.marry(1, 5);
  tree.marry(5, 1);
  const FamilyGraph graph = tree.graph();
  const Side side(tree.persons, graph);

  // The adoptive parent was linked first and is still listed after the biological one. The foster
  // parent is not listed, nor is number 7, who is not among the persons.
  EXPECT_EQ(side.parents(identifier(1)), (std::vector<std::string>{identifier(3), identifier(2)}));
  // Two unions with the same partner give that partner twice. Code that counts partners has to
  // allow for the repetition.
  EXPECT_EQ(side.partners(identifier(1)), (std::vector<std::string>{identifier(5), identifier(5)}));
  EXPECT_EQ(side.children(identifier(1)), (std::vector<std::string>{identifier(6)}));
  // An identifier the side does not know gives an empty list rather than a failure.
  EXPECT_TRUE(side.parents(identifier(9)).empty());
}

// ---------------------------------------------------------------------------
// Name, date and place evidence.

TEST(SameLastName, GivesOneForEqualKeysAndSixTenthsForCloseVariants) {
  struct Case {
    const char* first;
    const char* second;
    double expected;
  };
  // The number of edits allowed grows with the length: none for gay and gai, one for the four
  // letters of roux and raux, two for the six of martin and mertun, while a third edit in mertuo
  // brings it to 0. Two empty keys are equal and give 1.0, so ruling out unknown last names is
  // left to the pair score.
  const std::vector<Case> cases = {
      {"martin", "martin", 1.0},    {"", "", 1.0},
      {"roux", "raux", 0.6},        {"roux", "rauz", 0.0},
      {"petit", "petyt", 0.6},      {"dupont", "dupond", 0.6},
      {"lefevre", "lefebvre", 0.6}, {"martin", "marton", 0.6},
      {"martin", "mertun", 0.6},    {"martin", "mertuo", 0.0},
      {"gay", "gai", 0.0},          {"", "martin", 0.0},
      {"durand", "martin", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    EXPECT_EQ(detail::same_last_name(c.first, c.second), c.expected);
  }
}

// An empty optional means that the names contradict each other and the pair is out. That differs
// from a weight without a reason, as with an empty side, which gives 0.05 and lets the other
// evidence decide.
TEST(FirstNames, WeighsFirstNamesOrFindsAContradiction) {
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::optional<Evidence> expected;
  };
  // The strongest relation wins: same first word 0.3, a word shared elsewhere 0.2, close spelling
  // 0.12, an initial 0.08. Close spelling takes a prefix of at least three letters or one edit in
  // words of four or more, so jean and jeanne pass while jo and jose, or ann and anu, are
  // contradictions. The initial may stand on either side.
  const std::vector<Case> cases = {
      {"empty side", {}, words({"jean"}), Evidence{0.05, std::nullopt}},
      {"both empty", {}, {}, Evidence{0.05, std::nullopt}},
      {"same first word", words({"jean", "pierre"}), words({"jean", "marie"}),
       Evidence{0.3, "même prénom"}},
      {"shared word elsewhere", words({"marie", "louise"}), words({"louise"}),
       Evidence{0.2, "un prénom en commun"}},
      {"prefix of three", words({"jean"}), words({"jeanne"}), Evidence{0.12, "prénoms proches"}},
      {"one substitution", words({"mathieu"}), words({"matthieu"}),
       Evidence{0.12, "prénoms proches"}},
      {"one substitution of four", words({"jean"}), words({"joan"}),
       Evidence{0.12, "prénoms proches"}},
      {"initial", words({"j"}), words({"jean"}), Evidence{0.08, "initiale du prénom"}},
      {"initial on the second side", words({"jean"}), words({"j"}),
       Evidence{0.08, "initiale du prénom"}},
      {"two different initials", words({"j"}), words({"p"}), std::nullopt},
      {"two-letter prefix", words({"jo"}), words({"jose"}), std::nullopt},
      {"three letters one apart", words({"ann"}), words({"anu"}), std::nullopt},
      {"unrelated", words({"jacques"}), words({"pierre"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::first_names(c.first, c.second), c.expected);
  }
}

TEST(Years, WeighsTwoDatesOfOneEventByTheirGap) {
  struct Case {
    const char* name;
    std::optional<PartialDate> first;
    std::optional<PartialDate> second;
    std::optional<Evidence> expected;
  };
  // This is the weight the pair score gives to births: last name 0.3, first name 0.3 and the same
  // birth year 0.25 make the 0.85 met in the later tests.
  const double w = 0.25;
  // With two precise dates, three years apart cost 0.1, five cost 0.2 and six are a contradiction.
  // One vague date is enough to widen this: 0.05 up to ten years, minus 0.2 up to fifteen, a
  // contradiction from sixteen. BETWEEN and OR count as precise and are read by their first date:
  // 1850 or 1852 against 1856 is a gap of six and is ruled out, though 1852 alone would be four
  // away.
  const std::vector<Case> cases = {
      {"absent first", std::nullopt, year_only(1850), Evidence{0.0, std::nullopt}},
      {"absent second", year_only(1850), std::nullopt, Evidence{0.0, std::nullopt}},
      {"same day", day(1850, 3, 12), day(1850, 3, 12), Evidence{w + 0.05, "nés le même jour"}},
      {"same year, first without a day", PartialDate(1850, 3), day(1850, 3, 12),
       Evidence{w, "nés la même année (1850)"}},
      {"same year, other day", day(1850, 3, 12), day(1850, 4, 12),
       Evidence{w, "nés la même année (1850)"}},
      {"same day but vague", day(1850, 3, 12, DateQualifier::ABOUT), day(1850, 3, 12),
       Evidence{w, "nés la même année (1850)"}},
      {"between with a day is precise",
       PartialDate(1850, 3, 12, DateQualifier::BETWEEN, day(1851, 1, 1)), day(1850, 3, 12),
       Evidence{w + 0.05, "nés le même jour"}},
      {"one year", year_only(1850), year_only(1851), Evidence{w * 0.6, "nés à un an près"}},
      {"one year vague", year_only(1851, DateQualifier::ABOUT), year_only(1850),
       Evidence{w * 0.6, "nés à un an près"}},
      {"three years precise", year_only(1850), year_only(1853), Evidence{-0.1, std::nullopt}},
      {"three years vague", year_only(1850), year_only(1853, DateQualifier::ESTIMATED),
       Evidence{0.05, "nés à 3 ans près (dates approximatives)"}},
      {"five years precise", year_only(1850), year_only(1855), Evidence{-0.2, std::nullopt}},
      {"six years precise", year_only(1850), year_only(1856), std::nullopt},
      {"six years before", year_only(1850, DateQualifier::BEFORE), year_only(1856),
       Evidence{0.05, "nés à 6 ans près (dates approximatives)"}},
      {"ten years after", year_only(1850), year_only(1860, DateQualifier::AFTER),
       Evidence{0.05, "nés à 10 ans près (dates approximatives)"}},
      {"eleven years calculated", year_only(1850, DateQualifier::CALCULATED), year_only(1861),
       Evidence{-0.2, std::nullopt}},
      {"fifteen years vague", year_only(1850, DateQualifier::ABOUT), year_only(1865),
       Evidence{-0.2, std::nullopt}},
      {"sixteen years vague", year_only(1850, DateQualifier::ABOUT), year_only(1866), std::nullopt},
      {"or is precise",
       PartialDate(1850, std::nullopt, std::nullopt, DateQualifier::OR, year_only(1852)),
       year_only(1856), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text "nés" only begins the reason; the gap and the weight passed in decide the number.
    EXPECT_EQ(detail::years(c.first, c.second, "nés", w), c.expected);
  }
}

// Just the town before the first comma counts, folded like a name, and the reason quotes it as the
// first side wrote it. A town that folds to nothing is not the same as a missing one: two question
// marks cost 0.05, while an absent or empty place is neutral.
TEST(Place, ComparesBirthPlacesUpToTheFirstComma) {
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
    Evidence expected;
  };
  const std::vector<Case> cases = {
      {"same town written two ways",
       " Saint-Malo , Ille-et-Vilaine",
       "saint malo",
       {0.1, "même lieu de naissance (Saint-Malo)"}},
      {"different towns", "Lyon", "Paris", {-0.05, std::nullopt}},
      {"question marks", "?", "?", {-0.05, std::nullopt}},
      {"leading comma", ", Rhône", ", Rhône", {-0.05, std::nullopt}},
      {"absent", std::nullopt, "Lyon", {0.0, std::nullopt}},
      {"empty", "Lyon", "", {0.0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::place(c.first, c.second), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Pair score.

struct TwoTrees {
  Tree local;
  Tree foreign;
};

// Builds both graphs and both sides anew for each call, so a test may change the trees between two
// calls. An empty result means that the pair is contradictory, which is not the same as a score of
// 0.0.
std::optional<detail::Scored> score_pair(const TwoTrees& trees, int one, int other) {
  const FamilyGraph local_graph = trees.local.graph();
  const FamilyGraph foreign_graph = trees.foreign.graph();
  const Side local(trees.local.persons, local_graph);
  const Side foreign(trees.foreign.persons, foreign_graph);
  return detail::score(local, foreign, identifier(one), identifier(other));
}

// The parts are 0.3 for the last name, 0.3 for the first, 0.3 for the same day, 0.1 for the town
// and 0.44 for the relatives. That makes 1.44, which is cut to 1.0.
TEST(Score, FirstWorkedExampleIsClampedToOneWithEveryReasonInOrder) {
  TwoTrees trees;
  trees.local.add(1, {"Jean Pierre", "Martin", Gender::MALE, day(1850, 3, 12), "Lyon"});
  trees.local.add(2, {"Louis", "Martin", Gender::MALE});
  trees.local.add(3, {"Marie", "Durand", Gender::FEMALE});
  trees.local.add(4, {"Anne", "Roux", Gender::FEMALE});
  trees.local.add(5, {"Paul", "Martin", Gender::MALE});
  trees.local.add(6, {"Claire", "Martin", Gender::FEMALE});
  trees.local.parent(2, 1);
  trees.local.parent(3, 1);
  trees.local.marry(1, 4);
  trees.local.parent(1, 5);
  trees.local.parent(1, 6);

  trees.foreign.add(11, {"Jean", "MARTIN", Gender::MALE, day(1850, 3, 12), "Lyon, Rhône"});
  trees.foreign.add(12, {"Louis", "Martin", Gender::MALE});
  trees.foreign.add(13, {"Marie", "Durand", Gender::FEMALE});
  trees.foreign.add(14, {"Anne", "Roux", Gender::FEMALE});
  trees.foreign.add(15, {"Paul", "Martin", Gender::MALE});
  trees.foreign.add(16, {"Louise", "Martin", Gender::FEMALE});
  trees.foreign.parent(12, 11);
  trees.foreign.parent(13, 11);
  trees.foreign.marry(11, 14);
  trees.foreign.parent(11, 15);
  trees.foreign.parent(11, 16);

  const auto scored = score_pair(trees, 1, 11);
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->score, 1.0);
  // The reasons follow the order in which the evidence is weighed: last name, first name, birth,
  // place, parents, partner, children. Claire and Louise share no first name, so Paul is the one
  // child counted.
  EXPECT_EQ(scored->reasons,
            words({"même nom", "même prénom", "nés le même jour", "même lieu de naissance (Lyon)",
                   "mêmes parents (Louis et Marie)", "même conjoint", "1 enfant de même prénom"}));
  EXPECT_TRUE(scored->grounded);

  const FamilyGraph local_graph = trees.local.graph();
  const FamilyGraph foreign_graph = trees.foreign.graph();
  const Side local(trees.local.persons, local_graph);
  const Side foreign(trees.foreign.persons, foreign_graph);
  // Positions 0 and 0 are persons 1 and 11, each the first added to its tree.
  const auto relatives = detail::relatives(local, foreign, 0, 0);
  // Two parents at 0.12, one partner at 0.15 and one child at 0.05. The sum is written out because
  // the comparison is exact: adding the same terms in another order could end on a neighbouring
  // double.
  EXPECT_EQ(relatives.score, 0.0 + 0.24 + 0.15 + 0.05);
}

// A close last name gives 0.3 × 0.6 = 0.18, the first name 0.3, a vague gap of two years 0.05, and
// the fathers Jacques and Pierre take off 0.15, which leaves 0.38.
TEST(Score, SecondWorkedExampleGivesTheDoubleNearestToThirtyEightHundredths) {
  TwoTrees trees;
  trees.local.add(1, {"Marie", "Dupont", Gender::FEMALE, year_only(1820, DateQualifier::ABOUT)});
  trees.local.add(2, {"Jacques", "Dupont", Gender::MALE});
  trees.local.parent(2, 1);
  trees.foreign.add(11, {"Marie Louise", "Dupond", Gender::UNKNOWN, year_only(1822)});
  trees.foreign.add(12, {"Pierre", "Dupond", Gender::MALE});
  trees.foreign.parent(12, 11);

  const auto scored = score_pair(trees, 1, 11);
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->score, 0.38);
  EXPECT_EQ(scored->reasons,
            words({"noms proches", "même prénom", "nés à 2 ans près (dates approximatives)"}));
  // The relatives count against this pair, so it is the birth dates, weak as they are, that ground
  // it.
  EXPECT_TRUE(scored->grounded);
}

TEST(Score, RulesOutEachContradictionEvenWhenEverythingElseAgrees) {
  struct Case {
    const char* name;
    PersonSpec local;
    PersonSpec foreign;
  };
  // Both sides start from a record that agrees on everything, dates and town included. Each case
  // then changes one field, so the empty result can come from that field alone.
  const PersonSpec base{"Jean", "Martin", Gender::MALE, day(1850, 3, 12), "Lyon", year_only(1900)};
  // Works on a copy of the base record, so no case inherits a change from the one before it.
  auto with = [&](auto change) {
    PersonSpec spec = base;
    change(spec);
    return spec;
  };
  const std::vector<Case> cases = {
      {"man and woman", base, with([](PersonSpec& s) { s.gender = Gender::FEMALE; })},
      {"births six years apart", base, with([](PersonSpec& s) { s.birth = day(1856, 3, 12); })},
      {"local last name folds to nothing", with([](PersonSpec& s) { s.last_name = "?"; }),
       with([](PersonSpec& s) { s.last_name = "?"; })},
      {"unrelated last names", base, with([](PersonSpec& s) { s.last_name = "Durand"; })},
      {"foreign last name folds to nothing", base, with([](PersonSpec& s) { s.last_name = "?"; })},
      {"unrelated first names", base, with([](PersonSpec& s) { s.first_name = "Pierre"; })},
      {"deaths six years apart", base, with([](PersonSpec& s) { s.death = year_only(1906); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoTrees trees;
    trees.local.add(1, c.local);
    trees.foreign.add(2, c.foreign);
    // The pair must have no score at all. A pair with much against it but no contradiction is
    // still scored, down to 0.0.
    EXPECT_FALSE(score_pair(trees, 1, 2));
  }
}

TEST(Score, WeighsRelativesByTheirNameKeys) {
  struct Case {
    const char* name;
    // Runs once persons 1 and 11 are in their trees, and adds the relatives around them.
    std::function<void(TwoTrees&)> build;  // persons 1 (local) and 11 (foreign) exist
    double relatives;
    std::vector<std::string> reasons;
  };
  // Local parents are 2, 3, 4; foreign parents 12, 13, 14; partners 5, 6 and 15,
  // 16; children 7, 8, 9 and 17, 18, 19.
  const std::vector<Case> cases = {
      {"one shared parent quotes its first name as stored",
       [](TwoTrees& t) {
         // Louis-Marie and Louis share the key louis, martin. The reason takes the name from the
         // local record, unfolded.
         t.local.add(2, {"Louis-Marie", "Martin", Gender::MALE});
         t.local.parent(2, 1);
         t.foreign.add(12, {"Louis", "MARTIN", Gender::MALE});
         t.foreign.parent(12, 11);
       },
       0.12, words({"même parent (Louis-Marie)"})},
      {"a third shared parent adds nothing",
       [](TwoTrees& t) {
         // Three shared parents would make 3 × 0.12 = 0.36, but the bonus stops at 0.24. The
         // reason still names all three, in the local order, although the foreign tree links them
         // in another.
         t.local.add(2, {"Louis", "Martin", Gender::MALE});
         t.local.add(3, {"Marie", "Durand", Gender::FEMALE});
         t.local.add(4, {"Anne", "Roux", Gender::FEMALE});
         t.local.parent(2, 1);
         t.local.parent(3, 1);
         t.local.parent(4, 1, ParentLinkKind::ADOPTIVE);
         t.foreign.add(12, {"Louis", "Martin", Gender::MALE});
         t.foreign.add(13, {"Marie", "Durand", Gender::FEMALE});
         t.foreign.add(14, {"Anne", "Roux", Gender::FEMALE});
         t.foreign.parent(14, 11, ParentLinkKind::ADOPTIVE);
         t.foreign.parent(12, 11);
         t.foreign.parent(13, 11);
       },
       0.24, words({"mêmes parents (Louis et Marie et Anne)"})},
      {"shared father with contradicting mothers takes no penalty",
       [](TwoTrees& t) {
         // One parent in common outweighs the disagreement of the others: Marie and Jeanne
         // contradict each other, yet the penalty applies only when no parent is shared.
         t.local.add(2, {"Louis", "Martin", Gender::MALE});
         t.local.add(3, {"Marie", "Durand", Gender::FEMALE});
         t.local.parent(2, 1);
         t.local.parent(3, 1);
         t.foreign.add(12, {"Louis", "Martin", Gender::MALE});
         t.foreign.add(13, {"Jeanne", "Durand", Gender::FEMALE});
         t.foreign.parent(12, 11);
         t.foreign.parent(13, 11);
       },
       0.12, words({"même parent (Louis)"})},
      {"contradicting fathers and mothers give one penalty",
       [](TwoTrees& t) {
         // Fathers are compared with fathers and mothers with mothers. Both comparisons fail here,
         // and the penalty of 0.15 is taken once.
         t.local.add(2, {"Louis", "Martin", Gender::MALE});
         t.local.add(3, {"Marie", "Durand", Gender::FEMALE});
         t.local.parent(2, 1);
         t.local.parent(3, 1);
         t.foreign.add(12, {"Pierre", "Martin", Gender::MALE});
         t.foreign.add(13, {"Jeanne", "Durand", Gender::FEMALE});
         t.foreign.parent(12, 11);
         t.foreign.parent(13, 11);
       },
       -0.15,
       {}},
      {"fathers with one first name and other last names are neutral",
       [](TwoTrees& t) {
         // Their keys differ, so there is no bonus, and their first names agree, so there is no
         // penalty either.
         t.local.add(2, {"Louis", "Martin", Gender::MALE});
         t.local.parent(2, 1);
         t.foreign.add(12, {"Louis", "Dupont", Gender::MALE});
         t.foreign.parent(12, 11);
       },
       0.0,
       {}},
      {"parents of unknown gender or unknown name are never compared",
       [](TwoTrees& t) {
         // With no gender on either side, Louis and Pierre cannot be set against each other as
         // fathers. A mother whose first name folds to nothing gives nothing to compare with
         // Jeanne.
         t.local.add(2, {"Louis", "Martin"});
         t.local.add(3, {"?", "Durand", Gender::FEMALE});
         t.local.parent(2, 1);
         t.local.parent(3, 1);
         t.foreign.add(12, {"Pierre", "Martin"});
         t.foreign.add(13, {"Jeanne", "Durand", Gender::FEMALE});
         t.foreign.parent(12, 11);
         t.foreign.parent(13, 11);
       },
       0.0,
       {}},
      {"two local parents with one key count once and quote the later",
       [](TwoTrees& t) {
         // Both local fathers have the key louis, martin and so count as one, worth 0.12 and not
         // 0.24. The adoptive one is listed last, and it is his first name that the reason quotes.
         t.local.add(2, {"Louis", "Martin", Gender::MALE});
         t.local.add(3, {"Louis Jean", "Martin", Gender::MALE});
         t.local.parent(2, 1);
         t.local.parent(3, 1, ParentLinkKind::ADOPTIVE);
         t.foreign.add(12, {"Louis", "Martin", Gender::MALE});
         t.foreign.parent(12, 11);
       },
       0.12, words({"même parent (Louis Jean)"})},
      {"two shared partners give one bonus",
       [](TwoTrees& t) {
         t.local.add(5, {"Anne", "Roux", Gender::FEMALE});
         t.local.add(6, {"Rose", "Blanc", Gender::FEMALE});
         t.local.marry(1, 5);
         // Here person 1 is the second partner of the union, which must not matter. Two shared
         // partners are still worth 0.15 together.
         t.local.marry(6, 1);
         t.foreign.add(15, {"Anne", "Roux", Gender::FEMALE});
         t.foreign.add(16, {"Rose", "Blanc", Gender::FEMALE});
         t.foreign.marry(11, 15);
         t.foreign.marry(11, 16);
       },
       0.15, words({"même conjoint"})},
      {"a parents penalty balanced by a shared partner",
       [](TwoTrees& t) {
         // The penalty of 0.15 and the partner's 0.15 cancel out. The reason is still given, but a
         // total of 0.0 does not ground the pair.
         t.local.add(2, {"Louis", "Martin", Gender::MALE});
         t.local.parent(2, 1);
         t.local.add(5, {"Anne", "Roux", Gender::FEMALE});
         t.local.marry(1, 5);
         t.foreign.add(12, {"Pierre", "Martin", Gender::MALE});
         t.foreign.parent(12, 11);
         t.foreign.add(15, {"Anne", "Roux", Gender::FEMALE});
         t.foreign.marry(11, 15);
       },
       0.0, words({"même conjoint"})},
      {"children compared by first name only, each name once",
       [](TwoTrees& t) {
         // The last names Martin and Roux are ignored for children. Two local children named Paul
         // against one foreign Paul count as one shared name, worth 0.05.
         t.local.add(7, {"Paul", "Martin"});
         t.local.add(8, {"Paul", "Martin"});
         t.local.parent(1, 7);
         t.local.parent(1, 8);
         t.foreign.add(17, {"Paul", "Roux"});
         t.foreign.parent(11, 17);
       },
       0.05, words({"1 enfant de même prénom"})},
      {"three shared children reach the cap with the exact count",
       [](TwoTrees& t) {
         // Three names at 0.05 would make 0.15; the bonus stops at 0.1 while the text keeps the
         // count of three.
         for (int i = 0; i < 3; ++i) {
           const char* name = i == 0 ? "Paul" : i == 1 ? "Rose" : "Luc";
           t.local.add(7 + i, {name, "Martin"});
           t.local.parent(1, 7 + i);
           t.foreign.add(17 + i, {name, "Martin"});
           t.foreign.parent(11, 17 + i);
         }
       },
       0.1, words({"3 enfants de même prénom"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoTrees trees;
    trees.local.add(1, {"Jean", "Martin", Gender::MALE});
    trees.foreign.add(11, {"Jean", "Martin", Gender::MALE});
    c.build(trees);
    const FamilyGraph local_graph = trees.local.graph();
    const FamilyGraph foreign_graph = trees.foreign.graph();
    const Side local(trees.local.persons, local_graph);
    const Side foreign(trees.foreign.persons, foreign_graph);
    // Dereferencing the results of find is sound because persons 1 and 11 are added just above,
    // before the case adds its own.
    const auto relatives = detail::relatives(local, foreign, *local.find(identifier(1)),
                                             *foreign.find(identifier(11)));
    EXPECT_EQ(relatives.score, c.relatives);
    EXPECT_EQ(relatives.reasons, c.reasons);
    const auto scored = score_pair(trees, 1, 11);
    ASSERT_TRUE(scored);
    // Persons 1 and 11 have neither dates nor places, so the sign of the relatives' total alone
    // decides whether the pair is grounded.
    EXPECT_EQ(scored->grounded, c.relatives > 0);
  }
}

TEST(Score, ClampsTheTotalAndNeverGroundsOnNamesAndPlacesAlone) {
  TwoTrees trees;
  // A variant (0.18), no first names (0.05), births four years apart (-0.2),
  // deaths four years apart (-0.2), other towns (-0.05), a parents penalty
  // (-0.15): -0.37 in all.
  trees.local.add(1, {"?", "Dupont", Gender::MALE, year_only(1850), "Lyon", year_only(1900)});
  trees.local.add(2, {"Louis", "Dupont", Gender::MALE});
  trees.local.parent(2, 1);
  trees.foreign.add(11,
                    {"Jean", "Dupond", Gender::MALE, year_only(1854), "Paris", year_only(1904)});
  trees.foreign.add(12, {"Pierre", "Dupond", Gender::MALE});
  trees.foreign.parent(12, 11);
  auto scored = score_pair(trees, 1, 11);
  ASSERT_TRUE(scored);
  // The negative total is cut to 0.0 and the pair is still returned, since nothing in it is a
  // contradiction.
  EXPECT_EQ(scored->score, 0.0);
  EXPECT_FALSE(scored->grounded);
  // Penalties leave no reason behind, and neither does the 0.05 for missing first names, so one
  // line remains out of six pieces of evidence.
  EXPECT_EQ(scored->reasons, words({"noms proches"}));

  TwoTrees names_only;
  names_only.local.add(1, {"Jean", "Martin", Gender::MALE, std::nullopt, "Lyon"});
  names_only.foreign.add(11, {"Jean", "Martin", Gender::UNKNOWN, std::nullopt, "Lyon"});
  scored = score_pair(names_only, 1, 11);
  ASSERT_TRUE(scored);
  // The terms stand in the order of last name, first name, birth, death, place and relatives,
  // zeros included. Unknown gender against male is not a contradiction.
  EXPECT_EQ(scored->score, 0.3 * 1.0 + 0.3 + 0.0 + 0.0 + 0.1 + 0.0);
  // Names and a town make about 0.7 here, yet many namesakes of one town would reach that. Only
  // dates or relatives that speak for the pair can ground it.
  EXPECT_FALSE(scored->grounded);
  EXPECT_EQ(scored->reasons, words({"même nom", "même prénom", "même lieu de naissance (Lyon)"}));
}

// ---------------------------------------------------------------------------
// Assignment.

Candidate candidate(double score, int local, int foreign, bool grounded = true) {
  // Grounded by default, because an ungrounded candidate is never sure and would hide what the
  // margin does. The single reason shows whether assign passes reasons through untouched.
  return Candidate{score, identifier(local), identifier(foreign), {"r"}, grounded};
}

// Candidates are taken from the highest score down, equal scores by identifiers, and one whose
// local or foreign person is already taken is dropped. A pair is sure from 0.8 if it is grounded
// and no candidate sharing one of its persons follows within less than 0.1. From 0.5 it is kept as
// doubtful.
TEST(Assign, KeepsBestScoresOneToOneAndMarksRivalsDoubtful) {
  struct Expected {
    int local;
    int foreign;
    double score;
    bool sure;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::vector<Expected> expected;
  };
  const int A = 1, B = 2, X = 11, Y = 12;
  // The exact margin is delicate: in doubles 0.85 - 0.75 comes out slightly below 0.1, so testing
  // that difference against 0.1 would wrongly count the rival. Limits apply before rounding:
  // 0.7999 is shown as 0.8 but is not sure. The double nearest to 0.835 lies just below it and
  // gives 0.83, whereas multiplying by 100 first would reach 83.5. The value 0.625 is exact and
  // goes to the even 0.62.
  const std::vector<Case> cases = {
      {"rival within the margin",
       {candidate(0.85, A, X), candidate(0.78, A, Y)},
       {{A, X, 0.85, false}}},
      {"rival exactly at the margin does not count",
       {candidate(0.85, A, X), candidate(0.75, A, Y)},
       {{A, X, 0.85, true}}},
      {"equal scores: the first by identifiers is kept, doubtful",
       {candidate(0.9, A, Y), candidate(0.9, A, X)},
       {{A, X, 0.9, false}}},
      {"a higher candidate is not a rival",
       {candidate(0.95, B, X), candidate(0.9, A, X), candidate(0.82, A, Y)},
       {{B, X, 0.95, false}, {A, Y, 0.82, true}}},
      {"just below the sure score is rounded up but not sure",
       {candidate(0.7999, A, X)},
       {{A, X, 0.8, false}}},
      {"just below the doubtful score gives nothing", {candidate(0.4999, A, X)}, {}},
      {"ungrounded is never sure", {candidate(0.9, A, X, false)}, {{A, X, 0.9, false}}},
      {"candidates below the doubtful score still rival",
       {candidate(0.85, A, X), candidate(0.76, B, X)},
       {{A, X, 0.85, false}}},
      {"correctly rounded score", {candidate(0.835, A, X)}, {{A, X, 0.83, true}}},
      {"exact half goes to the even hundredth", {candidate(0.625, A, X)}, {{A, X, 0.62, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto matches = detail::assign(c.candidates);
    // Stops the test when the counts differ, as the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(matches.size(), c.expected.size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
      EXPECT_EQ(matches[i].local, identifier(c.expected[i].local));
      EXPECT_EQ(matches[i].foreign, identifier(c.expected[i].foreign));
      EXPECT_EQ(matches[i].score, c.expected[i].score);
      EXPECT_EQ(matches[i].sure, c.expected[i].sure);
      EXPECT_EQ(matches[i].reasons, words({"r"}));
    }
  }
}

// ---------------------------------------------------------------------------
// Pairing of two trees.

TEST(FindMatches, EmptyListsGiveNoMatch) {
  Tree tree;
  tree.add(1, {"Jean", "Martin"});
  const FamilyGraph graph = tree.graph();
  const FamilyGraph empty;
  EXPECT_TRUE(find_matches({}, empty, tree.persons, graph).empty());
  EXPECT_TRUE(find_matches(tree.persons, graph, {}, empty).empty());
}

TEST(FindMatches, PairsACopiedRecordAtOnce) {
  TwoTrees trees;
  trees.local.add(1, {"Jean", "Martin", Gender::MALE});
  trees.local.add(2, {"?", "?"});
  // Another first name and another gender would rule out any scored pair. The same identifier with
  // a close last name is enough to take it as a copy at 1.0, with a single reason in place of the
  // evidence.
  trees.foreign.add(1, {"Pierre", "Martyn", Gender::FEMALE});
  // Both last names fold to nothing and therefore count as equal, so an unknown name does not stop
  // a copied record from being recognised.
  trees.foreign.add(2, {"Paul", "?"});
  const auto matches = find_matches(trees.local.persons, trees.local.graph(), trees.foreign.persons,
                                    trees.foreign.graph());
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0],
            (Match{identifier(1), identifier(1), 1.0, true, words({"même fiche (arbre copié)"})}));
  EXPECT_EQ(matches[1],
            (Match{identifier(2), identifier(2), 1.0, true, words({"même fiche (arbre copié)"})}));
}

TEST(FindMatches, SameIdentifierWithUnrelatedLastNamesIsScoredInItsBlock) {
  TwoTrees trees;
  trees.local.add(1, {"Jean", "Martin", Gender::MALE, year_only(1850)});
  trees.local.add(2, {"Jean", "Durand", Gender::MALE, year_only(1850)});
  // Shares its identifier with the local Martin but not a last name, so it is no copy. It is
  // scored among the Durands instead, where local person 2 gets 0.3 + 0.3 + 0.25 = 0.85.
  trees.foreign.add(1, {"Jean", "Durand", Gender::MALE, year_only(1850)});
  const auto matches = find_matches(trees.local.persons, trees.local.graph(), trees.foreign.persons,
                                    trees.foreign.graph());
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0], (Match{identifier(2), identifier(1), 0.85, true,
                               words({"même nom", "même prénom", "nés la même année (1850)"})}));
}

TEST(FindMatches, CopiedRecordIsDoubtfulBesideAStrongRival) {
  struct Case {
    const char* name;
    int rival;        // identifier of the other foreign candidate of local 5
    bool full_score;  // the rival scores 1.0 (else 0.97)
    int paired_with;  // the foreign person that local 5 is paired with
  };
  // The copy always stands at 1.0. A rival with the same day, father and wife sums to 1.17 and is
  // cut to 1.0, so the identifiers decide: 3 sorts before 5, and 9 after it. With the year alone
  // and no wife it gets 0.3 + 0.3 + 0.25 + 0.12 = 0.97, which loses but lies within 0.1.
  const std::vector<Case> cases = {
      {"an equal rival sorting first takes the local person", 3, true, 3},
      {"an equal rival sorting last leaves the copy", 9, true, 5},
      {"a rival above 0.9 makes the copy doubtful", 3, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoTrees trees;
    trees.local.add(5, {"Jean", "Martin", Gender::MALE, day(1850, 3, 12)});
    trees.local.add(6, {"Louis", "Martin", Gender::MALE});
    trees.local.parent(6, 5);
    trees.local.add(7, {"Anne", "Roux", Gender::FEMALE});
    trees.local.marry(5, 7);
    // Has no birth date, parent or partner, so its 1.0 can come only from the shared identifier.
    trees.foreign.add(5, {"Jean", "Martin", Gender::MALE});
    trees.foreign.add(c.rival, {"Jean", "Martin", Gender::MALE,
                                c.full_score ? day(1850, 3, 12) : year_only(1850)});
    trees.foreign.add(16, {"Louis", "Martin", Gender::MALE});
    trees.foreign.parent(16, c.rival);
    if (c.full_score) {
      trees.foreign.add(17, {"Anne", "Roux", Gender::FEMALE});
      trees.foreign.marry(c.rival, 17);
    }
    const auto matches = find_matches(trees.local.persons, trees.local.graph(),
                                      trees.foreign.persons, trees.foreign.graph());
    const auto of_local = std::find_if(matches.begin(), matches.end(),
                                       [](const Match& m) { return m.local == identifier(5); });
    ASSERT_NE(of_local, matches.end());
    EXPECT_EQ(of_local->foreign, identifier(c.paired_with));
    EXPECT_EQ(of_local->score, 1.0);
    EXPECT_FALSE(of_local->sure);
    // Its local person taken, the other foreign candidate stays unpaired.
    const int unpaired = c.paired_with == 5 ? c.rival : 5;
    EXPECT_TRUE(std::none_of(matches.begin(), matches.end(),
                             [&](const Match& m) { return m.foreign == identifier(unpaired); }));
  }
}

// Lin and Li are one edit apart, but such short names allow no edits. The foreign LI must
// therefore reach the local Li, although the Lin has the same first name and year and is listed
// first.
TEST(FindMatches, ComparesOnlyTheBlockOfTheFoldedLastName) {
  TwoTrees trees;
  trees.local.add(1, {"Wei", "Lin", Gender::MALE, year_only(1900)});
  trees.local.add(2, {"Wei", "Li", Gender::MALE, year_only(1900)});
  trees.foreign.add(11, {"Wei", "LI", Gender::MALE, year_only(1900)});
  const auto matches = find_matches(trees.local.persons, trees.local.graph(), trees.foreign.persons,
                                    trees.foreign.graph());
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].local, identifier(2));
}

TEST(FindMatches, RaisesACandidateWhoseRelativesAreSurelyPaired) {
  for (bool through_partner : {false, true}) {
    SCOPED_TRACE(through_partner ? "partner" : "parent");
    TwoTrees trees;
    // The relative is a copied record whose first name differs on the two
    // sides, so that the pair of the child shares no relative's name.
    trees.local.add(1, {"Jean", "Martin"});
    trees.local.add(2, {"Louis", "Martin"});
    trees.foreign.add(11, {"Jean", "Martin"});
    trees.foreign.add(2, {"Pierre", "Martin"});
    // In this variant the copied person is the partner of local person 1 but the parent of foreign
    // person 11. The bonus asks that a relative be surely paired, not that it hold the same role
    // on both sides.
    if (through_partner) {
      trees.local.marry(1, 2);
      trees.foreign.parent(2, 11);
    } else {
      trees.local.parent(2, 1);
      trees.foreign.parent(2, 11);
    }
    const auto matches = find_matches(trees.local.persons, trees.local.graph(),
                                      trees.foreign.persons, trees.foreign.graph());
    ASSERT_EQ(matches.size(), 2u);
    // Names alone give 0.6, and the bonus of 0.2 brings it to exactly 0.8. It also grounds the
    // pair, which would otherwise stay doubtful. The copied relative scores 1.0 and so comes first
    // in the list.
    EXPECT_EQ(matches[1],
              (Match{identifier(1), identifier(11), 0.8, true,
                     words({"même nom", "même prénom", "proches déjà reconnus identiques"})}));
  }
}

// Two limits are met exactly, so both must include their own value: 0.3 to be kept until the
// bonus, and 0.5 to be reported after it. A strict comparison at either would lose the pair.
TEST(FindMatches, KeepsACandidateAtExactlyThirtyHundredthsForTheBonus) {
  // A variant (0.3 × 0.6) and close first names (0.12) make exactly 0.3; the
  // surely paired parent raises it to a doubtful 0.5.
  TwoTrees trees;
  trees.local.add(1, {"Jean", "Dupont"});
  trees.local.add(2, {"Louis", "Dupont"});
  trees.local.parent(2, 1);
  trees.foreign.add(11, {"Jeanne", "Dupond"});
  trees.foreign.add(2, {"Pierre", "Dupont"});
  trees.foreign.parent(2, 11);
  const auto matches = find_matches(trees.local.persons, trees.local.graph(), trees.foreign.persons,
                                    trees.foreign.graph());
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(
      matches[1],
      (Match{identifier(1), identifier(11), 0.5, false,
             words({"noms proches", "prénoms proches", "proches déjà reconnus identiques"})}));
}

TEST(FindMatches, OrdersSureBeforeDoubtfulThenByRoundedScoreThenLocalIdentifier) {
  TwoTrees trees;
  // Three independent pairs with equal evidence, listed in reverse order of
  // their local identifiers, and one weaker doubtful pair.
  for (int i : {3, 2, 1}) {
    // The years are 1820, 1840 and 1860. Precise births twenty years apart contradict each other,
    // so the three Jean Martins of one last name give no crossed pairs and no rivals.
    trees.local.add(i, {"Jean", "Martin", Gender::MALE, year_only(1800 + 20 * i)});
    trees.foreign.add(10 + i, {"Jean", "Martin", Gender::MALE, year_only(1800 + 20 * i)});
  }
  // Without dates or relatives this pair has 0.6 and no ground, so it is doubtful and must come
  // after the sure ones.
  trees.local.add(4, {"Jean", "Roux", Gender::MALE});
  trees.foreign.add(14, {"Jean", "Roux", Gender::MALE});
  const auto matches = find_matches(trees.local.persons, trees.local.graph(), trees.foreign.persons,
                                    trees.foreign.graph());
  ASSERT_EQ(matches.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(matches[i].local, identifier(i + 1));
    EXPECT_EQ(matches[i].score, 0.85);
    EXPECT_TRUE(matches[i].sure);
  }
  EXPECT_EQ(matches[3],
            (Match{identifier(4), identifier(14), 0.6, false, words({"même nom", "même prénom"})}));
}

// ---------------------------------------------------------------------------
// Duplicates within one tree.

TEST(FindDuplicates, ReportsFromExactlyThreeQuartersWithOrderedIdentifiers) {
  Tree tree;
  // 0.3 + 0.3 + 0.25 × 0.6 is exactly 0.75.
  tree.add(9, {"Jean", "Martin", Gender::MALE, year_only(1850)});
  // Added after number 9, yet it has to be named first in the duplicate: the order inside a pair
  // is that of the identifiers, not of the list.
  tree.add(4, {"Jean", "Martin", Gender::MALE, year_only(1851)});
  // 0.3 + 0.05 + 0.3 + 0.0 + 0.1 is just below 0.75.
  tree.add(5, {"?", "Durand", Gender::FEMALE, day(1850, 1, 1), "Lyon"});
  // In decimals this sum would be 0.75 as well. The rounding of the doubles along the way leaves
  // it just short, so this pair guards the order of the additions as much as the limit itself.
  tree.add(6, {"?", "Durand", Gender::FEMALE, day(1850, 1, 1), "Lyon"});
  const auto duplicates = find_duplicates(tree.persons, tree.graph());
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0], (Duplicate{identifier(4), identifier(9), 0.75,
                                      words({"même nom", "même prénom", "nés à un an près"})}));
}

TEST(FindDuplicates, SortsByRoundedScoreThenIdentifiers) {
  Tree tree;
  // The three pairs reach 0.3 + 0.3 + 0.3 = 0.9 for the same day, 0.85 for the same year and 0.75
  // for births a year apart. The highest score belongs to the highest identifiers, so sorting by
  // identifiers alone would fail.
  tree.add(8, {"Jean", "Martin", Gender::MALE, day(1850, 1, 1)});
  tree.add(7, {"Jean", "Martin", Gender::MALE, day(1850, 1, 1)});
  tree.add(2, {"Paul", "Roux", Gender::MALE, year_only(1700)});
  tree.add(1, {"Paul", "Roux", Gender::MALE, year_only(1700)});
  tree.add(3, {"Anne", "Blanc", Gender::FEMALE, year_only(1600)});
  tree.add(4, {"Anne", "Blanc", Gender::FEMALE, year_only(1601)});
  const auto duplicates = find_duplicates(tree.persons, tree.graph());
  ASSERT_EQ(duplicates.size(), 3u);
  EXPECT_EQ(duplicates[0].first, identifier(7));
  EXPECT_EQ(duplicates[0].score, 0.9);
  EXPECT_EQ(duplicates[1].first, identifier(1));
  EXPECT_EQ(duplicates[1].second, identifier(2));
  EXPECT_EQ(duplicates[1].score, 0.85);
  EXPECT_EQ(duplicates[2].first, identifier(3));
  EXPECT_EQ(duplicates[2].score, 0.75);
}

// Pairs that score high enough may still be two different persons. Where a case expects no report,
// its evidence mostly stays at 0.75 or above, so that the rule on namesakes and not the score
// leaves the pair out.
TEST(FindDuplicates, LeavesNamesakesOut) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> build;  // adds persons 1 and 2 at least
    bool reported;
  };
  // Two Jean Martin, 0.85 without relatives.
  auto jean = [](int number, Tree& tree, const char* first = "Jean",
                 std::optional<PartialDate> birth = year_only(1850)) {
    tree.add(number, {first, "Martin", Gender::MALE, birth});
  };
  auto father = [](int number, Tree& tree, const char* first) {
    tree.add(number, {first, "Martin", Gender::MALE});
  };
  // Two children of each, named alike: 0.1 more.
  auto two_children = [](Tree& tree) {
    tree.add(5, {"Paul", "Martin"});
    tree.add(6, {"Luc", "Martin"});
    tree.add(7, {"Paul", "Martin"});
    tree.add(8, {"Luc", "Martin"});
    tree.parent(1, 5);
    tree.parent(1, 6);
    tree.parent(2, 7);
    tree.parent(2, 8);
  };
  const std::vector<Case> cases = {
      {"plain duplicate",
       [&](Tree& t) {
         jean(1, t);
         jean(2, t);
       },
       true},
      {"different second first names",
       [&](Tree& t) {
         // Both records have a second first name and the two differ. A second name that is missing
         // on one side, as in the next case, contradicts nothing.
         jean(1, t, "Jean Pierre");
         jean(2, t, "Jean Marie");
       },
       false},
      {"one first name against two",
       [&](Tree& t) {
         jean(1, t, "Jean");
         jean(2, t, "Jean Marie");
       },
       true},
      {"same two first names",
       [&](Tree& t) {
         jean(1, t, "Jean Marie");
         jean(2, t, "Jean Marie");
       },
       true},
      {"ancestor through an adoption",
       [&](Tree& t) {
         jean(1, t);
         jean(2, t);
         father(3, t, "Paul");
         // Person 1 becomes the grandparent of person 2 through Paul. The adoptive link must count
         // as a step of the line, or the two would be reported at 0.85.
         t.parent(1, 3, ParentLinkKind::ADOPTIVE);
         t.parent(3, 2);
       },
       false},
      {"partners",
       [&](Tree& t) {
         jean(1, t);
         jean(2, t);
         t.marry(2, 1);
       },
       false},
      {"vague births a year apart",
       [&](Tree& t) {
         t.add(1, {"Jean", "Martin", Gender::MALE, year_only(1850, DateQualifier::ABOUT), "Lyon"});
         t.add(2, {"Jean", "Martin", Gender::MALE, year_only(1851), "Lyon"});
         two_children(t);
       },
       true},
      {"vague births two years apart",
       [&](Tree& t) {
         // Still worth 0.3 + 0.3 + 0.05 + 0.1 + 0.1 = 0.85 with the town and the children, so the
         // score would report it. The births one year apart are accepted and those two years apart
         // are not, even when one of them is vague.
         t.add(1, {"Jean", "Martin", Gender::MALE, year_only(1850, DateQualifier::ABOUT), "Lyon"});
         t.add(2, {"Jean", "Martin", Gender::MALE, year_only(1852), "Lyon"});
         two_children(t);
       },
       false},
      {"siblings born another year",
       [&](Tree& t) {
         // The shared father lifts this pair to 0.6 + 0.15 + 0.12 = 0.87. Siblings with births in
         // different years are nevertheless taken as two children given the same name.
         jean(1, t);
         jean(2, t, "Jean", year_only(1851));
         father(3, t, "Louis");
         t.parent(3, 1);
         t.parent(3, 2);
       },
       false},
      {"siblings with an unknown birth",
       [&](Tree& t) {
         jean(1, t);
         jean(2, t, "Jean", std::nullopt);
         father(3, t, "Louis");
         t.parent(3, 1);
         t.parent(3, 2);
         // The two wives named alike are there for the score. Without them the pair has 0.6 + 0.12
         // = 0.72 and would fall short anyway, so the rule about siblings would not be tested;
         // with them it reaches 0.87.
         t.add(4, {"Marie", "Roux", Gender::FEMALE});
         t.add(5, {"Marie", "Roux", Gender::FEMALE});
         t.marry(1, 4);
         t.marry(2, 5);
       },
       false},
      {"siblings born the same year",
       [&](Tree& t) {
         jean(1, t);
         jean(2, t);
         father(3, t, "Louis");
         t.parent(3, 1);
         t.parent(3, 2);
       },
       true},
      {"fathers who are two persons with contradicting first names",
       [&](Tree& t) {
         // The same day and town make up for the penalty on the fathers: 0.3 + 0.3 + 0.3 + 0.1 -
         // 0.15 = 0.85. The pair is dropped because Louis and Pierre are distinct fathers whose
         // first names contradict each other.
         t.add(1, {"Jean", "Martin", Gender::MALE, day(1850, 1, 1), "Lyon"});
         t.add(2, {"Jean", "Martin", Gender::MALE, day(1850, 1, 1), "Lyon"});
         father(3, t, "Louis");
         father(4, t, "Pierre");
         t.parent(3, 1);
         t.parent(4, 2);
       },
       false},
      {"fathers who are two persons with close first names",
       [&](Tree& t) {
         jean(1, t);
         jean(2, t);
         father(3, t, "Louis");
         // A second record for the father is itself a possible duplicate, so two father records
         // alone prove nothing. Louis and Louis Marie even share a key and add 0.12.
         father(4, t, "Louis Marie");
         t.parent(3, 1);
         t.parent(4, 2);
       },
       true},
      {"names folding to nothing",
       [&](Tree& t) {
         t.add(1, {"?", "?", Gender::MALE, year_only(1850)});
         t.add(2, {"?", "?", Gender::MALE, year_only(1850)});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    c.build(tree);
    const auto duplicates = find_duplicates(tree.persons, tree.graph());
    // Looks for the pair 1 and 2 only, since the relatives added by a case may form duplicates of
    // their own.
    const bool reported = std::any_of(duplicates.begin(), duplicates.end(), [](const Duplicate& d) {
      return d.first == identifier(1) && d.second == identifier(2);
    });
    EXPECT_EQ(reported, c.reported);
  }
}

// ---------------------------------------------------------------------------
// The prunings give exactly the plain results.

struct RandomTree {
  Tree tree;
  std::vector<Person> persons() const { return tree.persons; }
};

RandomTree random_tree(std::mt19937& random, int first_number, int count) {
  // Small pools make collisions frequent. They hold close variants such as Martin and Martyn, two
  // spellings with one folded key, names too short for an edit, and a name that folds to nothing.
  static const std::vector<const char*> last_names = {"Martin",     "Martyn",   "Marton", "Dupont",
                                                      "Dupond",     "Li",       "Lin",    "?",
                                                      "de la Tour", "Delatour", "Durand"};
  static const std::vector<const char*> first_names = {
      "Jean",         "Jeanne", "J", "Jean Pierre", "Jean Marie", "Marie",
      "Marie Louise", "Louis",  "?", "Pierre",      "Paul"};
  static const std::vector<const char*> places = {"Lyon", "Lyon, Rhône", "Paris", "?", ""};
  // EXACT is listed twice so that precise dates come up in two draws out of five. The gaps that
  // rule a pair out need them.
  static const std::vector<DateQualifier> qualifiers = {DateQualifier::EXACT, DateQualifier::EXACT,
                                                        DateQualifier::ABOUT, DateQualifier::BEFORE,
                                                        DateQualifier::ESTIMATED};
  // Draws from the engine passed in, like the other choices here, so a seed named by a failing
  // trace can be run again.
  auto pick = [&](const auto& items) { return items[random() % items.size()]; };
  RandomTree result;
  for (int i = 0; i < count; ++i) {
    PersonSpec spec{pick(first_names), pick(last_names)};
    spec.gender = static_cast<Gender>(random() % 3);
    if (random() % 4 != 0) {
      const int year = 1800 + static_cast<int>(random() % 60);
      // Full days fall on one of two days in two months, so that equal days really occur.
      spec.birth = random() % 3 == 0 ? day(year, 1 + random() % 2, 1 + random() % 2)
                                     : year_only(year, pick(qualifiers));
    }
    if (random() % 2 == 0) {
      const char* place = pick(places);
      // An empty place is stored about half the time and left out otherwise. The search then meets
      // both an empty text and no place at all.
      if (*place != '\0' || random() % 2 == 0) spec.birth_place = place;
    }
    // Deaths run from 1870 to 1889 and births end in 1859, so nobody dies before being born.
    if (random() % 4 == 0) spec.death = year_only(1870 + static_cast<int>(random() % 20));
    result.tree.add(first_number + i, spec);
  }
  // Starts at 1 because the remainder by i picks an earlier person and the first has none. A
  // person may draw the same one as biological parent, adoptive parent and partner, which the
  // searches have to cope with.
  for (int i = 1; i < count; ++i) {
    // Links only towards earlier persons keep the filiation acyclic.
    if (random() % 2 == 0) result.tree.parent(first_number + random() % i, first_number + i);
    if (random() % 5 == 0) {
      result.tree.parent(first_number + random() % i, first_number + i, ParentLinkKind::ADOPTIVE);
    }
    if (random() % 4 == 0) result.tree.marry(first_number + random() % i, first_number + i);
  }
  return result;
}

// The search gives exactly the duplicates of the plain one-thread search,
// and its compact pairs name the same persons with the same scores, in the
// same order, their records being those duplicates. Returns how many.
std::size_t expect_plain_duplicates(const std::vector<Person>& persons, const FamilyGraph& graph) {
  const auto plain = detail::find_duplicates_unpruned(persons, graph);
  EXPECT_EQ(find_duplicates(persons, graph), plain);
  const auto pairs = find_duplicate_pairs(persons, graph);
  EXPECT_EQ(pairs.size(), plain.size());
  // Differences are counted and checked once after the loop. With tens of thousands of pairs, one
  // expectation for each would bury the result. The checks further down work the same way.
  std::size_t differing = 0;
  // Unequal sizes have failed an expectation by now, but that does not stop the function, so the
  // loop must stay within the shorter list.
  for (std::size_t i = 0; i < std::min(pairs.size(), plain.size()); ++i) {
    differing += persons[pairs[i].first].identifier != plain[i].first ||
                 persons[pairs[i].second].identifier != plain[i].second || pairs[i].score != plain[i].score;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(duplicate_records(persons, graph, pairs), plain);
  // The same records a few at a time, in order.
  const DuplicateRecords search(persons, graph);
  EXPECT_EQ(search.size(), plain.size());
  std::vector<Duplicate> visited;
  std::size_t largest = 0;
  search.visit_records(7, [&](std::vector<Duplicate>& records) {
    largest = std::max(largest, records.size());
    // Copies the records out in the order given, so that the pieces of at most seven can be
    // compared as one list with the reference.
    visited.insert(visited.end(), records.begin(), records.end());
  });
  EXPECT_LE(largest, 7u);
  EXPECT_EQ(visited, plain);
  // The search's compact table given in parts of every size, down to a
  // few pairs: scores grouped while they fit, a score split by the earlier
  // identifier where it does not. A part holds more only for one earlier
  // identifier and one score.
  const detail::Side side(persons, graph);
  const detail::DuplicateTable table(side);
  EXPECT_EQ(table.size(), plain.size());
  // (A few pairs only where they are few: each part is one pass over the
  // table.)
  const std::size_t few = plain.size() < 2000 ? 3 : plain.size() / 16;
  // With no duplicates the last part size is 0, and the table must then not call the visitor at
  // all. For the 44850 pairs of the identical persons the smallest size is 44850 / 16 = 2803.
  for (const std::size_t part : {few, plain.size() / 4 + 1, plain.size()}) {
    SCOPED_TRACE(part);
    std::vector<Duplicate> given;
    std::size_t oversized = 0;
    table.visit_in_order(part, [&](std::span<const detail::SidePair> pairs) {
      EXPECT_FALSE(pairs.empty());
      const std::size_t from = given.size();
      for (const detail::SidePair& pair : pairs) {
        const std::string& one = side.identifier(pair.one);
        const std::string& other = side.identifier(pair.other);
        // A pair holds two positions in the side, which say nothing about the order of the
        // identifiers, so the smaller identifier is put first here. The reasons stay empty, as the
        // table gives none and they are not compared.
        given.push_back(Duplicate{std::min(one, other), std::max(one, other), pair.score, {}});
      }
      if (pairs.size() > part) {
        const auto begin = given.begin() + static_cast<std::ptrdiff_t>(from);
        // A part may exceed its size only if it cannot be divided further. One pair with another
        // first identifier or another score shows that it could have been, and counts the part as
        // a fault.
        oversized += std::any_of(begin, given.end(), [&](const Duplicate& d) {
          return d.first != given[from].first || d.score != given[from].score;
        });
      }
    });
    EXPECT_EQ(oversized, 0u);
    EXPECT_EQ(given.size(), plain.size());
    std::size_t different = 0;
    for (std::size_t i = 0; i < std::min(given.size(), plain.size()); ++i) {
      different += given[i].first != plain[i].first || given[i].second != plain[i].second ||
                   given[i].score != plain[i].score;
    }
    EXPECT_EQ(different, 0u);
  }
  // Each person's own duplicates, read from its pairs alone, are those of
  // the whole search that name it, in the same order.
  std::unordered_map<std::string, std::vector<const Duplicate*>> named;
  // Walking the reference in its own order gives each person a list in that same order, which the
  // comparison below relies on. The pointers stay good because plain is never changed.
  for (const Duplicate& duplicate : plain) {
    named[duplicate.first].push_back(&duplicate);
    named[duplicate.second].push_back(&duplicate);
  }
  std::size_t unlike = 0;
  for (Side::Index index = 0; index < side.size(); ++index) {
    const std::vector<detail::SidePair> own = table.duplicates_of(index);
    const auto it = named.find(side.identifier(index));
    const std::size_t expected = it == named.end() ? 0 : it->second.size();
    // Counts the person once and moves on, since the loop below would read past the end of the
    // shorter list.
    if (own.size() != expected) {
      ++unlike;
      continue;
    }
    for (std::size_t i = 0; i < own.size(); ++i) {
      const std::string& one = side.identifier(own[i].one);
      const std::string& other = side.identifier(own[i].other);
      const Duplicate& duplicate = *it->second[i];
      unlike += std::min(one, other) != duplicate.first || std::max(one, other) != duplicate.second ||
                own[i].score != duplicate.score;
    }
  }
  EXPECT_EQ(unlike, 0u);
  // The score of one pair alone: that of the duplicate, none for any other
  // pair (every pair where the persons are few, else each person's next
  // ones).
  std::size_t misread = 0;
  std::map<std::pair<Side::Index, Side::Index>, double> scores;
  for (const Duplicate& duplicate : plain) {
    const Side::Index one = *side.find(duplicate.first);
    const Side::Index other = *side.find(duplicate.second);
    // Keyed by the lower position first, whichever identifier sorts first, so that the double loop
    // below can look pairs up with one < other.
    scores.emplace(std::minmax(one, other), duplicate.score);
    // Asked both ways round: the score of a pair must not depend on which person is named first.
    misread += table.score_of(one, other) != duplicate.score || table.score_of(other, one) != duplicate.score;
  }
  for (Side::Index one = 0; one < side.size(); ++one) {
    // Up to 600 persons every pair is tried. Beyond that each person is tried with the next seven,
    // as the bound of one + 8 is itself left out.
    const Side::Index last = side.size() <= 600 ? side.size() : std::min<Side::Index>(side.size(), one + 8);
    for (Side::Index other = one + 1; other < last; ++other) {
      const auto score = table.score_of(one, other);
      const auto listed = scores.find({one, other});
      // A missing score also counts as a misreading where a duplicate is listed, because an empty
      // optional never equals a number.
      misread += listed == scores.end() ? score.has_value() : score != listed->second;
    }
  }
  EXPECT_EQ(misread, 0u);
  // Ordered by the position of the person named first, read whole and in
  // ranges.
  std::vector<Duplicate> by_first = plain;
  // The sort must be stable: duplicates with the same first person keep the order they had by
  // score. The key is the position of that person in the side, which may differ from the order of
  // the identifiers.
  std::stable_sort(by_first.begin(), by_first.end(), [&side](const Duplicate& x, const Duplicate& y) {
    return *side.find(x.first) < *side.find(y.first);
  });
  const detail::DuplicatesByFirst ordered(table);
  EXPECT_EQ(ordered.size(), plain.size());
  // The third range asks for more than is left and must be cut: from 5 of 10 duplicates, a request
  // for 10 gives 5. The last one starts at the very end and must give nothing.
  for (const auto& [from, count] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, plain.size()}, {plain.size() / 3, 7}, {plain.size() / 2, plain.size()}, {plain.size(), 3}}) {
    SCOPED_TRACE(from);
    const std::vector<detail::SidePair> read = ordered.range(from, count);
    const std::size_t expected = std::min(count, plain.size() - from);
    EXPECT_EQ(read.size(), expected);
    std::size_t apart = 0;
    for (std::size_t i = 0; i < std::min(read.size(), expected); ++i) {
      const Duplicate& duplicate = by_first[from + i];
      apart += std::min(side.identifier(read[i].one), side.identifier(read[i].other)) != duplicate.first ||
               std::max(side.identifier(read[i].one), side.identifier(read[i].other)) != duplicate.second ||
               read[i].score != duplicate.score;
    }
    EXPECT_EQ(apart, 0u);
  }
  return plain.size();
}

TEST(Prunings, FindDuplicatesGivesExactlyThePlainResult) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const RandomTree random_persons = random_tree(random, 1, 120);
    const FamilyGraph graph = random_persons.tree.graph();
    const auto pruned = find_duplicates(random_persons.tree.persons, graph);
    EXPECT_EQ(pruned, detail::find_duplicates_unpruned(random_persons.tree.persons, graph));
    expect_plain_duplicates(random_persons.tree.persons, graph);
  }
}

TEST(Prunings, TheDuplicateTableReadsNothingOfItsSideOnceMade) {
  const auto file = bench::hostile_tree(bench::HostileShape::ONE_NAME, 120);
  const FamilyGraph graph = file.graph();
  auto side = std::make_unique<Side>(file.persons, graph);
  const detail::DuplicateTable table(*side);
  const detail::DuplicatesByFirst ordered(table);
  const std::vector<detail::SidePair> all = table.pairs();
  const std::vector<detail::SidePair> own = table.duplicates_of(60);
  // The side is gone from here on. The table and the view ordered by first person must answer from
  // their own data, or these reads would touch freed memory.
  side.reset();
  // Two empty lists would compare equal and prove nothing, so position 60 has to have duplicates.
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(table.pairs(), all);
  EXPECT_EQ(table.duplicates_of(60), own);
  EXPECT_EQ(ordered.range(0, all.size()).size(), all.size());
}

TEST(Prunings, OneSurnameFilesGiveExactlyThePlainResult) {
  using bench::HostileShape;
  struct Case {
    const char* name;
    HostileShape shape;
    std::size_t count;
    std::size_t duplicates;
  };
  // The counts are fixed numbers because agreement with the reference alone would not show a
  // mistake that both searches make. Among 300 identical persons every pair is a duplicate, which
  // makes 44850.
  const std::vector<Case> cases = {
      {"identical persons", HostileShape::IDENTICAL, 300, 300 * 299 / 2},
      {"numbered parent and child pairs born the same year", HostileShape::PARENT_CHILD_PAIRS, 400, 0},
      {"numbered first names born the same year", HostileShape::NUMBERED, 400, 0},
      {"a line of numbered generations", HostileShape::CHAIN, 500, 0},
      {"a line of alike generations", HostileShape::ALIKE_CHAIN, 300, 0},
      // Six men a year: 50 years of 15 pairs, 49 neighbouring years of 36.
      {"one name, births over fifty years", HostileShape::ONE_NAME, 300, 50 * 15 + 49 * 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = bench::hostile_tree(c.shape, c.count);
    EXPECT_EQ(expect_plain_duplicates(file.persons, file.graph()), c.duplicates);
  }
  // Alike persons that the second first names, the births a year or more
  // apart, the days and the places tell apart or not.
  auto mixed = bench::hostile_tree(HostileShape::IDENTICAL, 240);
  const std::vector<const char*> first_names = {"Jean", "Jean Pierre", "Jean Marie", "Pierre Jean", "Jean Pierre Marie"};
  // The name, year, day and place repeat with periods 5, 7, 3 and 4. Their product, 420, exceeds
  // the 240 persons, so no two of them share all four remainders and the combinations stay varied.
  for (std::size_t i = 0; i < mixed.persons.size(); ++i) {
    PersonFields fields = mixed.persons[i].fields();
    fields.first_name = first_names[i % first_names.size()];
    // The division is in integers: the remainders 0 to 6 become 0, 0, 1, 1, 2, 2, 3, which gives
    // births from 1899 to 1902.
    const int year = 1899 + static_cast<int>(i % 7) / 2;
    fields.birth = LifeEvent(i % 3 == 0 ? day(year, 5, 1 + static_cast<int>(i % 2)) : year_only(year),
                             i % 4 == 0 ? std::optional<std::string>("Paris") : fields.birth.place());
    if (i % 5 == 0) fields.death = LifeEvent(year_only(1950 + static_cast<int>(i % 3)));
    mixed.persons[i] = Person(std::move(fields));
  }
  EXPECT_GT(expect_plain_duplicates(mixed.persons, mixed.graph()), 0u);
}

TEST(Prunings, BlocksCutIntoSlicesOnSeveralThreadsGiveExactlyThePlainResult) {
  // A few names for thousands of persons: blocks of hundreds, whose pairs
  // are scored in many slices at once.
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const RandomTree random_persons = random_tree(random, 1, 3000);
    const FamilyGraph graph = random_persons.tree.graph();
    const auto pruned = find_duplicates(random_persons.tree.persons, graph);
    EXPECT_FALSE(pruned.empty());
    EXPECT_EQ(pruned, detail::find_duplicates_unpruned(random_persons.tree.persons, graph));
  }
}

// The cheap bound may let through pairs that turn out not to be duplicates, but it must not reject
// one that is. Each rejected pair is therefore scored in full and has to miss the score or the
// ground.
TEST(Prunings, TheScoreBoundNeverLeavesOutAPairThatIsADuplicate) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const RandomTree random_persons = random_tree(random, 1, 150);
    const FamilyGraph graph = random_persons.tree.graph();
    const detail::Side side(random_persons.tree.persons, graph);
    std::size_t left_out = 0;
    for (detail::Side::Index one = 0; one < side.size(); ++one) {
      for (detail::Side::Index other = one + 1; other < side.size(); ++other) {
        // Checked in one direction only: what the quick test calls namesakes the full test must
        // too, while the full test may find more.
        if (detail::namesakes_by_names_or_births(side, one, other)) {
          EXPECT_TRUE(detail::namesakes(side, one, other)) << side.identifier(one) << " " << side.identifier(other);
        }
        if (detail::may_be_duplicate(side, one, other)) continue;
        ++left_out;
        const auto scored = detail::score(side, side, one, other);
        EXPECT_FALSE(scored && scored->score >= DUPLICATE_SCORE && scored->grounded)
            << side.identifier(one) << " " << side.identifier(other);
      }
    }
    // Without a single rejected pair the expectations above would never have run.
    EXPECT_GT(left_out, 0u);
  }
}

TEST(Prunings, HostileBlocksGiveExactlyThePlainResult) {
  for (const auto& generated : {bench::same_surname_pairs(600), bench::alike_undated_children(300)}) {
    const FamilyGraph graph = generated.graph();
    EXPECT_EQ(find_duplicates(generated.persons, graph),
              detail::find_duplicates_unpruned(generated.persons, graph));
  }
  // The same shapes with dates and second parents, so that pairs pass the
  // bound and reach the namesakes tests.
  auto dated = bench::alike_undated_children(200);
  // Dates every third person, with years that run through 1852, 1851, 1850 and 1853. Some
  // neighbours then agree on the year and others lie one to three years apart.
  for (std::size_t i = 2; i < dated.persons.size(); i += 3) {
    dated.persons[i].birth = models::LifeEvent(models::PartialDate(1850 + static_cast<int>(i % 4)));
  }
  const FamilyGraph graph = dated.graph();
  const auto duplicates = find_duplicates(dated.persons, graph);
  EXPECT_FALSE(duplicates.empty());
  EXPECT_EQ(duplicates, detail::find_duplicates_unpruned(dated.persons, graph));
}

TEST(Prunings, LinesOfDescentDecideOnlyWhatTheAncestorWalkDecides) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const RandomTree random_persons = random_tree(random, 1, 150);
    const FamilyGraph graph = random_persons.tree.graph();
    const detail::LinesOfDescent lines(graph);
    std::size_t named = 0;
    std::size_t wrong = 0;
    // The two quick answers may both be no, which leaves the pair undecided and passes as correct.
    // What they do decide must agree with the walk through the ancestors, for each ordered pair of
    // persons.
    for (graph::PersonNumber a = 0; a < graph.person_count(); ++a) {
      for (graph::PersonNumber p = 0; p < graph.person_count(); ++p) {
        if (lines.cannot_descend(a, p)) wrong += graph.is_ancestor(a, p);
        if (!lines.descends(a, p)) continue;
        ++named;
        wrong += !graph.is_ancestor(a, p);
      }
    }
    EXPECT_EQ(wrong, 0u);
    // A person counts as being on their own line, so one named pair for each person would be
    // trivial. More than that means that real ancestors were named.
    EXPECT_GT(named, graph.person_count());
  }
  // Along a single line every ancestor is named.
  const auto line = bench::hostile_tree(bench::HostileShape::ALIKE_CHAIN, 50);
  const FamilyGraph graph = line.graph();
  const detail::LinesOfDescent lines(graph);
  for (std::size_t i = 0; i < line.persons.size(); ++i) {
    for (std::size_t j = 0; j < line.persons.size(); ++j) {
      const auto above = graph.number_of(line.persons[i].identifier);
      const auto below = graph.number_of(line.persons[j].identifier);
      // The persons of the chain stand from the oldest generation to the youngest, so a lower
      // index is an ancestor. On such a line no pair may be left undecided: exactly one of the two
      // answers is yes.
      EXPECT_EQ(lines.descends(above, below), i <= j);
      EXPECT_EQ(lines.cannot_descend(above, below), i > j);
    }
  }
}

TEST(Prunings, FindMatchesGivesExactlyThePlainResult) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const RandomTree local = random_tree(random, 1, 100);
    // The foreign tree shares part of its identifiers with the local one.
    const RandomTree foreign = random_tree(random, 70, 100);
    const FamilyGraph local_graph = local.tree.graph();
    const FamilyGraph foreign_graph = foreign.tree.graph();
    const auto pruned =
        find_matches(local.tree.persons, local_graph, foreign.tree.persons, foreign_graph);
    EXPECT_EQ(pruned, detail::find_matches_unpruned(local.tree.persons, local_graph,
                                                    foreign.tree.persons, foreign_graph));
  }
}

TEST(Prunings, GiveExactlyThePlainResultsOnAGeneratedTree) {
  // Large enough for the per-search tables to grow, with a surname block, a
  // collapsed pedigree, unknown names and every kind of date.
  const auto generated = bench::generate_tree({.person_count = 12000, .seed = 21});
  const FamilyGraph graph = generated.graph();
  const auto duplicates = find_duplicates(generated.persons, graph);
  EXPECT_FALSE(duplicates.empty());
  EXPECT_EQ(duplicates, detail::find_duplicates_unpruned(generated.persons, graph));

  // The two slices overlap in 4000 persons, who are copies of themselves, and both use the graph
  // of the whole tree. That graph also knows relatives outside a slice, whom its side must leave
  // out.
  const std::vector<Person> local(generated.persons.begin(), generated.persons.begin() + 8000);
  const std::vector<Person> foreign(generated.persons.begin() + 4000, generated.persons.end());
  const auto matches = find_matches(local, graph, foreign, graph);
  EXPECT_FALSE(matches.empty());
  EXPECT_EQ(matches, detail::find_matches_unpruned(local, graph, foreign, graph));
}

TEST(Concurrency, SearchesOnSharedRecordsGiveTheSameResultsOnEveryThread) {
  const auto generated = bench::generate_tree({.person_count = 3000, .seed = 5});
  const FamilyGraph graph = generated.graph();
  const auto expected_duplicates = find_duplicates(generated.persons, graph);
  const std::vector<Person> local(generated.persons.begin(), generated.persons.begin() + 2000);
  const std::vector<Person> foreign(generated.persons.begin() + 1000, generated.persons.end());
  const auto expected_matches = find_matches(local, graph, foreign, graph);
  // Each thread writes to its own int, so no lock is needed. A vector of bool would pack
  // neighbouring flags into one word and make the threads interfere.
  std::vector<int> agreements(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < agreements.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        agreements[t] += find_duplicates(generated.persons, graph) == expected_duplicates;
        agreements[t] += find_matches(local, graph, foreign, graph) == expected_matches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Three rounds of two comparisons give six agreements for each thread. The counts are read after
  // the joins.
  EXPECT_EQ(agreements, std::vector<int>(4, 6));
}

// ---------------------------------------------------------------------------
// Memos.

TEST(Memos, GiveTheSameResultsAcrossThreadsAndAfterEviction) {
  // Both answers are taken before any thread starts, so they serve as the reference for what the
  // threads read later.
  const auto expected_last = detail::same_last_name("lefevre", "lefebvre");
  const auto expected_first = detail::first_names(words({"mathieu"}), words({"matthieu"}));
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Each thread goes through 500 names shifted by its own number, so nearly all of them are
        // shared. The threads then look up and store the same entries at about the same time.
        const std::string name = "martin" + std::to_string(i % 500 + t);
        // Asks twice in a row, so that an answer just worked out is compared with one that may
        // come from the memo.
        if (detail::same_last_name("martin", name) != detail::same_last_name("martin", name)) {
          ++failures[t];
        }
        if (detail::same_last_name("lefevre", "lefebvre") != expected_last) ++failures[t];
        if (detail::first_names(words({"mathieu"}), words({"matthieu"})) != expected_first) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  // Push every earlier entry out of the memo, then ask again.
  for (int i = 0; i < 200001; ++i) {
    std::string name = "x";
    name += std::to_string(i);
    detail::same_last_name("dupont", name);
  }
  // Whether the entry was dropped or not, the answer must be the one given before. The memo may
  // change the time taken but not the result.
  EXPECT_EQ(detail::same_last_name("lefevre", "lefebvre"), 0.6);
  EXPECT_EQ(detail::same_last_name("dupont", "x0"), 0.0);
}

}  // namespace
}  // namespace corvanthel::domain::matching
