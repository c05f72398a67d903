/*
 * Checks the search for anomalies in a family tree from the bottom up: the severities, the key
 * format and the date measures first, then the rule functions for one person, a parent link, a
 * union, siblings and a duplicate pair, and last the whole search with its sorting. Rule tests
 * call the detail functions directly with hand-made records. Search tests fill a Tree, which
 * builds a graph from its own lists and hands both to find_anomalies, or they use a generated
 * tree. Persons are written as small numbers that become identifiers on the way in and numbers
 * again on the way out. The day of the search is passed as an argument, so ages and future dates
 * do not move with the clock.
 */
#include "corvanthel/domain/anomalies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/domain/matching.hpp"
#include "tests/fixtures/family.hpp"

namespace corvanthel::domain::anomalies {
namespace {

using namespace std::chrono_literals;
using graph::FamilyGraph;
using models::DateQualifier;
using models::EventKind;
using models::Gender;
using models::LifeEvent;
using models::ParentLink;
using models::ParentLinkKind;
using models::PartialDate;
using models::Person;
using models::PersonEvent;
using models::PersonEventFields;
using models::PersonFields;
using models::Union;
using models::UnionFields;
using models::VitalStatus;

// The ages expected for living persons are counted up to this day: a birth in 1900 gives 2026 -
// 1900 = 126 years. Moving it changes those messages and the cases that sit on a limit, such as a
// birth on 16 December 2026 being in the future.
constexpr auto TODAY = std::chrono::year_month_day{2026y / std::chrono::December / 15};

using corvanthel::testing::between;
using corvanthel::testing::day;
using corvanthel::testing::identifier;
using corvanthel::testing::month;
using corvanthel::testing::year;

// A case names just the traits it is about, through designated initializers, and the rest take
// these defaults. Initializers must follow the order of the fields, so a reordering here breaks
// the cases that name several. Gender and vital status start as UNKNOWN, so a rule that depends on
// either has to be asked for by the case.
struct Traits {
  std::string first_name = "Jean";
  std::string last_name = "Dupont";
  Gender gender = Gender::UNKNOWN;
  VitalStatus vital_status = VitalStatus::UNKNOWN;
  std::optional<PartialDate> birth{};
  std::optional<PartialDate> death{};
};

// Builds a full record from the traits, with the number turned into the identifier that links,
// unions and events refer to.
Person person(int number, Traits traits) {
  PersonFields fields{.first_name = traits.first_name, .last_name = traits.last_name};
  fields.identifier = identifier(number);
  fields.gender = traits.gender;
  fields.vital_status = traits.vital_status;
  // The birth is set even without a date, as an event holding an empty one, so the rules also meet
  // a birth event that has nothing to compare.
  fields.birth = LifeEvent(traits.birth);
  // The death is set only when the case gives a date. A death event has an effect of its own: in
  // the test with a place and no date, building the person turns an UNKNOWN status into DECEASED.
  if (traits.death) fields.death = LifeEvent(traits.death);
  return Person(std::move(fields));
}

// Makes an event that belongs to the person of this number. An absent title and an empty one are
// different inputs here, and the tests expect both to fall back on the label of the kind.
PersonEvent event(int person_number, EventKind kind, std::optional<PartialDate> date,
                  std::optional<std::string> title = std::nullopt) {
  return PersonEvent(PersonEventFields{
      .person_identifier = identifier(person_number), .kind = kind, .title = std::move(title), .date = date});
}

// What a test compares: code, persons by number and message.
struct Expected {
  std::string code;
  std::vector<int> persons;
  std::string message;
};

// Reduces anomalies to what the tables can spell out, keeping their order and the order of the
// persons in each. Severity is dropped, so tests that care about it check it themselves or see it
// through the sorting.
std::vector<Expected> simplify(const std::vector<Anomaly>& anomalies) {
  std::vector<Expected> result;
  for (const Anomaly& anomaly : anomalies) {
    Expected item{anomaly.code(), {}, anomaly.message()};
    // Identifiers are hexadecimal text, so base 16 brings back the number given to identifier():
    // one built from 3 reads as 3 again. The value has to fit an int, otherwise std::stoi throws,
    // which is why this helper suits the small hand-numbered trees and not the generated ones.
    for (const std::string& person : anomaly.persons()) item.persons.push_back(std::stoi(person, nullptr, 16));
    result.push_back(std::move(item));
  }
  return result;
}

// Compares both lists position by position, so a right set of anomalies in the wrong order fails
// too.
void expect_anomalies(const std::vector<Anomaly>& actual, const std::vector<Expected>& expected) {
  const std::vector<Expected> got = simplify(actual);
  // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves this helper
  // but not the test that called it, so the remaining cases of a table still run. The first
  // message found is printed as a hint, with a guard because front() needs a non-empty list.
  ASSERT_EQ(got.size(), expected.size()) << (got.empty() ? std::string("none") : got.front().message);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].code, expected[i].code);
    EXPECT_EQ(got[i].persons, expected[i].persons);
    EXPECT_EQ(got[i].message, expected[i].message);
  }
}

// A small tree with persons by number, links and unions.
struct Tree {
  std::vector<Person> persons;
  std::vector<ParentLink> links;
  std::vector<Union> unions;
  // Events are filed under the identifier of their person. The search receives them beside the
  // graph, not through it.
  EventsByPerson events;

  void add(int number, Traits traits) { persons.push_back(person(number, std::move(traits))); }
  // Links are appended in call order, and that order can be seen in the results: two findings of
  // the same code for one child come out in the order of the child's links.
  void parent(int parent_number, int child_number, ParentLinkKind kind = ParentLinkKind::BIOLOGICAL) {
    links.emplace_back(identifier(parent_number), identifier(child_number), kind);
  }
  // Union identifiers start from 0x1000, well above the small person numbers used in the tests, so
  // a union and a person of the same number get different identifiers.
  void marry(int union_number, int first, int second, std::optional<PartialDate> start) {
    unions.emplace_back(UnionFields{.first_partner_identifier = identifier(first),
                                    .second_partner_identifier = identifier(second),
                                    .identifier = identifier(0x1000 + union_number),
                                    .start = LifeEvent(start)});
  }
  // Builds the graph from the lists as they stand at the call. A test that needs to inspect the
  // graph, or to search it with another list of persons, takes it from here once and keeps it.
  FamilyGraph graph() const { return corvanthel::testing::gendered_graph(persons, links, unions); }
  // Calls graph() again each time, so a test may change the lists between two searches, as the one
  // that reverses the persons does, and the second search sees the change.
  std::vector<Anomaly> anomalies() const { return find_anomalies(persons, graph(), events, TODAY); }
};

// ---------------------------------------------------------------------------
// Records and measures

TEST(Severity, ValuesAreLowercaseTextsAndParseExactly) {
  EXPECT_EQ(to_value(Severity::ERROR), "error");
  EXPECT_EQ(to_value(Severity::WARNING), "warning");
  EXPECT_EQ(to_value(Severity::DUPLICATE), "duplicate");
  EXPECT_EQ(parse_severity("warning"), Severity::WARNING);
  // The text must match in case as well: a capital letter is an error, not another spelling of the
  // same severity.
  EXPECT_THROW(parse_severity("Warning"), support::ValueError);
}

