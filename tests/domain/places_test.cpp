/*
 * Exercises the place functions from raw text up to whole journeys. Table-driven cases fix how a
 * place text is cleaned, folded into a key and turned into geocoding queries. Small hand-built
 * families then show in which order a person's facts come, which are skipped, and how they become
 * labels, an origin, stops and an end year. The last two tests run on generated trees, where a
 * plain loop over facts_of and place_key builds the expected labels and index independently of
 * place_labels and indexed_place_labels.
 */
#include "corvanthel/domain/places.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/fixtures/family.hpp"

namespace {

using namespace corvanthel::domain::places;
using corvanthel::domain::graph::FamilyGraph;
using corvanthel::domain::models::LifeEvent;
using corvanthel::domain::models::PartialDate;
using corvanthel::domain::models::Person;
using corvanthel::domain::models::PersonEvent;
using corvanthel::domain::models::Union;
using corvanthel::domain::models::VitalStatus;
using corvanthel::testing::graph_of;
using corvanthel::testing::id;
using corvanthel::testing::person;
using corvanthel::testing::union_of;
using corvanthel::testing::year;

// The owner goes through id(), as the expected journeys do, so "A" names the same person
// throughout a test.
PersonEvent event(std::string_view owner, std::optional<PartialDate> date, std::optional<std::string> place) {
  return PersonEvent({.person_identifier = id(owner), .date = std::move(date), .place = std::move(place)});
}

// The person list stays empty because each test hands its persons directly to the function under
// test; the graph only has to supply the unions.
FamilyGraph graph_with(const std::vector<Union>& unions) { return graph_of({}, unions); }

TEST(Places, CleaningCollapsesWhiteSpaceAndTrimsSeparators) {
  struct Case {
    const char* name;
    std::string text;
    std::string cleaned;
  };
  // The file separator literal is split in two because a hexadecimal escape takes every hex digit
  // that follows it: written in one piece, the B would become part of the escape. Only outer
  // commas, semicolons and white space go; an inner comma stays.
  std::vector<Case> cases = {
      {"tab, blank and separators", "St-Herblain,\t 44;", "St-Herblain, 44"},
      {"blanks and commas around", "  Nantes ,, ", "Nantes"},
      {"only separators", ", ;", ""},
      {"unicode white space inside", "Le\u00a0\u2003Mans\u3000", "Le Mans"},
      {"case, accents and full stops kept", " Saint-Étienne. ", "Saint-Étienne."},
      {"file separator is white space", "A\x1c" "B", "A B"},
      {"zero-width space is not white space", "A\u200bB", "A\u200bB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_place_text(c.text), c.cleaned);
  }
}

TEST(Places, KeysFoldCaseWidthAndAccents) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
  };
  // Folding follows Unicode compatibility decomposition, then drops combining marks. The fi
  // ligature decomposes into two letters, while the oe ligature has no decomposition and stays.
  // The spacing diaeresis decomposes into a blank and a combining mark, so removing the mark
  // leaves "a b". A text made of marks alone ends as an empty key.
  std::vector<Case> cases = {
      {"full-width letters", "Ｎａｎｔｅｓ", "nantes"},
      {"plain letters", "Nantes", "nantes"},
      {"ligature", "ﬁgeac", "figeac"},
      {"capital", "Figeac", "figeac"},
      {"accent", "Saint-Étienne", "saint-etienne"},
      {"trailing blank", "saint-herblain ", "saint-herblain"},
      {"blank instead of hyphen stays", "Saint Herblain", "saint herblain"},
      {"abbreviation is not spelled out", "St-Herblain", "st-herblain"},
      {"sharp s folds", "Straße", "strasse"},
      {"oe ligature kept", "Lœuvre", "lœuvre"},
      {"spacing diaeresis leaves its blank", "a\u00a8b", "a b"},
      {"only separators", ", ;", ""},
      {"only combining marks", "\u0301\u0300", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_key(c.text), c.key);
  }
}

TEST(Places, GeocodingQueriesGoFromMostPreciseToLeast) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> queries;
  };
  // Queries run from the full text, through the parts rejoined with ", ", to the leading part
  // alone, and repeats are left out. "ste marie , 2A" first becomes "Sainte-marie , 2A", then
  // "Sainte-marie, 2A", then "Sainte-marie". "1 2, 3" gives one query only, since a leading part
  // without a letter is not worth asking for. The prefix is replaced before trimming: the final
  // blank of "Rue St " counts as its separator, whereas "Rue St" has none and stays.
  std::vector<Case> cases = {
      {"department code", "St-Herblain, 44", {"Saint-Herblain, 44", "Saint-Herblain"}},
      {"single name", "Nantes", {"Nantes"}},
      {"parts without blank", "Nantes,France", {"Nantes,France", "Nantes, France", "Nantes"}},
      {"only a number", "44", {"44"}},
      {"numbers only", "1 2, 3", {"1 2, 3"}},
      {"sainte with a code holding a letter", "ste marie , 2A",
       {"Sainte-marie , 2A", "Sainte-marie, 2A", "Sainte-marie"}},
      {"capitals and a full stop", "ST. JEAN, 35", {"Saint-JEAN, 35", "Saint-JEAN"}},
      {"full stop then hyphen", "St.-Malo", {"Saint-Malo"}},
      {"two prefixes", "St Ste-X", {"Saint-Sainte-X"}},
      {"prefix after a hyphen", "Mont-St-Michel", {"Mont-Saint-Michel"}},
      {"no boundary inside a word", "Est-Ouest", {"Est-Ouest"}},
      {"no separator at the end", "Rue St", {"Rue St"}},
      {"replacement before cleaning", "Rue St ", {"Rue Saint-"}},
      {"postal code with a name", "44000 Nantes, Loire-Atlantique",
       {"44000 Nantes, Loire-Atlantique", "44000 Nantes"}},
      {"ste before a letter", "Ste-Luce", {"Sainte-Luce"}},
      {"arabic-indic digits are digits", "Ville, \u0664\u0664", {"Ville, \u0664\u0664", "Ville"}},
      {"empty", "", {}},
      {"separators only", " , ; ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geocoding_queries(c.text), c.queries);
  }
}

TEST(Places, PlaceIsLocatedWithBothCoordinates) {
  // Zero is a valid coordinate, so being located depends on both values being present, not on
  // their being non-zero.
  Place origin{.key = "x", .label = "X", .status = PlaceStatus::FOUND, .latitude = 0.0, .longitude = 0.0};
  Place half{.key = "x", .label = "X", .status = PlaceStatus::FOUND, .latitude = 47.2};
  EXPECT_TRUE(origin.is_located());
  EXPECT_FALSE(half.is_located());
  EXPECT_FALSE(origin == half);
}

TEST(Places, StatusTextsConvertExactly) {
  EXPECT_EQ(parse_place_status("not_found"), PlaceStatus::NOT_FOUND);
  EXPECT_EQ(to_value(PlaceStatus::MANUAL), "manual");
  // Parsing is case-sensitive and throws on unknown text instead of falling back to a default
  // status.
  EXPECT_THROW(parse_place_status("Found"), corvanthel::support::ValueError);
  EXPECT_LT(PlaceStatus::MANUAL, PlaceStatus::NOT_FOUND);
}

TEST(Places, FactsComeInLifeOrderAndSkipUnusablePlaces) {
  Person someone = person("A", LifeEvent(year(1900), "  "), LifeEvent(year(1960), "Nantes"));
  // The second union contributes nothing: its first life event has a year but no place, and the
  // place of its second one, "Ailleurs", is not taken as a fact.
  FamilyGraph graph = graph_with({union_of("A", "B", LifeEvent(year(1925), "Rezé")),
                                  union_of("A", "C", LifeEvent(year(1930)), LifeEvent(year(1940), "Ailleurs"))});
  // The second event is dated, but its place cleans to an empty text, so it is dropped like the
  // blank birth place.
  std::vector<PersonEvent> events = {event("A", std::nullopt, "Paris"), event("A", year(1950), ", ;")};
  std::vector<detail::Fact> facts = detail::facts_of(someone, graph, events);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0], (detail::Fact{year(1925), "Rezé", "union"}));
  // The undated event stays between the union and the death: facts are ordered by kind, not by
  // date, and a missing date does not remove them.
  EXPECT_EQ(facts[1], (detail::Fact{std::nullopt, "Paris", "event"}));
  EXPECT_EQ(facts[2], (detail::Fact{year(1960), "Nantes", "death"}));
}