TEST(AnomalyKey, IsTheCodeThenEachIdentifierAfterAColon) {
  // The identifiers are given in the order 3, 2, 1 on purpose. The key has to keep it, because the
  // first person has a role of its own; a key that sorted them would fail here.
  const Anomaly anomaly("siblings_too_close", Severity::WARNING, "message",
                        {identifier(3), identifier(2), identifier(1)});
  EXPECT_EQ(anomaly.key(), "siblings_too_close:" + identifier(3) + ":" + identifier(2) + ":" + identifier(1));
  EXPECT_TRUE(matches_key_pattern(anomaly.key()));
}

// A key stands for the same finding even when a name or a date in its message changes. The two
// anomalies differ in their message alone, so the first check also shows that equality compares
// the message, while the second shows that the key does not.
TEST(AnomalyKey, LeavesTheMessageOut) {
  const Anomaly first("future_date", Severity::ERROR, "Jean Dupont : naissance dans le futur (2027).",
                      {identifier(1)});
  const Anomaly second("future_date", Severity::ERROR, "Jean Durand : naissance dans le futur (2028).",
                       {identifier(1)});
  EXPECT_NE(first, second);
  EXPECT_EQ(first.key(), second.key());
}

TEST(AnomalyKey, PatternAcceptsOnlyWholeKeys) {
  struct Case {
    std::string name;
    std::string text;
    bool matches;
  };
  const std::string id = identifier(0xabc);
  // The rows fix the whole grammar: a code of 1 to 40 lowercase letters or underscores, then one
  // to three groups of a colon and 32 lowercase hexadecimal digits, and nothing after. Forty
  // letters pass and forty-one fail; three identifiers pass and four fail. The row with a trailing
  // line feed demands that the match reach the very end of the text, not just the end of a line.
  const std::vector<Case> cases = {
      {"one identifier", "future_date:" + id, true},
      {"three identifiers", "siblings_too_close:" + id + ":" + id + ":" + id, true},
      {"forty letters", std::string(40, 'a') + ":" + id, true},
      {"forty-one letters", std::string(41, 'a') + ":" + id, false},
      {"no identifier", "future_date", false},
      {"four identifiers", "a:" + id + ":" + id + ":" + id + ":" + id, false},
      {"trailing colon", "future_date:" + id + ":", false},
      {"trailing line feed", "future_date:" + id + "\n", false},
      {"capital in code", "Future_date:" + id, false},
      {"capital hexadecimal digit", "future_date:" + std::string(31, '0') + "A", false},
      {"short identifier", "future_date:" + std::string(31, '0'), false},
      {"empty code", ":" + id, false},
      {"digit in code", "date2:" + id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches_key_pattern(c.text), c.matches);
  }
}

TEST(Name, IsFirstNameBlankLastNameTrimmed) {
  EXPECT_EQ(detail::name(person(1, {.first_name = "Jean", .last_name = "Dupont"})), "Jean Dupont");
  EXPECT_EQ(detail::name(person(1, {.first_name = "?", .last_name = "?"})), "? ?");
  Person spaced = person(1, {});
  // With an empty first name the joined text would begin with the blank between the names, so this
  // is the case that needs the trimming.
  spaced.first_name = "";  // assigned after building: not checked
  EXPECT_EQ(detail::name(spaced), "Dupont");
}

TEST(Vague, OnlyAboutEstimatedAndCalculatedAreVague) {
  struct Case {
    DateQualifier qualifier;
    bool vague;
  };
  // BEFORE and AFTER give a firm bound, so they count as precise here, like EXACT. The rules below
  // widen their limits only for the three vague qualifiers.
  const std::vector<Case> cases = {
      {DateQualifier::EXACT, false},     {DateQualifier::ABOUT, true},      {DateQualifier::BEFORE, false},
      {DateQualifier::AFTER, false},     {DateQualifier::ESTIMATED, true},  {DateQualifier::CALCULATED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.qualifier));
    EXPECT_EQ(detail::vague(year(1900, c.qualifier)), c.vague);
  }
  // A range with two precise ends is not vague either. With two dates, one vague date is enough to
  // make the pair vague; the rules use this when an age is measured between a parent's and a
  // child's birth.
  EXPECT_FALSE(detail::vague(between(year(1900), year(1905))));
  EXPECT_TRUE(detail::vague(year(1900), year(1900, DateQualifier::ABOUT)));
  EXPECT_FALSE(detail::vague(year(1900, DateQualifier::BEFORE), year(1900)));
}

TEST(YearsBetween, CountsWholeYearsAMissingPartCountingAsEqual) {
  struct Case {
    std::string name;
    PartialDate first;
    PartialDate second;
    int years;
  };
  // The count is the difference of the years, less one when the second date falls earlier in its
  // year than the first. From 15 June 1900 to 14 June 2010 that is 110 - 1 = 109. Where a month or
  // a day is absent on either side, the comparison stops as if equal, so 31 December 1900 to the
  // year 2010 gives 110. Going backwards, May 1900 to April 1890 gives -10 - 1 = -11, not -10.
  const std::vector<Case> cases = {
      {"day before the anniversary", day(1900, 6, 15), day(2010, 6, 14), 109},
      {"on the anniversary", day(1900, 6, 15), day(2010, 6, 15), 110},
      {"first without day", month(1900, 6), day(2010, 6, 14), 110},
      {"second without month", day(1900, 12, 31), year(2010), 110},
      {"first without month", year(1900), day(2010, 1, 1), 110},
      {"earlier month", day(1900, 6, 15), day(2010, 5, 30), 109},
      {"backwards", month(1900, 5), month(1890, 4), -11},
      {"between measured from its first date", between(year(1800), year(1810)), year(1915), 115},
      {"qualifier ignored", year(1900, DateQualifier::BEFORE), year(1950, DateQualifier::ABOUT), 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::years_between(c.first, c.second), c.years);
  }
}