TEST(Places, LabelsKeepTheFirstTextOfEachKey) {
  std::vector<Person> persons = {person("A", LifeEvent(std::nullopt, "Nantes")),
                                 person("B", LifeEvent(std::nullopt, "NANTES "), LifeEvent(std::nullopt, "  Rezé ,")),
                                 person("C", LifeEvent(std::nullopt, "  "))};
  FamilyGraph graph = graph_with({union_of("B", "C", LifeEvent(std::nullopt, "Vertou"))});
  EventsByPerson events;
  events.assign(id("C"), {event("C", std::nullopt, "rezé"), event("C", std::nullopt, "Paris")});
  // Persons are walked in order, each with birth, unions, events, then death. A gives "nantes"; B
  // repeats it, then adds "vertou" from the union and "reze" from the death; C meets both again
  // and adds only "paris". The label is the cleaned first text, so "  Rezé ," is stored as "Rezé".
  auto labels = place_labels(persons, graph, events);
  EXPECT_EQ(labels.keys(), (std::vector<std::string>{"nantes", "vertou", "reze", "paris"}));
  EXPECT_EQ(labels.at("nantes"), "Nantes");
  EXPECT_EQ(labels.at("reze"), "Rezé");
}

// --- journeys --------------------------------------------------------------

TEST(Journeys, StopsFollowYearsThenKindOrder) {
  Person someone = person("A", LifeEvent(year(1900), "A"), LifeEvent(year(1960), "D"));
  FamilyGraph graph = graph_with({union_of("A", "B", LifeEvent(year(1925), "B"))});
  std::vector<PersonEvent> events = {event("A", year(1925), "C")};
  // Without a birth year passed in, the start comes from the dated birth, so both rounds must give
  // the same journey.
  for (std::optional<int> birth_year : {std::optional<int>(1900), std::optional<int>()}) {
    SCOPED_TRACE(birth_year ? "with birth year" : "without birth year");
    auto journey = build_journey(someone, graph, events, birth_year, 2025);
    ASSERT_TRUE(journey);
    // The birth place becomes the origin and is not repeated as a stop. In 1925 the union precedes
    // the event because ties follow the order of the facts.
    EXPECT_EQ(*journey, (Journey{id("A"), 1900, 1960, "a",
                                 {Stop{1925, "b", "union"}, Stop{1925, "c", "event"}, Stop{1960, "d", "death"}}}));
  }
}

TEST(Journeys, SameYearOrdersByKindNeverByMonth) {
  Person someone = person("A");
  FamilyGraph graph =
      graph_with({union_of("A", "B", LifeEvent(PartialDate(1925, 12), "U"))});
  std::vector<PersonEvent> events = {event("A", PartialDate(1925, 6), "E1"), event("A", PartialDate(1925, 1), "E2")};
  auto journey = build_journey(someone, graph, events, std::nullopt, 2025);
  ASSERT_TRUE(journey);
  // Months would give the reverse order, January, June, December. Sorting looks at the year alone
  // and has to be stable, so that the union stays ahead of the events and the two events keep
  // their given order.
  std::vector<Stop> expected = {Stop{1925, "u", "union"}, Stop{1925, "e1", "event"}, Stop{1925, "e2", "event"}};
  EXPECT_EQ(journey->stops, expected);
  EXPECT_EQ(journey->origin, "u");
}

TEST(Journeys, WithoutBirthPlaceTheFirstDatedFactIsOrigin) {
  Person someone = person("A");
  FamilyGraph graph;
  std::vector<PersonEvent> events = {event("A", year(1950), "F"), event("A", year(1930), "E")};
  auto journey = build_journey(someone, graph, events, 1905, 2025);
  ASSERT_TRUE(journey);
  // The origin is the earliest dated fact, 1930, although it was given second, and it also remains
  // a stop. With no death known, the end is the birth year plus an assumed 70 years: 1905 + 70 =
  // 1975.
  EXPECT_EQ(*journey, (Journey{id("A"), 1905, 1975, "e", {Stop{1930, "e", "event"}, Stop{1950, "f", "event"}}}));
}

TEST(Journeys, StopBeforeBirthYearIsRaised) {
  Person someone = person("A", LifeEvent(std::nullopt, "A"));
  FamilyGraph graph = graph_with({union_of("A", "B", LifeEvent(year(1915), "B"))});
  auto journey = build_journey(someone, graph, {}, 1920, 2025);
  ASSERT_TRUE(journey);
  // A fact dated before the start is moved to the start year rather than dropped: 1915 becomes
  // 1920, so no stop lies before the journey begins.
  EXPECT_EQ(journey->stops, (std::vector<Stop>{Stop{1920, "b", "union"}}));
  EXPECT_EQ(journey->origin, "a");
}