TEST(DaysBetween, CountsCalendarDaysOfPlainDaysOnly) {
  struct Case {
    std::string name;
    PartialDate first;
    PartialDate second;
    std::optional<int> days;
  };
  // A count needs a full day on both sides and a qualifier that still points to one day. BEFORE
  // and AFTER are taken as the day they name, while vague dates and the two-date forms, between
  // and or, give no count at all. This differs from years_between, which measures a range from its
  // first date. The order of the arguments sets the sign: a second date one day earlier gives -1.
  const std::vector<Case> cases = {
      {"next day", day(1900, 1, 1), day(1900, 1, 2), 1},
      {"previous day", day(1900, 1, 2), day(1900, 1, 1), -1},
      {"same day", day(1900, 1, 1), day(1900, 1, 1), 0},
      {"1900 is no leap year", day(1900, 2, 28), day(1900, 3, 1), 1},
      {"2000 is a leap year", day(2000, 2, 28), day(2000, 3, 1), 2},
      {"across centuries", day(1, 1, 1), day(9999, 12, 31), 3652058},
      {"before counts as its day", day(1900, 3, 1), day(1900, 3, 3, DateQualifier::BEFORE), 2},
      {"after counts as its day", day(1900, 3, 1, DateQualifier::AFTER), day(1900, 3, 3), 2},
      {"no day", month(1900, 3), day(1900, 3, 3), std::nullopt},
      {"about", day(1900, 3, 1), day(1900, 3, 3, DateQualifier::ABOUT), std::nullopt},
      {"estimated", day(1900, 3, 1, DateQualifier::ESTIMATED), day(1900, 3, 3), std::nullopt},
      {"calculated", day(1900, 3, 1), day(1900, 3, 3, DateQualifier::CALCULATED), std::nullopt},
      {"between", between(day(1900, 3, 1), day(1900, 3, 5)), day(1900, 4, 3), std::nullopt},
      {"or", day(1900, 4, 1), PartialDate(1900, 3, 1, DateQualifier::OR, day(1900, 3, 5)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::days_between(c.first, c.second), c.days);
  }
}

// ---------------------------------------------------------------------------
// Rules on one person (today 15 December 2026, Jean Dupont)

TEST(PersonAnomalies, EachRuleAroundItsLimits) {
  struct Case {
    std::string name;
    Traits traits;
    std::vector<PersonEvent> events;
    // The expected pairs are in the order the function itself finds them, since person_anomalies
    // is called directly here and the sorting of the whole search does not apply.
    std::vector<std::pair<std::string, std::string>> expected;  // code, message
  };
  // A date is in the future only when that is certain: the year 2026 without a month passes, as do
  // "about 2030" and "before 2030". Ages are reported above 110 years, or above 115 when one of
  // the dates is vague, so 111 is reported for plain years, 115 passes with a vague date and 116
  // does not. A burial is held against the death when that has a date, otherwise against the
  // birth. Among events, a baptism keeps its own label, while the military event with a title is
  // named by it.
  const std::vector<Case> cases = {
      {"birth tomorrow", {.birth = day(2026, 12, 16)}, {},
       {{"future_date", "Jean Dupont : naissance dans le futur (2026)."}}},
      {"birth today", {.birth = day(2026, 12, 15)}, {}, {}},
      {"birth next year, year alone", {.birth = year(2027)}, {},
       {{"future_date", "Jean Dupont : naissance dans le futur (2027)."}}},
      {"birth after 2027", {.birth = year(2027, DateQualifier::AFTER)}, {},
       {{"future_date", "Jean Dupont : naissance dans le futur (2027)."}}},
      {"birth this year, no month", {.birth = year(2026)}, {}, {}},
      {"birth about 2030", {.birth = year(2030, DateQualifier::ABOUT)}, {}, {}},
      {"birth before 2030", {.birth = year(2030, DateQualifier::BEFORE)}, {}, {}},
      {"birth and death in the future, birth first",
       {.birth = year(2027), .death = year(2028)}, {},
       {{"future_date", "Jean Dupont : naissance dans le futur (2027)."},
        {"future_date", "Jean Dupont : décès dans le futur (2028)."}}},
      {"111 years, years alone", {.birth = year(1900), .death = year(2011)}, {},
       {{"very_old", "Jean Dupont : décès à 111 ans."}}},
      {"110 years, years alone", {.birth = year(1900), .death = year(2010)}, {}, {}},
      {"110 whole years, full days", {.birth = day(1900, 6, 15), .death = day(2011, 6, 14)}, {}, {}},
      {"116 years, vague birth", {.birth = year(1900, DateQualifier::ABOUT), .death = year(2016)}, {},
       {{"very_old", "Jean Dupont : décès à 116 ans."}}},
      {"115 years, vague death", {.birth = year(1900), .death = year(2015, DateQualifier::ESTIMATED)}, {}, {}},
      {"between birth measured from its first date, no margin",
       {.birth = between(year(1800), year(1810)), .death = year(1915)}, {},
       {{"very_old", "Jean Dupont : décès à 115 ans."}}},
      {"living, 126 years", {.vital_status = VitalStatus::LIVING, .birth = year(1900)}, {},
       {{"living_very_old", "Jean Dupont : noté(e) vivant(e) à 126 ans."}}},
      {"living, 110 years on the day", {.vital_status = VitalStatus::LIVING, .birth = day(1916, 12, 15)}, {}, {}},
      {"living, 111 years on the day",
       {.vital_status = VitalStatus::LIVING, .birth = day(1915, 12, 15)}, {},
       {{"living_very_old", "Jean Dupont : noté(e) vivant(e) à 111 ans."}}},
      {"living, 111 years tomorrow", {.vital_status = VitalStatus::LIVING, .birth = day(1915, 12, 16)}, {}, {}},
      {"living, vague birth, 115 years",
       {.vital_status = VitalStatus::LIVING, .birth = year(1911, DateQualifier::CALCULATED)}, {}, {}},
      {"living, vague birth, 116 years",
       {.vital_status = VitalStatus::LIVING, .birth = year(1910, DateQualifier::CALCULATED)}, {},
       {{"living_very_old", "Jean Dupont : noté(e) vivant(e) à 116 ans."}}},
      {"deceased without death date", {.vital_status = VitalStatus::DECEASED, .birth = year(1900)}, {}, {}},
      {"status unknown without death date", {.birth = year(1900)}, {}, {}},
      {"baptism before birth", {.birth = year(1900)}, {event(1, EventKind::BAPTISM, year(1899))},
       {{"event_before_birth", "Jean Dupont : baptême (1899) avant la naissance (1900)."}}},
      {"baptism in the year of birth", {.birth = year(1900)}, {event(1, EventKind::BAPTISM, year(1900))}, {}},
      {"burial before death", {.death = year(1951)}, {event(1, EventKind::BURIAL, year(1950))},
       {{"burial_before_death", "Jean Dupont : inhumation (1950) avant le décès (1951)."}}},
      {"burial after death", {.death = year(1951)}, {event(1, EventKind::BURIAL, year(1952))}, {}},
      {"burial without death date", {.birth = year(1900)}, {event(1, EventKind::BURIAL, year(1950))}, {}},
      {"burial before birth, no death", {.birth = year(1900)}, {event(1, EventKind::BURIAL, year(1890))},
       {{"event_before_birth", "Jean Dupont : inhumation (1890) avant la naissance (1900)."}}},
      {"event after death", {.death = year(1915)}, {event(1, EventKind::OTHER, year(1920))},
       {{"event_after_death", "Jean Dupont : événement (1920) après le décès (1915)."}}},
      {"event with title", {.death = year(1915)}, {event(1, EventKind::MILITARY, year(1920), "Croix de guerre")},
       {{"event_after_death", "Jean Dupont : Croix de guerre (1920) après le décès (1915)."}}},
      {"baptism keeps its label whatever its title", {.birth = year(1900)},
       {event(1, EventKind::BAPTISM, year(1899), "Baptême à Nantes")},
       {{"event_before_birth", "Jean Dupont : baptême (1899) avant la naissance (1900)."}}},
      {"empty title", {.death = year(1915)}, {event(1, EventKind::OTHER, year(1920), "")},
       {{"event_after_death", "Jean Dupont : événement (1920) après le décès (1915)."}}},
      {"event in the year of death", {.death = year(1915)}, {event(1, EventKind::OTHER, year(1915))}, {}},
      {"event about a year after death", {.death = year(1915)},
       {event(1, EventKind::OTHER, year(1920, DateQualifier::ABOUT))}, {}},
      {"undated events", {.birth = year(1900), .death = year(1915)},
       {event(1, EventKind::BAPTISM, std::nullopt), event(1, EventKind::BURIAL, std::nullopt),
        event(1, EventKind::OTHER, std::nullopt)},
       {}},
      {"two events after death, in their order", {.death = year(1915)},
       {event(1, EventKind::OTHER, year(1930)), event(1, EventKind::OTHER, year(1920))},
       {{"event_after_death", "Jean Dupont : événement (1930) après le décès (1915)."},
        {"event_after_death", "Jean Dupont : événement (1920) après le décès (1915)."}}},
      {"event before birth and after death", {.birth = year(1900), .death = year(1910)},
       {event(1, EventKind::BAPTISM, year(1899)), event(1, EventKind::OTHER, year(1912))},
       {{"event_before_birth", "Jean Dupont : baptême (1899) avant la naissance (1900)."},
        {"event_after_death", "Jean Dupont : événement (1912) après le décès (1910)."}}},
      {"nothing known", {}, {}, {}},
  };
  // The rule function takes today as a PartialDate, whereas find_anomalies takes a calendar date.
  // The two have to name the same day as TODAY for the ages in both groups of tests to agree.
  const PartialDate today(2026, 12, 15);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Person subject = person(1, c.traits);
    const std::vector<Anomaly> found = detail::person_anomalies(subject, c.events, today);
    // Checked before the loop, which indexes the expected list with the positions of the found
    // one.
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].code(), c.expected[i].first);
      EXPECT_EQ(found[i].message(), c.expected[i].second);
      EXPECT_EQ(found[i].persons(), std::vector<std::string>{identifier(1)});
      // Derives the severity from the code: very_old and living_very_old end in "old" and are
      // warnings, and the other codes in this table are errors. A new warning on one person whose
      // code ends differently needs this condition extended.
      EXPECT_EQ(found[i].severity(),
                found[i].code().ends_with("old") ? Severity::WARNING : Severity::ERROR);
    }
  }
}

TEST(PersonAnomalies, DeathKnownOnlyByAPlaceHasNoDateToMeasure) {
  PersonFields fields{.first_name = "Jean", .last_name = "Dupont"};
  fields.identifier = identifier(1);
  fields.vital_status = VitalStatus::UNKNOWN;
  // Born in 1800, the person would be 226 years old on the day of the check, far over the limit.
  // An empty result therefore shows that the age rules did not run, not that the age was
  // acceptable.
  fields.birth = LifeEvent(year(1800));
  fields.death = LifeEvent(std::nullopt, "Nantes");
  const Person subject(std::move(fields));
  // A precondition of the test: the death event with just a place must already have changed
  // UNKNOWN to DECEASED. That status keeps the rule for living persons out, and the absent date
  // leaves the rule on the age at death nothing to measure.
  ASSERT_EQ(subject.vital_status, VitalStatus::DECEASED);
  EXPECT_TRUE(detail::person_anomalies(subject, {}, PartialDate(2026, 12, 15)).empty());
}

// ---------------------------------------------------------------------------
// Rules on families: Jean Dupont (1, father), Marie Durand (2, mother), Louis
// Dupont (3) and Paul Dupont (4), years alone unless said otherwise.

Traits jean(std::optional<PartialDate> birth, std::optional<PartialDate> death = std::nullopt) {
  return {.first_name = "Jean", .last_name = "Dupont", .gender = Gender::MALE, .birth = birth, .death = death};
}
Traits marie(std::optional<PartialDate> birth, std::optional<PartialDate> death = std::nullopt) {
  return {.first_name = "Marie", .last_name = "Durand", .gender = Gender::FEMALE, .birth = birth, .death = death};
}
Traits louis(std::optional<PartialDate> birth) {
  return {.first_name = "Louis", .last_name = "Dupont", .gender = Gender::MALE, .birth = birth};
}
Traits paul(std::optional<PartialDate> birth) {
  return {.first_name = "Paul", .last_name = "Dupont", .gender = Gender::MALE, .birth = birth};
}