TEST(Journeys, NoPlaceOrNoDateGivesNoJourney) {
  FamilyGraph graph;
  // A journey needs both a usable place and a year to start from. Here the place cleans to
  // nothing; in the next check the place exists but no year does. With both, one place is enough
  // and the stop list may be empty.
  EXPECT_FALSE(build_journey(person("A", LifeEvent(year(1900), " ,")), graph, {}, 1900, 2025));
  EXPECT_FALSE(build_journey(person("A", LifeEvent(std::nullopt, "A")), graph, {}, std::nullopt, 2025));
  auto journey = build_journey(person("A", LifeEvent(std::nullopt, "A")), graph, {}, 1900, 2025);
  ASSERT_TRUE(journey);
  EXPECT_EQ(*journey, (Journey{id("A"), 1900, 1970, "a", {}}));
}

TEST(Journeys, EndYearRules) {
  struct Case {
    const char* name;
    VitalStatus status;
    std::optional<PartialDate> death;
    int birth_year;
    std::optional<int> last_fact;
    int end;
  };
  // A dated death wins even over a later fact: 1944 stands against 1950. Otherwise the assumed end
  // is birth plus 70, capped at the current year: 1980 + 70 = 2050 becomes 2025. A later fact
  // extends it, as 1985 does beyond 1970. The end never falls before the start, hence 2030 for the
  // future birth and 1900 for the death in 1890.
  std::vector<Case> cases = {
      {"living", VitalStatus::LIVING, std::nullopt, 1990, std::nullopt, 2025},
      {"living born in the future", VitalStatus::LIVING, std::nullopt, 2030, std::nullopt, 2030},
      {"unknown status, assumed lifespan", VitalStatus::UNKNOWN, std::nullopt, 1900, 1950, 1970},
      {"assumed end capped at current year", VitalStatus::UNKNOWN, std::nullopt, 1980, std::nullopt, 2025},
      {"deceased without date, late fact", VitalStatus::DECEASED, std::nullopt, 1900, 1985, 1985},
      {"dated death", VitalStatus::DECEASED, PartialDate(1944), 1900, 1950, 1944},
      {"dated death before start", VitalStatus::DECEASED, PartialDate(1890), 1900, std::nullopt, 1900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The undated birth place supplies the origin, so a journey exists in every case; the death
    // has no place and therefore affects the end year only.
    Person someone = person("A", LifeEvent(std::nullopt, "A"), LifeEvent(c.death), c.status);
    std::vector<PersonEvent> events;
    if (c.last_fact) events.push_back(event("A", PartialDate(*c.last_fact), "E"));
    FamilyGraph graph;
    auto journey = build_journey(someone, graph, events, c.birth_year, 2025);
    ASSERT_TRUE(journey);
    EXPECT_EQ(journey->end_year, c.end);
  }
}

TEST(Journeys, BurialAfterDeathIsNotCut) {
  Person someone = person("A", LifeEvent(year(1900), "A"), LifeEvent(year(1960), "D"));
  FamilyGraph graph;
  std::vector<PersonEvent> events = {event("A", year(1961), "Cimetière")};
  auto journey = build_journey(someone, graph, events, std::nullopt, 2025);
  ASSERT_TRUE(journey);
  EXPECT_EQ(journey->end_year, 1960);
  // A stop may lie after end_year, here 1961 against 1960, so code reading a journey cannot take
  // end_year as the upper bound of its stops.
  EXPECT_EQ(journey->stops.back(), (Stop{1961, "cimetiere", "event"}));
}

TEST(Journeys, UndatedFactsOnlyTakeTheFirstAsOrigin) {
  Person someone = person("A", LifeEvent(), LifeEvent(std::nullopt, "D"));
  FamilyGraph graph = graph_with({union_of("A", "B", LifeEvent(std::nullopt, "U"))});
  std::vector<PersonEvent> events = {event("A", std::nullopt, "E")};
  auto journey = build_journey(someone, graph, events, 1900, 2025);
  ASSERT_TRUE(journey);
  // Undated facts compete in fact order, so the union comes before the event and the death. The
  // others are lost to the journey, since a stop needs a year.
  EXPECT_EQ(journey->origin, "u");
  EXPECT_TRUE(journey->stops.empty());
}

TEST(PlaceLabels, LabelsMadeInSlicesEqualOnePassOverTheWholeTree) {
  // The same key is written in several ways ("Saint-Herblain", "St-Herblain,
  // 44", "NANTES "): the first text met in the order of the persons wins,
  // also when a later slice meets the key first in its own part.
  for (const std::uint64_t seed : {3u, 11u}) {
    const corvanthel::bench::SyntheticTree tree = corvanthel::bench::generate_tree({.person_count = 30000, .seed = seed});
    const FamilyGraph graph = tree.graph();
    const EventsByPerson events = tree.events_by_person();
    corvanthel::support::OrderedMap<std::string, std::string> expected;
    for (const Person& person : tree.persons) {
      // The lookup gives null for a person without events, and an empty span then takes the place
      // of the list.
      const auto* own = events.get(person.identifier);
      for (const auto& fact : detail::facts_of(person, graph, own ? std::span<const PersonEvent>(*own)
                                                                  : std::span<const PersonEvent>())) {
        const std::string key = place_key(fact.place);
        if (!expected.contains(key)) expected.assign(key, clean_place_text(fact.place));
      }
    }
    const auto found = place_labels(tree.persons, graph, events);
    // Comparing the key lists also checks the order in which keys were first met, not just which
    // keys exist.
    EXPECT_EQ(found.keys(), expected.keys()) << "seed " << seed;
    EXPECT_TRUE(found == expected) << "seed " << seed;
  }
}

// The labels indexed for later writes are those of place_labels, in the same
// order, and the index holds every located fact under its person's number,
// with each key's first text and person, its count and whether it has one
// text only.
TEST(PlaceLabels, IndexedLabelsHoldEveryFactByPersonNumber) {
  const corvanthel::bench::SyntheticTree tree = corvanthel::bench::generate_tree({.person_count = 30000, .seed = 3});
  const FamilyGraph graph = tree.graph();
  const EventsByPerson events = tree.events_by_person();
  const detail::IndexedLabels indexed = detail::indexed_place_labels(tree.persons, graph, events);
  const auto labels = place_labels(tree.persons, graph, events);
  EXPECT_EQ(indexed.labels.keys(), labels.keys());
  EXPECT_TRUE(indexed.labels == labels);
  // The checks below index offsets by person number, which makes sense only when the index is
  // numbered.
  ASSERT_TRUE(indexed.numbered);
  // One entry more than there are persons: the facts of number n run from offsets[n] up to, but
  // not including, offsets[n + 1], so the last person needs a closing entry too.
  ASSERT_EQ(indexed.offsets.size(), graph.person_count() + 1);

  std::map<std::string, detail::LabelKey> expected;
  bool some_key_has_several_texts = false;
  for (const Person& person : tree.persons) {
    // Offsets and holders use the graph's number, which need not match the person's position in
    // the tree.
    const auto number = graph.number_of(person.identifier);
    const auto* own = events.get(person.identifier);
    std::vector<std::string> keys;
    for (const auto& fact : detail::facts_of(person, graph, own ? std::span<const PersonEvent>(*own)
                                                                : std::span<const PersonEvent>())) {
      const std::string key = place_key(fact.place);
      keys.push_back(key);
      // Only the first meeting of a key stores its text and holder. The count starts at 0 because
      // the next line counts that first meeting as well.
      auto [entry, added] = expected.try_emplace(key, detail::LabelKey{key, fact.place, number, 0, true});
      ++entry->second.count;
      // Once a differing text has been seen, the flag stays false, even if later texts match the
      // first one again.
      entry->second.uniform = entry->second.uniform && entry->second.text == fact.place;
      some_key_has_several_texts = some_key_has_several_texts || !entry->second.uniform;
    }
    std::vector<std::string> found;
    for (std::uint32_t f = indexed.offsets[number]; f < indexed.offsets[number + 1]; ++f) {
      // Each entry in facts is a position in keys, so the key text is stored once however many
      // facts share it.
      found.push_back(indexed.keys.at(indexed.facts[f]).key);
    }
    // Compares order and repeats as well: a person with two facts in the same place must have that
    // key twice.
    ASSERT_EQ(found, keys) << person.identifier;
  }
  // Makes sure the generated tree contains a key written in several ways; otherwise the uniform
  // check below would never meet a false value.
  EXPECT_TRUE(some_key_has_several_texts);
  ASSERT_EQ(indexed.keys.size(), expected.size());
  for (const detail::LabelKey& key : indexed.keys) {
    // With equal sizes established, at() throws for a key the plain loop never met.
    const detail::LabelKey& wanted = expected.at(key.key);
    EXPECT_EQ(key.text, wanted.text) << key.key;
    EXPECT_EQ(key.holder, wanted.holder) << key.key;
    EXPECT_EQ(key.count, wanted.count) << key.key;
    EXPECT_EQ(key.uniform, wanted.uniform) << key.key;
  }
}

}  // namespace