TEST(ParentAnomalies, EachRuleAroundItsLimits) {
  struct Case {
    std::string name;
    Traits parent;
    Traits child;
    // The kind of link decides which rules apply. A birth before the parent's is an error for
    // biological, adoptive and foster links alike, but an adoptive mother of 70, or one who died
    // before the birth, gives no finding.
    ParentLinkKind kind;
    std::vector<Expected> expected;
  };
  const auto biological = ParentLinkKind::BIOLOGICAL;
  const auto adoptive = ParentLinkKind::ADOPTIVE;
  // Gender is left UNKNOWN. This parent is 90 in 1850, which would be too old for a mother or a
  // father, yet no finding is expected: the upper age limit needs a known gender.
  const Traits unknown_parent{.first_name = "Claude", .last_name = "Dupont", .birth = year(1760)};
  // Ages below 13 are too young; above 55 for a mother and 80 for a father are too old. A vague
  // date moves each limit by 5 years: 8 passes and 7 does not, 60 passes for a mother and 61 does
  // not. A child may be born up to 300 days after the death of a father or of a parent of unknown
  // gender: from 15 March 1900, 9 January 1901 is day 300 and passes, 10 January is reported. With
  // years alone, the following year passes and the second one does not. A mother gets no such
  // delay.
  const std::vector<Case> cases = {
      {"child before parent", jean(year(1850)), louis(year(1849)), biological,
       {{"child_before_parent", {3, 1}, "Louis Dupont (1849) est né(e) avant son parent Jean Dupont (1850)."}}},
      {"child before adoptive parent", jean(year(1850)), louis(year(1849)), adoptive,
       {{"child_before_parent", {3, 1}, "Louis Dupont (1849) est né(e) avant son parent Jean Dupont (1850)."}}},
      {"child before foster parent", jean(year(1850)), louis(year(1849)), ParentLinkKind::FOSTER,
       {{"child_before_parent", {3, 1}, "Louis Dupont (1849) est né(e) avant son parent Jean Dupont (1850)."}}},
      {"same year: not certainly before, age 0", jean(year(1850)), louis(year(1850)), biological,
       {{"parent_too_young", {3, 1}, "Jean Dupont avait 0 ans à la naissance de Louis Dupont."}}},
      {"father of 10", jean(year(1840)), louis(year(1850)), biological,
       {{"parent_too_young", {3, 1}, "Jean Dupont avait 10 ans à la naissance de Louis Dupont."}}},
      {"parent of 12", jean(year(1838)), louis(year(1850)), biological,
       {{"parent_too_young", {3, 1}, "Jean Dupont avait 12 ans à la naissance de Louis Dupont."}}},
      {"parent of 13", jean(year(1837)), louis(year(1850)), biological, {}},
      {"parent of 8 with a vague date", jean(year(1842, DateQualifier::ABOUT)), louis(year(1850)), biological, {}},
      {"parent of 7 with a vague date", jean(year(1843)), louis(year(1850, DateQualifier::ESTIMATED)), biological,
       {{"parent_too_young", {3, 1}, "Jean Dupont avait 7 ans à la naissance de Louis Dupont."}}},
      {"vague parent born after the child", jean(year(1855, DateQualifier::ABOUT)), louis(year(1850)), biological,
       {{"parent_too_young", {3, 1}, "Jean Dupont avait -5 ans à la naissance de Louis Dupont."}}},
      {"mother of 60", marie(year(1790)), louis(year(1850)), biological,
       {{"parent_too_old", {3, 2}, "Marie Durand avait 60 ans à la naissance de Louis Dupont."}}},
      {"mother of 55", marie(day(1795, 1, 1)), louis(day(1850, 12, 31)), biological, {}},
      {"mother of 56", marie(day(1794, 1, 1)), louis(day(1850, 1, 1)), biological,
       {{"parent_too_old", {3, 2}, "Marie Durand avait 56 ans à la naissance de Louis Dupont."}}},
      {"mother of 60 with a vague date", marie(year(1790, DateQualifier::ABOUT)), louis(year(1850)), biological, {}},
      {"mother of 61 with a vague date", marie(year(1789, DateQualifier::ABOUT)), louis(year(1850)), biological,
       {{"parent_too_old", {3, 2}, "Marie Durand avait 61 ans à la naissance de Louis Dupont."}}},
      {"father of 80", jean(year(1770)), louis(year(1850)), biological, {}},
      {"father of 81", jean(year(1769)), louis(year(1850)), biological,
       {{"parent_too_old", {3, 1}, "Jean Dupont avait 81 ans à la naissance de Louis Dupont."}}},
      {"father of 85 with a vague date", jean(year(1765)), louis(year(1850, DateQualifier::CALCULATED)), biological,
       {}},
      {"father of 86 with a vague date", jean(year(1764)), louis(year(1850, DateQualifier::CALCULATED)), biological,
       {{"parent_too_old", {3, 1}, "Jean Dupont avait 86 ans à la naissance de Louis Dupont."}}},
      {"parent of unknown gender aged 90", unknown_parent, louis(year(1850)), biological, {}},
      {"adoptive mother of 70", marie(year(1780)), louis(year(1850)), adoptive, {}},
      {"adoptive mother dead before the birth", marie(year(1800), year(1849)), louis(year(1850)), adoptive, {}},
      {"mother dead the year before", marie(year(1820), year(1849)), louis(year(1850)), biological,
       {{"child_after_parent_death", {3, 2}, "Louis Dupont (1850) est né(e) après le décès de Marie Durand (1849)."}}},
      {"mother dead the day before", marie(year(1870), day(1900, 3, 15)), louis(day(1900, 3, 16)), biological,
       {{"child_after_parent_death", {3, 2}, "Louis Dupont (1900) est né(e) après le décès de Marie Durand (1900)."}}},
      {"father dead 300 days before", jean(year(1870), day(1900, 3, 15)), louis(day(1901, 1, 9)), biological, {}},
      {"father dead 301 days before", jean(year(1870), day(1900, 3, 15)), louis(day(1901, 1, 10)), biological,
       {{"child_after_parent_death", {3, 1}, "Louis Dupont (1901) est né(e) après le décès de Jean Dupont (1900)."}}},
      {"parent of unknown gender dead 301 days before",
       {.first_name = "Claude", .last_name = "Dupont", .birth = year(1870), .death = day(1900, 3, 15)},
       louis(day(1901, 1, 10)), biological,
       {{"child_after_parent_death", {3, 1}, "Louis Dupont (1901) est né(e) après le décès de Claude Dupont (1900)."}}},
      {"father dead the year before, years alone", jean(year(1870), year(1900)), louis(year(1901)), biological, {}},
      {"father dead two years before, years alone", jean(year(1870), year(1900)), louis(year(1902)), biological,
       {{"child_after_parent_death", {3, 1}, "Louis Dupont (1902) est né(e) après le décès de Jean Dupont (1900)."}}},
      {"father dead in the year, birth in March", jean(year(1870), year(1900)), louis(month(1900, 3)), biological, {}},
      {"father dead about 1900", jean(year(1870), year(1900, DateQualifier::ABOUT)), louis(year(1905)), biological,
       {}},
      {"father dead before 1900, full day birth much later",
       jean(year(1870), day(1900, 1, 1, DateQualifier::BEFORE)), louis(day(1902, 6, 1)), biological,
       {{"child_after_parent_death", {3, 1}, "Louis Dupont (1902) est né(e) après le décès de Jean Dupont (1900)."}}},
      {"too old and dead: warning first", marie(year(1790), year(1849)), louis(year(1850)), biological,
       {{"parent_too_old", {3, 2}, "Marie Durand avait 60 ans à la naissance de Louis Dupont."},
        {"child_after_parent_death", {3, 2}, "Louis Dupont (1850) est né(e) après le décès de Marie Durand (1849)."}}},
      {"child without birth date", jean(year(1850), year(1860)), louis(std::nullopt), biological, {}},
      {"parent without birth date", jean(std::nullopt), louis(year(1850)), biological, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Follows the numbering of the expected lists, where the mother is person 2. A father and a
    // parent of unknown gender are both person 1, so a new case has to use the number that goes
    // with its gender.
    const int parent_number = c.parent.gender == Gender::FEMALE ? 2 : 1;
    expect_anomalies(detail::parent_anomalies(person(parent_number, c.parent), person(3, c.child), c.kind),
                     c.expected);
  }
}

TEST(ParentAnomalies, ChildBeforeParentIsTheOnlyFindingOfItsLink) {
  // A death before the birth cannot be built, but may be stored by another
  // program and assigned afterwards.
  Person father = person(1, jean(year(1850)));
  // The death in 1820 lies before the child's birth in 1849, so the rule on births after a
  // parent's death would also match, and the age of -1 would be too young. Expecting a single
  // finding shows that a child born before the parent ends the examination of the link.
  father.death = LifeEvent(year(1820));
  expect_anomalies(detail::parent_anomalies(father, person(3, louis(year(1849))), ParentLinkKind::BIOLOGICAL),
                   {{"child_before_parent", {3, 1},
                     "Louis Dupont (1849) est né(e) avant son parent Jean Dupont (1850)."}});
}

TEST(UnionAnomalies, EachRuleAroundItsLimitsNamingThePartnerConcernedFirst) {
  struct Case {
    std::string name;
    Traits first;   // Jean
    Traits second;  // Marie
    std::optional<PartialDate> start;
    std::vector<Expected> expected;
  };
  // A partner below 12 at the start is too young, or below 7 when a date is vague: 11 is reported,
  // 10 with a vague birth passes and 6 does not. A start certainly before the birth gives that
  // error alone, without a negative age beside it; when a vague birth makes this uncertain, the
  // age is reported instead, as in 1850 - 1855 = -5. Each partner is examined in turn, the first
  // one fully before the second, and the partner concerned is named first even when he or she
  // comes second in the union.
  const std::vector<Case> cases = {
      {"before a birth", jean(year(1851)), marie(year(1830)), year(1850),
       {{"union_before_birth", {1, 2}, "Jean Dupont : union (1850) avant sa naissance (1851)."}}},
      {"second partner too young", jean(year(1830)), marie(year(1840)), year(1850),
       {{"union_too_young", {2, 1}, "Marie Durand avait 10 ans au début de son union."}}},
      {"after a death", jean(year(1820), year(1845)), marie(year(1830)), year(1850),
       {{"union_after_death", {1, 2}, "Jean Dupont : union (1850) après son décès (1845)."}}},
      {"no start date", jean(year(1851), year(1852)), marie(year(1849)), std::nullopt, {}},
      {"partner of 12", jean(year(1838)), marie(year(1830)), year(1850), {}},
      {"partner of 11", jean(year(1839)), marie(year(1830)), year(1850),
       {{"union_too_young", {1, 2}, "Jean Dupont avait 11 ans au début de son union."}}},
      {"partner of 10 born about", jean(year(1830)), marie(year(1840, DateQualifier::ABOUT)), year(1850), {}},
      {"partner of 6 with a vague start", jean(year(1844)), marie(year(1830)), year(1850, DateQualifier::ABOUT),
       {{"union_too_young", {1, 2}, "Jean Dupont avait 6 ans au début de son union."}}},
      {"vague birth after the start", jean(year(1830)), marie(year(1855, DateQualifier::ABOUT)), year(1850),
       {{"union_too_young", {2, 1}, "Marie Durand avait -5 ans au début de son union."}}},
      {"same year: not certainly before", jean(year(1850)), marie(year(1830)), year(1850),
       {{"union_too_young", {1, 2}, "Jean Dupont avait 0 ans au début de son union."}}},
      {"too young, then after death", jean(year(1840), year(1845)), marie(year(1830)), year(1850),
       {{"union_too_young", {1, 2}, "Jean Dupont avait 10 ans au début de son union."},
        {"union_after_death", {1, 2}, "Jean Dupont : union (1850) après son décès (1845)."}}},
      {"before birth and after death are both errors",
       jean(year(1851)), marie(year(1800), year(1849)), year(1850),
       {{"union_before_birth", {1, 2}, "Jean Dupont : union (1850) avant sa naissance (1851)."},
        {"union_after_death", {2, 1}, "Marie Durand : union (1850) après son décès (1849)."}}},
      {"first partner's findings before the second's", jean(year(1820), year(1845)), marie(year(1840)), year(1850),
       {{"union_after_death", {1, 2}, "Jean Dupont : union (1850) après son décès (1845)."},
        {"union_too_young", {2, 1}, "Marie Durand avait 10 ans au début de son union."}}},
      {"death in the year of the start", jean(year(1820), year(1850)), marie(year(1830)), month(1850, 6), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Union union_record(UnionFields{.first_partner_identifier = identifier(1),
                                         .second_partner_identifier = identifier(2),
                                         .start = LifeEvent(c.start)});
    expect_anomalies(detail::union_anomalies(union_record, person(1, c.first), person(2, c.second)), c.expected);
  }
}

TEST(SiblingAnomalies, NeighbouringBirthsBetweenTwinsAndANormalGap) {
  struct Case {
    std::string name;
    // An empty entry is a child without a birth date. The position in this list also sets the
    // number and the first name of the child, starting at 3 with Louis.
    std::vector<std::optional<PartialDate>> births;  // children 3, 4, 5... in this order
    std::vector<Expected> expected;
  };
  // Builds the expected finding for a pair. The persons are listed younger, older, mother, while
  // the message names the older child first, so the two orders are opposite. The order of the
  // first two arguments matters.
  auto close = [](int younger, int older, int days) {
    // Indexed directly by person number: the three empty places stand for 0, 1 and 2, which are
    // not children here.
    const std::string names[] = {"", "", "", "Louis Dupont", "Paul Dupont", "Luc Dupont", "Anne Dupont"};
    return Expected{"siblings_too_close", {younger, older, 2},
                    names[older] + " et " + names[younger] + ", enfants de Marie Durand, sont nés à " +
                        std::to_string(days) + " jours d'écart."};
  };
  // Gaps of 3 to 269 days are reported; up to 2 days count as twins and 270 is a normal gap. Only
  // neighbours in order of birth are compared, so of three births 100 days apart the first and
  // last, at 200 days, give nothing. A birth without a full day is left out before pairing, which
  // makes its neighbours adjacent: 1 January to 1 June is 151 days. A vague full day stays in the
  // order but gives no count, so both pairs it belongs to are silent.
  const std::vector<Case> cases = {
      {"90 days", {day(1900, 1, 1), day(1900, 4, 1)}, {close(4, 3, 90)}},
      {"2 days: twins", {day(1900, 1, 1), day(1900, 1, 3)}, {}},
      {"3 days", {day(1900, 1, 1), day(1900, 1, 4)}, {close(4, 3, 3)}},
      {"269 days", {day(1900, 1, 1), day(1900, 9, 27)}, {close(4, 3, 269)}},
      {"270 days", {day(1900, 1, 1), day(1900, 9, 28)}, {}},
      {"same day", {day(1900, 1, 1), day(1900, 1, 1)}, {}},
      {"sorted by birth, younger first", {day(1900, 4, 1), day(1900, 1, 1)}, {close(3, 4, 90)}},
      {"three births, neighbours only", {day(1900, 1, 1), day(1900, 4, 11), day(1900, 7, 20)},
       {close(4, 3, 100), close(5, 4, 100)}},
      {"a vague birth breaks both of its pairs",
       {day(1900, 1, 1), day(1900, 3, 12, DateQualifier::ABOUT), day(1900, 6, 1)}, {}},
      {"a birth without a day leaves the chain",
       {day(1900, 1, 1), month(1900, 3), day(1900, 6, 1)}, {close(5, 3, 151)}},
      {"a birth without a date leaves the chain", {day(1900, 1, 1), std::nullopt, day(1900, 6, 1)},
       {close(5, 3, 151)}},
      {"a between birth gives no count",
       {day(1900, 1, 1), between(day(1900, 3, 1), day(1900, 3, 5))}, {}},
      {"before counts as its day", {day(1900, 1, 1), day(1900, 4, 1, DateQualifier::BEFORE)}, {close(4, 3, 90)}},
      {"one child", {day(1900, 1, 1)}, {}},
  };
  const std::string first_names[] = {"Louis", "Paul", "Luc", "Anne"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Person> children;
    for (std::size_t i = 0; i < c.births.size(); ++i) {
      children.push_back(person(static_cast<int>(3 + i), {.first_name = first_names[i], .birth = c.births[i]}));
    }
    // The pointers are collected in a second loop, once the vector has its final size. Taken while
    // children were still being added, they could be left dangling when the vector grows and moves
    // its elements. The vector has to outlive the call below.
    std::vector<const Person*> pointers;
    for (const Person& child : children) pointers.push_back(&child);
    expect_anomalies(detail::sibling_anomalies(person(2, marie(year(1870))), pointers), c.expected);
  }
}

TEST(SiblingAnomalies, BirthsOnTheSameDayKeepTheirOrder) {
  // After sorting, Paul and Luc share a day and must stay in the order given. The neighbours are
  // then Louis and Paul, 120 days apart, and Paul and Luc, 0 days apart, which counts as twins. A
  // sort that swapped equal births would put Luc beside Louis and name him in the message.
  std::vector<Person> children = {
      person(3, {.first_name = "Louis", .birth = day(1900, 1, 1)}),
      person(4, {.first_name = "Paul", .birth = day(1900, 5, 1)}),
      person(5, {.first_name = "Luc", .birth = day(1900, 5, 1)}),
  };
  std::vector<const Person*> pointers = {&children[0], &children[1], &children[2]};
  expect_anomalies(detail::sibling_anomalies(person(2, marie(year(1870))), pointers),
                   {{"siblings_too_close", {4, 3, 2},
                     "Louis Dupont et Paul Dupont, enfants de Marie Durand, sont nés à 120 jours d'écart."}});
}

TEST(DuplicateAnomaly, GivesTheEvidenceBeyondTheTwoNames) {
  struct Case {
    std::string name;
    std::vector<std::string> reasons;
    std::string message;
  };
  // The reasons for an equal last name and an equal first name are left out, because the message
  // already gives the name. Nearby wordings stay: close names and one shared first name tell the
  // reader something more. The other reasons keep the order in which the matching gave them.
  const std::vector<Case> cases = {
      {"close names kept", {"noms proches", "même prénom", "même conjoint"},
       "Jean Dupont est peut-être en double (noms proches, même conjoint)."},
      {"both name reasons left out", {"même nom", "même prénom", "même conjoint"},
       "Jean Dupont est peut-être en double (même conjoint)."},
      {"only name reasons", {"même nom", "même prénom"}, "Jean Dupont est peut-être en double ()."},
      {"order kept", {"même naissance (1900)", "un prénom en commun", "même nom"},
       "Jean Dupont est peut-être en double (même naissance (1900), un prénom en commun)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const matching::Duplicate duplicate{identifier(1), identifier(2), 0.9, c.reasons};
    // Just the first person of the pair is passed, as the message carries one name. The second is
    // known from the duplicate's identifiers and still appears among the persons of the anomaly.
    // The score of 0.9 has no place in the message.
    const Anomaly anomaly = detail::duplicate_anomaly(duplicate, person(1, {}));
    EXPECT_EQ(anomaly.code(), "probable_duplicate");
    EXPECT_EQ(anomaly.severity(), Severity::DUPLICATE);
    EXPECT_EQ(anomaly.message(), c.message);
    EXPECT_EQ(anomaly.persons(), (std::vector<std::string>{identifier(1), identifier(2)}));
  }
}

// ---------------------------------------------------------------------------
// The search

TEST(FindAnomalies, NoPersonsGiveNoAnomalies) {
  Tree tree;
  EXPECT_TRUE(tree.anomalies().empty());
}

TEST(FindAnomalies, ErrorsThenWarningsEachInTheOrderOfThePersons) {
  Tree tree;
  tree.add(1, jean(year(1840)));
  tree.add(3, louis(year(1850)));
  tree.add(5, {.first_name = "Anne", .last_name = "Martin", .vital_status = VitalStatus::LIVING,
               .birth = year(1900)});
  // Paul is last in the list, yet his error must come first: severity is compared before position.
  // Louis and Anne, whose warnings follow, are then ordered by their places, 1 and 2.
  tree.add(4, paul(year(2030)));
  tree.parent(1, 3);
  expect_anomalies(tree.anomalies(),
                   {{"future_date", {4}, "Paul Dupont : naissance dans le futur (2030)."},
                    {"parent_too_young", {3, 1}, "Jean Dupont avait 10 ans à la naissance de Louis Dupont."},
                    {"living_very_old", {5}, "Anne Martin : noté(e) vivant(e) à 126 ans."}});

  // The same tree with its persons in the reverse order: the same anomalies,
  // in the new order of their first persons.
  std::reverse(tree.persons.begin(), tree.persons.end());
  expect_anomalies(tree.anomalies(),
                   {{"future_date", {4}, "Paul Dupont : naissance dans le futur (2030)."},
                    {"living_very_old", {5}, "Anne Martin : noté(e) vivant(e) à 126 ans."},
                    {"parent_too_young", {3, 1}, "Jean Dupont avait 10 ans à la naissance de Louis Dupont."}});
}

// Both findings are warnings whose first person is the child, so severity and position are equal
// and the code decides: "parent_too_old" sorts before "parent_too_young". The links are added in
// the opposite order, father first, so the order of discovery would fail the test.
TEST(FindAnomalies, CodesOfOnePersonSortAsTextWithinASeverity) {
  Tree tree;
  tree.add(1, jean(year(1840)));
  tree.add(2, marie(year(1790)));
  tree.add(3, louis(year(1850)));
  tree.parent(1, 3);
  tree.parent(2, 3);
  expect_anomalies(tree.anomalies(),
                   {{"parent_too_old", {3, 2}, "Marie Durand avait 60 ans à la naissance de Louis Dupont."},
                    {"parent_too_young", {3, 1}, "Jean Dupont avait 10 ans à la naissance de Louis Dupont."}});
}

TEST(FindAnomalies, WithinOnePersonCodesSortAndEqualKeysKeepTheirOrder) {
  Tree tree;
  // Both parents died years before the child's birth: two errors of one code
  // for one child, in the order of the child's links.
  tree.add(2, marie(year(1800), year(1830)));
  // This death is also one of the two errors, and the birth in 1760 makes him 90 in 1850, which
  // adds a warning. That warning has to come after the errors although its first person is the
  // same child.
  tree.add(1, jean(year(1760), year(1820)));
  tree.add(3, louis(year(1850)));
  tree.parent(2, 3);
  tree.parent(1, 3);
  // The baptism in 1849, a year before the birth, adds an error with another code. Sorted by code
  // it follows both findings of "child_after_parent_death", and those two, equal in severity,
  // position and code, must keep the order of the links: mother, then father.
  tree.events.assign(identifier(3), {event(3, EventKind::BAPTISM, year(1849))});
  expect_anomalies(
      tree.anomalies(),
      {{"child_after_parent_death", {3, 2}, "Louis Dupont (1850) est né(e) après le décès de Marie Durand (1830)."},
       {"child_after_parent_death", {3, 1}, "Louis Dupont (1850) est né(e) après le décès de Jean Dupont (1820)."},
       {"event_before_birth", {3}, "Louis Dupont : baptême (1849) avant la naissance (1850)."},
       {"parent_too_old", {3, 1}, "Jean Dupont avait 90 ans à la naissance de Louis Dupont."}});
}

TEST(FindAnomalies, LinksToPersonsAbsentFromTheListGiveNothing) {
  Tree tree;
  tree.add(1, jean(year(1850)));
  tree.add(3, louis(year(1849)));
  tree.add(2, marie(year(1851)));
  tree.parent(1, 3);
  tree.parent(2, 3);
  // Marie's link and this union would both give findings if she were listed: she is born in 1851,
  // after Louis, and the union starts in 1800, before either partner's birth. Louis is in the
  // list, so a union needs both partners there to be examined.
  tree.marry(1, 3, 2, year(1800));
  const FamilyGraph graph = tree.graph();
  // Marie is left out of the persons but stays in the graph.
  const std::vector<Person> persons = {tree.persons[0], tree.persons[1]};
  // The sizes are summed before and after the search to show that it leaves the graph as it was. A
  // lookup that stored an empty entry for an unknown person would change the sum.
  const std::size_t keys_before = graph.parent_links().size() + graph.child_links().size() + graph.unions().size();
  const std::vector<Anomaly> found = find_anomalies(persons, graph, tree.events, TODAY);
  expect_anomalies(found, {{"child_before_parent",
                            {3, 1},
                            "Louis Dupont (1849) est né(e) avant son parent Jean Dupont (1850)."}});
  EXPECT_EQ(graph.parent_links().size() + graph.child_links().size() + graph.unions().size(), keys_before);
}

// The union can be reached from either partner, and examining it from both would list every
// finding twice. Marie stands first in the list although she is the second partner, so the results
// also show that the sorting goes by her place among the persons and not by her role in the union.
TEST(FindAnomalies, EachUnionIsExaminedOnceFromItsFirstPartnerInTheList) {
  Tree tree;
  tree.add(2, marie(year(1840), year(1845)));
  tree.add(1, jean(year(1851)));
  tree.marry(1, 1, 2, year(1850));
  expect_anomalies(tree.anomalies(),
                   {{"union_after_death", {2, 1}, "Marie Durand : union (1850) après son décès (1845)."},
                    {"union_before_birth", {1, 2}, "Jean Dupont : union (1850) avant sa naissance (1851)."},
                    {"union_too_young", {2, 1}, "Marie Durand avait 10 ans au début de son union."}});
}

TEST(FindAnomalies, OnlyMothersAreExaminedForBirthsTooCloseWithTheirBiologicalChildren) {
  struct Case {
    std::string name;
    Gender parent_gender;
    ParentLinkKind second_link;
    std::size_t found;
  };
  // The births are 90 days apart in each row, a gap the sibling rule reports. What changes is the
  // gender of the parent or the kind of the second link, and any row but the first must silence
  // the rule. For an adoptive or foster second child, the mother is left with one biological child
  // and so with no pair.
  const std::vector<Case> cases = {
      {"mother, biological children", Gender::FEMALE, ParentLinkKind::BIOLOGICAL, 1},
      {"mother, one adoptive child", Gender::FEMALE, ParentLinkKind::ADOPTIVE, 0},
      {"mother, one foster child", Gender::FEMALE, ParentLinkKind::FOSTER, 0},
      {"father", Gender::MALE, ParentLinkKind::BIOLOGICAL, 0},
      {"parent of unknown gender", Gender::UNKNOWN, ParentLinkKind::BIOLOGICAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    tree.add(2, {.first_name = "Marie", .last_name = "Durand", .gender = c.parent_gender, .birth = year(1870)});
    tree.add(3, louis(day(1900, 1, 1)));
    tree.add(4, paul(day(1900, 4, 1)));
    tree.parent(2, 3);
    tree.parent(2, 4, c.second_link);
    const std::vector<Anomaly> found = tree.anomalies();
    // Has to stop the test on a mismatch, because found[0] is read below and needs an element to
    // exist.
    ASSERT_EQ(found.size(), c.found);
    if (c.found == 1) {
      EXPECT_EQ(found[0].key(), "siblings_too_close:" + identifier(4) + ":" + identifier(3) + ":" + identifier(2));
    }
  }
}

TEST(FindAnomalies, GivenDayDecidesWhatIsInTheFuture) {
  Tree tree;
  tree.add(1, jean(day(2020, 6, 2)));
  // A birth on the given day itself is not in the future; with the day before, the same birth is.
  // The search must therefore use its argument and not the current date.
  EXPECT_TRUE(find_anomalies(tree.persons, tree.graph(), tree.events, 2020y / 6 / 2).empty());
  expect_anomalies(find_anomalies(tree.persons, tree.graph(), tree.events, 2020y / 6 / 1),
                   {{"future_date", {1}, "Jean Dupont : naissance dans le futur (2020)."}});
}

TEST(FindAnomalies, ARepeatedIdentifierTakesTheLaterRecordAtTheFirstPlace) {
  Tree tree;
  tree.add(1, jean(year(1850)));
  // Anne's error must come before the one on Louis because she stands earlier in the list. By code
  // alone, "child_before_parent" would sort ahead of "future_date".
  tree.add(4, {.first_name = "Anne", .last_name = "Martin", .birth = year(2031)});
  tree.add(3, louis(year(1849)));
  tree.add(1, {.first_name = "Jacques", .last_name = "Dupont", .gender = Gender::MALE, .birth = year(1855)});
  tree.parent(1, 3);
  // Links reach the later record of person 1 (Jacques); positions count
  // first appearances: 1 at 0, 4 at 1, 3 at 2.
  expect_anomalies(tree.anomalies(),
                   {{"future_date", {4}, "Anne Martin : naissance dans le futur (2031)."},
                    {"child_before_parent", {3, 1},
                     "Louis Dupont (1849) est né(e) avant son parent Jacques Dupont (1855)."}});
}

TEST(FindAnomalies, DuplicatesComeLastAsTheMatchingFindsThem) {
  Tree tree;
  tree.add(1, {.first_name = "Jean", .last_name = "Dupont", .gender = Gender::MALE, .birth = day(1900, 3, 4)});
  tree.add(2, {.first_name = "Jean", .last_name = "Dupont", .gender = Gender::MALE, .birth = day(1900, 3, 4)});
  // Anne stands after the two matching persons but has an error, so the duplicate still has to
  // come behind her: its severity ranks last whatever the position of its persons.
  tree.add(3, {.first_name = "Anne", .last_name = "Martin", .birth = year(2031)});
  const FamilyGraph graph = tree.graph();
  // The expected pair comes from the matching itself, on the same persons and graph, so the test
  // does not repeat its reasons or score. It checks that the search passes the pair on as
  // duplicate_anomaly words it.
  const std::vector<matching::Duplicate> duplicates = matching::find_duplicates(tree.persons, graph);
  ASSERT_EQ(duplicates.size(), 1u);
  const std::vector<Anomaly> found = find_anomalies(tree.persons, graph, tree.events, TODAY);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].code(), "future_date");
  EXPECT_EQ(found[1], detail::duplicate_anomaly(duplicates[0], tree.persons[0]));
  EXPECT_EQ(found[1].key(), "probable_duplicate:" + identifier(1) + ":" + identifier(2));
}

TEST(FindAnomalies, GeneratedTreeGivesWellFormedSortedAnomalies) {
  // A fixed seed makes the tree repeatable. It is far too large to list its anomalies, so the test
  // checks properties that must hold for each of them: the key format, known persons and the
  // order.
  const bench::SyntheticTree tree = bench::generate_tree({.person_count = 3000, .seed = 3});
  const FamilyGraph graph = tree.graph();
  const std::vector<Anomaly> found = find_anomalies(tree.persons, graph, tree.events_by_person(), TODAY);
  ASSERT_FALSE(found.empty());
  std::unordered_map<std::string, std::size_t> position;
  // The size is read before the insertion, so the first person gets 0, the next 1 and so on.
  // try_emplace leaves an existing entry alone, which gives a repeated identifier its first place,
  // the same rule as the search uses.
  for (const Person& one : tree.persons) position.try_emplace(one.identifier, position.size());
  // Relies on the numeric order of the Severity values matching the order of the report: errors,
  // warnings, duplicates. Reordering the enumeration would upset this check.
  auto rank = [](Severity severity) { return static_cast<int>(severity); };
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(found[i].message());
    EXPECT_TRUE(matches_key_pattern(found[i].key()));
    for (const std::string& id : found[i].persons()) EXPECT_TRUE(position.contains(id));
    if (i == 0) continue;
    const Anomaly& before = found[i - 1];
    // Tuples compare field by field, so this is the sort order of the search written out:
    // severity, then the place of the first person, then the code as text. Equality is allowed,
    // since one child can have the same code for both parents.
    const auto left = std::tuple(rank(before.severity()), position.at(before.persons()[0]), before.code());
    const auto right = std::tuple(rank(found[i].severity()), position.at(found[i].persons()[0]), found[i].code());
    EXPECT_LE(left, right);
  }
  // Every person given an impossible date by the generator is reported.
  for (const std::string& id : tree.impossible) {
    SCOPED_TRACE(id);
    // The person may stand at any place in the anomaly, not just the first: an impossible date can
    // show up as a finding on a child or a partner that names this person second.
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Anomaly& anomaly) {
      return std::find(anomaly.persons().begin(), anomaly.persons().end(), id) != anomaly.persons().end();
    }));
  }
}

TEST(FindAnomalies, SeveralThreadsShareOneTreeAndGetTheSameList) {
  const bench::SyntheticTree tree = bench::generate_tree({.person_count = 2000, .seed = 5});
  const FamilyGraph graph = tree.graph();
  const EventsByPerson events = tree.events_by_person();
  // Computed on one thread first, as the reference for the others. The tree, the graph and the
  // events are const and shared without a lock, so the search must not write to them.
  const std::vector<Anomaly> expected = find_anomalies(tree.persons, graph, events, TODAY);
  // Sized before any thread starts and not resized after, so each thread writes to its own element
  // while the elements stay where they are.
  std::vector<std::vector<Anomaly>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = find_anomalies(tree.persons, graph, events, TODAY); });
  }
  // The results may be read only after every thread has been joined. No check that could leave the
  // test stands between starting and joining, since destroying a thread that is still joinable
  // ends the program.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace corvanthel::domain::anomalies
