/*
 * Exercises the search for missing or imprecise data in a family tree, from single rules up to
 * runs over whole generated trees. The rule tests spoil one otherwise complete person, build a
 * graph around it, run the search and compare the codes and labels in order. The later tests hold
 * find_gaps, find_first_gaps and update_first_gaps against each other or against a plain
 * recomputation, person by person. Results point at the persons passed in, so each persons vector
 * must stay alive and unmoved while its results are read. Except for the test of the local date,
 * the day is fixed, so that ages and expectations do not drift with the calendar.
 */
#include "corvanthel/domain/completeness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/tree_generator.hpp"
#include "corvanthel/support/local_date.hpp"
#include "corvanthel/support/text.hpp"
#include "tests/fixtures/family.hpp"

namespace corvanthel::domain::completeness {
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

// Ages are differences of years, so with this day a birth in 1915 gives 111 and one in 1916 gives
// 110. The case tables below sit exactly on such limits, and another year here would shift them.
constexpr auto TODAY = std::chrono::year_month_day{2026y / std::chrono::June / 1};

using corvanthel::testing::day;
using corvanthel::testing::identifier;
using corvanthel::testing::year;

using Found = std::vector<std::pair<std::string, std::string>>;  // code, label

// The order of the gaps is kept and counts in comparisons. The category is dropped, so a test that
// cares about it must compare Gap values instead.
Found codes_and_labels(const std::vector<Gap>& gaps) {
  Found result;
  for (const Gap& gap : gaps) result.emplace_back(gap.code(), gap.label());
  return result;
}

// The person examined (number 1) with what surrounds it: other persons of
// the search, the graph's links and unions, the genders the graph knows and
// the events of each person.
struct Fixture {
  // Stays a plain set of fields until gaps() builds the Person, so a case can change anything
  // before the search.
  PersonFields subject;
  std::vector<Person> others;
  std::vector<ParentLink> links;
  // Their order matters: the gaps of unions are expected in the order the unions were added.
  std::vector<Union> unions;
  // The examined person is not listed here; its own gender is read from its record. A parent
  // missing from this list is one whose gender the graph cannot tell.
  std::vector<std::pair<std::string, Gender>> genders;
  EventsByPerson events;

  // A person with no gap at all: known names and gender, living, an exact
  // birth with a place and a source, a profession and a residence; no parent
  // and no union.
  Fixture() : subject{.first_name = "Jean", .last_name = "Dupont"} {
    subject.identifier = identifier(1);
    subject.gender = Gender::MALE;
    subject.vital_status = VitalStatus::LIVING;
    // Born in 1950, the person is an adult, so a profession and a residence are asked for; both
    // are given below. The living status keeps questions about a death away.
    subject.birth = LifeEvent(day(1950, 3, 12), "Nantes", "Acte de naissance");
    subject.professions = {"Menuisier"};
    // An undated residence would do as well, as residences() further down shows. The identifier
    // must be the one used in the links and unions, because everything is joined by it.
    events.assign(identifier(1), {PersonEvent(PersonEventFields{.person_identifier = identifier(1),
                                                                .kind = EventKind::RESIDENCE,
                                                                .date = year(1980)})});
  }

  // Makes the numbered person a parent of the examined one. The parent is not added to the persons
  // searched: its gender alone is needed, to word the gap about the other parent.
  void parent(int number, Gender gender, ParentLinkKind kind = ParentLinkKind::BIOLOGICAL) {
    genders.emplace_back(identifier(number), gender);
    links.emplace_back(identifier(number), identifier(1), kind);
  }
  // Only makes a name available for the labels of unions; marry() creates the union itself. The
  // partner has gaps of its own, which gaps() passes over.
  void partner(int number, std::string first_name, std::string last_name) {
    PersonFields fields{.first_name = std::move(first_name), .last_name = std::move(last_name)};
    fields.identifier = identifier(number);
    others.emplace_back(std::move(fields));
  }
  // The default place leaves the date as the only thing a case has to think about; a case about
  // the place passes std::nullopt or another town. The partner need not have been added with
  // partner(), which is how an unnamed partner is tested.
  void marry(int partner_number, std::optional<PartialDate> start, std::optional<std::string> place = "Nantes") {
    unions.emplace_back(UnionFields{.first_partner_identifier = identifier(1),
                                    .second_partner_identifier = identifier(partner_number),
                                    .start = LifeEvent(start, std::move(place))});
  }
  // Removes the two things asked of adults only, so the cases about age can see whether they are
  // asked for.
  void no_details() {
    subject.professions.clear();
    events.erase(identifier(1));
  }

  // The gaps of the person examined (empty when it is not in the result).
  Found gaps() const {
    // The examined person comes first, but its place in the result depends on its gaps and those
    // of the partners.
    std::vector<Person> persons{Person(subject)};
    persons.insert(persons.end(), others.begin(), others.end());
    const FamilyGraph graph = FamilyGraph::build(genders, links, unions);
    // The entries point into the local persons vector, so codes and labels are copied out as
    // strings before it goes away.
    for (const PersonGaps& entry : find_gaps(persons, graph, events, TODAY)) {
      // Looked up by identifier, since a partner with more gaps may come before it in the result.
      if (entry.person->identifier == identifier(1)) return codes_and_labels(entry.gaps);
    }
    // A person without gaps has no entry at all, so a complete person and an empty list of gaps
    // read the same here.
    return {};
  }
};

TEST(GapRecord, EqualByValueAndRefusesUnknownCategoriesAndCodes) {
  const Gap gap("identity", "gender", "Sexe inconnu");
  EXPECT_EQ(gap.category(), "identity");
  // The rank is the position of the category in CATEGORIES; identity comes first, so its gaps
  // weigh most in the order of persons.
  EXPECT_EQ(gap.rank(), 0u);
  EXPECT_EQ(gap.code(), "gender");
  EXPECT_EQ(gap.label(), "Sexe inconnu");
  Fixture fixture;
  fixture.subject.gender = Gender::UNKNOWN;
  const std::vector<Person> persons = {Person(fixture.subject)};
  const std::vector<PersonGaps> found = find_gaps(persons, FamilyGraph(), fixture.events, TODAY);
  // Stops the test before found[0] is read on an empty result.
  ASSERT_EQ(found.size(), 1u);
  // Compares the hand-made record with the one the search made, so the category, code and label
  // are checked together.
  EXPECT_EQ(found[0].gaps, std::vector<Gap>{gap});
  EXPECT_NE(gap, Gap("identity", "gender", "Sexe"));
  // The code is valid here and only the category is wrong; the next line turns this round, so each
  // argument is shown to be checked on its own.
  EXPECT_THROW(Gap("identite", "gender", "Sexe inconnu"), support::ValueError);
  EXPECT_THROW(Gap("identity", "sex", "Sexe inconnu"), support::ValueError);
}

TEST(Unknown, NameOfQuestionMarksAndBlanksOnly) {
  struct Case {
    std::string name;
    bool unknown;
  };
  // Only the question mark and the plain space count: a tab, or the two bytes of a UTF-8 no-break
  // space, makes the name known. An empty name is unknown too, though it holds no question mark.
  const std::vector<Case> cases = {
      {"?", true},    {"??", true},     {"? ?", true},   {"", true},        {" ? ", true},
      {"?a?", false}, {"Jean", false},  {"?\t", false},  {"\xC2\xA0?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::unknown(c.name), c.unknown);
  }
}

// The first text of the pair completes a code and the second completes a label. For a birth dated
// 04/1850 they are month_only and "jour inconnu (04/1850)", which become birth_month_only and
// "Naissance imprécise : jour inconnu (04/1850)".
TEST(Imprecision, SuffixAndWordsOfEachKindOfDate) {
  struct Case {
    std::string name;
    PartialDate date;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // A qualifier wins over missing parts, and its words keep only the year: 12 March 1850 with
  // AFTER gives "après 1850". BETWEEN and OR name no year at all. Without a qualifier, the month
  // is padded to two digits, while the year 850 stays as it is.
  const std::vector<Case> cases = {
      {"about", year(1850, DateQualifier::ABOUT), std::pair{"approximate", "vers 1850"}},
      {"before", year(1850, DateQualifier::BEFORE), std::pair{"approximate", "avant 1850"}},
      {"after", year(1850, DateQualifier::AFTER), std::pair{"approximate", "après 1850"}},
      {"approximate full day", PartialDate(1850, 3, 12, DateQualifier::AFTER), std::pair{"approximate", "après 1850"}},
      {"estimated", year(1850, DateQualifier::ESTIMATED), std::pair{"approximate", "estimée 1850"}},
      {"calculated", year(1850, DateQualifier::CALCULATED), std::pair{"approximate", "calculée 1850"}},
      {"between", PartialDate(1850, std::nullopt, std::nullopt, DateQualifier::BETWEEN, year(1852)),
       std::pair{"approximate", "entre deux dates"}},
      {"or", PartialDate(1850, std::nullopt, std::nullopt, DateQualifier::OR, year(1852)),
       std::pair{"approximate", "deux dates possibles"}},
      {"year alone", year(1850), std::pair{"year_only", "année seule (1850)"}},
      {"short year alone", year(850), std::pair{"year_only", "année seule (850)"}},
      {"month without day", PartialDate(1850, 3), std::pair{"month_only", "jour inconnu (03/1850)"}},
      {"December without day", PartialDate(1850, 12), std::pair{"month_only", "jour inconnu (12/1850)"}},
      {"exact full date", day(1850, 3, 12), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = detail::imprecision(c.date);
    // Both must be present or both absent, otherwise reading c.expected below would be undefined.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->first, c.expected->first);
      EXPECT_EQ(found->second, c.expected->second);
    }
  }
}

TEST(IsDead, ByStatusDeathRecordOrAge) {
  struct Case {
    std::string name;
    VitalStatus status;
    LifeEvent birth;
    LifeEvent death;
    bool dead;
  };
  // A living status beats any age, and a death place alone is as good as a date. The limit is more
  // than 110 years by the year alone: 2026 - 1915 = 111 is dead, 2026 - 1916 = 110 is not. Someone
  // born on 31 December 1915 is really 110 on the fixed day and still counts as dead. Without a
  // birth date there is no age to judge by.
  const std::vector<Case> cases = {
      {"deceased", VitalStatus::DECEASED, LifeEvent(), LifeEvent(), true},
      {"death date", VitalStatus::UNKNOWN, LifeEvent(), LifeEvent(year(1950)), true},
      {"death place", VitalStatus::UNKNOWN, LifeEvent(), LifeEvent(std::nullopt, "Nantes"), true},
      {"living born 300 years ago", VitalStatus::LIVING, LifeEvent(year(1726)), LifeEvent(), false},
      {"unknown without birth date", VitalStatus::UNKNOWN, LifeEvent(), LifeEvent(), false},
      {"unknown born 111 years ago", VitalStatus::UNKNOWN, LifeEvent(year(1915)), LifeEvent(), true},
      {"unknown born 110 years ago", VitalStatus::UNKNOWN, LifeEvent(year(1916)), LifeEvent(), false},
      {"only the year counts", VitalStatus::UNKNOWN, LifeEvent(PartialDate(1915, 12, 31)), LifeEvent(), true},
      {"qualifier ignored", VitalStatus::UNKNOWN, LifeEvent(year(1915, DateQualifier::AFTER)), LifeEvent(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the fields are moved into the Person.
    PersonFields fields{.first_name = "Jean", .last_name = "Dupont"};
    fields.vital_status = c.status;
    fields.birth = c.birth;
    fields.death = c.death;
    EXPECT_EQ(detail::is_dead(Person(std::move(fields)), TODAY), c.dead);
  }
}

TEST(PersonGapRules, WorkedExample) {
  Fixture fixture;
  fixture.subject.first_name = "?";
  fixture.subject.gender = Gender::UNKNOWN;
  // With no status and no death record, it is the age that makes this person dead: 2026 - 1880 =
  // 146, above 110. That is why a death date and a death place are expected below.
  fixture.subject.vital_status = VitalStatus::UNKNOWN;
  // The place is given and the source is not, so the birth yields an imprecise date and a missing
  // source but no missing place.
  fixture.subject.birth = LifeEvent(year(1880, DateQualifier::ABOUT), "Nantes");
  fixture.events.erase(identifier(1));
  // Only the mother is known, so the missing parent can be named as the father.
  fixture.parent(10, Gender::FEMALE);
  fixture.partner(2, "Marie", "Durand");
  // Passes std::nullopt for the place, or the default would hide the gap about it.
  fixture.marry(2, PartialDate(1905, 6), std::nullopt);
  // The order is part of the expectation. No profession is reported because the fixture still has
  // one, and no death source is asked for because nothing is recorded about the death itself.
  EXPECT_EQ(fixture.gaps(), (Found{
                                {"first_name", "Prénom inconnu"},
                                {"gender", "Sexe inconnu"},
                                {"death_date", "Date de décès inconnue"},
                                {"second_parent", "Père inconnu"},
                                {"birth_approximate", "Naissance imprécise : vers 1880"},
                                {"death_place", "Lieu de décès inconnu"},
                                {"union_month_only", "Union avec Marie Durand : date imprécise, jour inconnu (06/1905)"},
                                {"union_place", "Union avec Marie Durand : lieu inconnu"},
                                {"residence", "Aucune résidence connue"},
                                {"birth_source", "Naissance sans source"},
                            }));
}

TEST(PersonGapRules, EachRuleAskingOnlyForDataThatCanExist) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    Found expected;
  };
  // Each change starts from the complete fixture, so the expected list is exactly what that change
  // causes. The cases come in pairs on either side of a limit where there is one, and both halves
  // should be kept.
  const std::vector<Case> cases = {
      {"complete person", [](Fixture&) {}, {}},
      {"last name of question marks and blanks", [](Fixture& f) { f.subject.last_name = "? ?"; },
       {{"last_name", "Nom inconnu"}}},
      {"both names and gender unknown",
       [](Fixture& f) {
         // Set in this order, yet the last name is reported before the first name: the order comes
         // from the rules, not from the record.
         f.subject.first_name = "??";
         f.subject.last_name = "?";
         f.subject.gender = Gender::UNKNOWN;
       },
       {{"last_name", "Nom inconnu"}, {"first_name", "Prénom inconnu"}, {"gender", "Sexe inconnu"}}},
      {"living born 300 years ago", [](Fixture& f) { f.subject.birth = LifeEvent(day(1726, 3, 12), "Nantes", "Acte"); },
       {}},
      {"unknown status, 111 years",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::UNKNOWN;
         // 2026 - 1915 = 111 years, just over the limit, so the person counts as dead and both
         // parts of the death are missing.
         f.subject.birth = LifeEvent(day(1915, 3, 12), "Nantes", "Acte");
       },
       {{"death_date", "Date de décès inconnue"}, {"death_place", "Lieu de décès inconnu"}}},
      {"unknown status, 110 years",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::UNKNOWN;
         // 2026 - 1916 = 110 years is not over the limit, so nothing is asked about a death.
         f.subject.birth = LifeEvent(day(1916, 3, 12), "Nantes", "Acte");
       },
       {}},
      {"death known only by its place",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::UNKNOWN;
         // The place alone proves the death. The date is then missing, and since the record now
         // holds something, a source is asked for as well.
         f.subject.death = LifeEvent(std::nullopt, "Paris");
       },
       {{"death_date", "Date de décès inconnue"}, {"death_source", "Décès sans source"}}},
      {"adult at 16", [](Fixture& f) {
         // 2026 - 2010 = 16 makes an adult, though the birthday is still months away on the fixed
         // day.
         f.subject.birth = LifeEvent(day(2010, 12, 31), "Nantes", "Acte");
         f.no_details();
       },
       {{"profession", "Profession inconnue"}, {"residence", "Aucune résidence connue"}}},
      {"child at 15", [](Fixture& f) {
         // Born one day later than the adult above, but 2026 - 2011 = 15, so neither profession
         // nor residence is asked for.
         f.subject.birth = LifeEvent(day(2011, 1, 1), "Nantes", "Acte");
         f.no_details();
       },
       {}},
      {"died a child, whatever the current year",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::DECEASED;
         f.subject.birth = LifeEvent(day(1900, 1, 2), "Nantes", "Acte");
         // The age is taken at death, 1910 - 1900 = 10, and not today, when it would be 126.
         f.subject.death = LifeEvent(day(1910, 5, 6), "Nantes", "Acte");
         f.no_details();
       },
       {}},
      {"deceased without death date, adult until today",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::DECEASED;
         // With no death date the age runs to the current day, 126 years, so the profession is
         // asked for. No death source is expected, since the death record is empty.
         f.subject.birth = LifeEvent(day(1900, 1, 2), "Nantes", "Acte");
         f.subject.professions.clear();
       },
       {{"death_date", "Date de décès inconnue"},
        {"death_place", "Lieu de décès inconnu"},
        {"profession", "Profession inconnue"}}},
      {"no birth date: an adult, never dead by age",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::UNKNOWN;
         // The age cannot be worked out, so the two questions that depend on it go opposite ways:
         // the person is not taken for dead, but is taken for an adult. The place and source
         // remain, which leaves the date as the only gap of the birth.
         f.subject.birth = LifeEvent(std::nullopt, "Nantes", "Acte");
         f.no_details();
       },
       {{"birth_date", "Date de naissance inconnue"},
        {"profession", "Profession inconnue"},
        {"residence", "Aucune résidence connue"}}},
      {"one father", [](Fixture& f) { f.parent(10, Gender::MALE); }, {{"second_parent", "Mère inconnue"}}},
      {"one mother", [](Fixture& f) { f.parent(10, Gender::FEMALE); }, {{"second_parent", "Père inconnu"}}},
      {"one parent of unknown gender", [](Fixture& f) { f.parent(10, Gender::UNKNOWN); },
       {{"second_parent", "Second parent inconnu"}}},
      {"one parent the graph has no gender for",
       [](Fixture& f) { f.links.emplace_back(identifier(10), identifier(1)); },
       {{"second_parent", "Second parent inconnu"}}},
      {"two parents",
       [](Fixture& f) {
         // Two parents settle the question; with one parent, the wording depends on that parent's
         // gender.
         f.parent(10, Gender::MALE);
         f.parent(11, Gender::FEMALE);
       },
       {}},
      {"one adoptive parent", [](Fixture& f) { f.parent(10, Gender::MALE, ParentLinkKind::ADOPTIVE); },
       {{"second_parent", "Mère inconnue"}}},
      {"one foster parent", [](Fixture& f) { f.parent(10, Gender::MALE, ParentLinkKind::FOSTER); }, {}},
      {"a father and a guardian",
       [](Fixture& f) {
         f.parent(10, Gender::MALE);
         // A guardian does not count as a parent, so the mother is still missing although a woman
         // is linked. A foster parent alone does not raise the question either, while an adoptive
         // one counts like a biological one.
         f.parent(11, Gender::FEMALE, ParentLinkKind::GUARDIAN);
       },
       {{"second_parent", "Mère inconnue"}}},
      {"birth between two years",
       [](Fixture& f) {
         // The date also lacks a month and a day, but a qualified date is reported as approximate
         // only, not as a year alone too.
         f.subject.birth = LifeEvent(PartialDate(1950, std::nullopt, std::nullopt, DateQualifier::BETWEEN, year(1952)),
                                     "Nantes", "Acte");
       },
       {{"birth_approximate", "Naissance imprécise : entre deux dates"}}},
      {"approximate year alone is only approximate",
       [](Fixture& f) { f.subject.birth = LifeEvent(year(1950, DateQualifier::ESTIMATED), "Nantes", "Acte"); },
       {{"birth_approximate", "Naissance imprécise : estimée 1950"}}},
      {"approximate death before incomplete birth",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::DECEASED;
         f.subject.birth = LifeEvent(year(1850), "Nantes", "Acte");
         // An approximate date comes before an incomplete one, whichever event it belongs to, so
         // the death precedes the birth here.
         f.subject.death = LifeEvent(year(1900, DateQualifier::ABOUT), "Nantes", "Acte");
       },
       {{"death_approximate", "Décès imprécise : vers 1900"}, {"birth_year_only", "Naissance imprécise : année seule (1850)"}}},
      {"incomplete birth and death, birth first",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::DECEASED;
         // Neither date has a qualifier, so the birth comes first again.
         f.subject.birth = LifeEvent(PartialDate(1850, 4), "Nantes", "Acte");
         f.subject.death = LifeEvent(year(1900), "Nantes", "Acte");
       },
       {{"birth_month_only", "Naissance imprécise : jour inconnu (04/1850)"},
        {"death_year_only", "Décès imprécise : année seule (1900)"}}},
      {"blank place counts as known", [](Fixture& f) { f.subject.birth = LifeEvent(day(1950, 3, 12), " ", "Acte"); },
       {}},
      {"empty place counts as unknown",
       [](Fixture& f) { f.subject.birth = LifeEvent(day(1950, 3, 12), "", "Acte"); },
       {{"birth_place", "Lieu de naissance inconnu"}}},
      {"two undated unions, in the graph's order",
       [](Fixture& f) {
         // The partners are added in the reverse order of the unions, to show that the list
         // follows the unions and not the persons. The gaps of one union stay together: date, then
         // place.
         f.partner(3, "Anne", "Martin");
         f.partner(2, "Marie", "Durand");
         f.marry(2, std::nullopt, std::nullopt);
         f.marry(3, std::nullopt, "Paris");
       },
       {{"union_date", "Union avec Marie Durand : date inconnue"},
        {"union_place", "Union avec Marie Durand : lieu inconnu"},
        {"union_date", "Union avec Anne Martin : date inconnue"}}},
      {"union dated about", [](Fixture& f) {
         f.partner(2, "Marie", "Durand");
         // The place is the default one, so only the date can give a gap.
         f.marry(2, year(1975, DateQualifier::ABOUT));
       },
       {{"union_approximate", "Union avec Marie Durand : date imprécise, vers 1975"}}},
      {"union in a year", [](Fixture& f) {
         f.partner(2, "Marie", "Durand");
         f.marry(2, year(1975));
       },
       {{"union_year_only", "Union avec Marie Durand : date imprécise, année seule (1975)"}}},
      {"union on a full day", [](Fixture& f) {
         f.partner(2, "Marie", "Durand");
         f.marry(2, day(1975, 6, 7));
       },
       {}},
      {"partner whose names are unknown", [](Fixture& f) {
         // A partner among the persons searched is named by its record as it stands, here "? ?". A
         // partner who is not among them becomes a single "?", as in the next case.
         f.partner(2, "?", "?");
         f.marry(2, std::nullopt);
       },
       {{"union_date", "Union avec ? ? : date inconnue"}}},
      {"partner outside the persons examined", [](Fixture& f) { f.marry(2, std::nullopt); },
       {{"union_date", "Union avec ? : date inconnue"}}},
      {"birth with a source only",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::UNKNOWN;
         // A source with neither date nor place: both are missing, but no source is asked for.
         f.subject.birth = LifeEvent(std::nullopt, std::nullopt, "Acte");
       },
       {{"birth_date", "Date de naissance inconnue"}, {"birth_place", "Lieu de naissance inconnu"}}},
      {"birth with nothing",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::UNKNOWN;
         // Nothing is recorded about the birth, so there is nothing to ask a source for; the date
         // and the place are the only gaps.
         f.subject.birth = LifeEvent();
       },
       {{"birth_date", "Date de naissance inconnue"}, {"birth_place", "Lieu de naissance inconnu"}}},
      {"birth and death without sources",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::DECEASED;
         // An empty source counts as none, so the birth gets the same gap as the death below,
         // which has no source at all.
         f.subject.birth = LifeEvent(day(1900, 1, 2), "Nantes", "");
         f.subject.death = LifeEvent(day(1980, 1, 2), "Nantes");
       },
       {{"birth_source", "Naissance sans source"}, {"death_source", "Décès sans source"}}},
      {"a source on the person covers birth and death",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::DECEASED;
         f.subject.birth = LifeEvent(day(1900, 1, 2), "Nantes");
         f.subject.death = LifeEvent(day(1980, 1, 2), "Nantes");
         // One source on the person's record stands in for those of both events.
         f.subject.source = "Livret de famille";
       },
       {}},
      {"a death place with its source",
       [](Fixture& f) {
         f.subject.vital_status = VitalStatus::UNKNOWN;
         // Differs from the earlier case of a death place only by its source, which removes the
         // source gap and leaves the date.
         f.subject.death = LifeEvent(std::nullopt, "Paris", "Acte");
       },
       {{"death_date", "Date de décès inconnue"}}},
      {"events of other kinds are no residence",
       [](Fixture& f) {
         // Assigning replaces the residence of the fixture, so the census is the only event left.
         f.events.assign(identifier(1), {PersonEvent(PersonEventFields{.person_identifier = identifier(1),
                                                                       .kind = EventKind::CENSUS})});
       },
       {{"residence", "Aucune résidence connue"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture each time, so that no case sees the changes of the one before.
    Fixture fixture;
    c.change(fixture);
    EXPECT_EQ(fixture.gaps(), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The search

// A person without gaps but those its changes give.
Person complete(int number, std::string first_name, std::string last_name,
                std::function<void(PersonFields&)> change = {}) {
  // A residence is an event and not a field, so the person is complete only when the search is
  // also given residences() for it.
  PersonFields fields{.first_name = std::move(first_name), .last_name = std::move(last_name)};
  fields.identifier = identifier(number);
  fields.gender = Gender::FEMALE;
  fields.vital_status = VitalStatus::LIVING;
  fields.birth = LifeEvent(day(1950, 3, 12), "Nantes", "Acte");
  fields.professions = {"Couturière"};
  // Runs after the defaults so that it can override or clear them. The check is needed because
  // calling an empty std::function throws.
  if (change) change(fields);
  return Person(std::move(fields));
}

// Gives each person one undated residence, which is enough to leave no gap about it.
EventsByPerson residences(const std::vector<Person>& persons) {
  EventsByPerson events;
  for (const Person& one : persons) {
    events.assign(one.identifier, {PersonEvent(PersonEventFields{.person_identifier = one.identifier,
                                                                 .kind = EventKind::RESIDENCE})});
  }
  return events;
}

// Reads the names through the pointers of the entries, so the persons searched must still exist.
std::vector<std::string> first_names(const std::vector<PersonGaps>& entries) {
  std::vector<std::string> names;
  for (const PersonGaps& entry : entries) names.push_back(entry.person->first_name);
  return names;
}

TEST(FindGaps, NoPersonsGiveNothingWhateverTheGraph) {
  const bench::SyntheticTree tree = bench::generate_tree({.person_count = 200, .seed = 2});
  // The graph and the events know 200 persons, but only the list of persons decides who is
  // examined.
  EXPECT_TRUE(find_gaps(std::vector<Person>{}, tree.graph(), tree.events_by_person(), TODAY).empty());
}

TEST(FindGaps, LeavesOutCompletePersonsAndPointsAtTheRecordsGiven) {
  const std::vector<Person> persons = {
      complete(1, "Anne", "Martin"),
      complete(2, "Paul", "Martin", [](PersonFields& f) { f.professions.clear(); }),
  };
  const std::vector<PersonGaps> found = find_gaps(persons, FamilyGraph(), residences(persons), TODAY);
  ASSERT_EQ(found.size(), 1u);
  // Compares addresses: the entry must point at the caller's own record and not at a copy.
  EXPECT_EQ(found[0].person, &persons[1]);
  EXPECT_EQ(found[0].gaps, (std::vector<Gap>{Gap("details", "profession", "Profession inconnue")}));
}

TEST(FindGaps, OrdersByCountsPerCategoryThenLowercaseNamesThenGivenOrder) {
  struct Case {
    std::string name;
    std::vector<Person> persons;
    std::vector<std::string> order;  // first names
  };
  // Gives every person exactly one identity gap, so the counts are equal and the names alone
  // decide.
  auto no_gender = [](PersonFields& f) { f.gender = Gender::UNKNOWN; };
  // Counts are compared category by category, the larger first, and a later category matters only
  // when the earlier ones are equal. In the first case, one identity gap against none puts
  // Identity ahead, however many gaps Many has elsewhere. In the second, neither has an identity
  // gap, and two missing dates beat one.
  const std::vector<Case> cases = {
      {"one identity gap before many gaps of other categories",
       {complete(1, "Many", "Martin",
                 [](PersonFields& f) {
                   f.vital_status = VitalStatus::DECEASED;
                   f.birth = LifeEvent();
                   f.professions.clear();
                 }),
        complete(2, "Identity", "Martin", no_gender)},
       {"Identity", "Many"}},
      {"two dates gaps before one dates gap and precision gaps",
       {complete(1, "Precision", "Martin",
                 [](PersonFields& f) {
                   // Gives one missing date, that of the death, with a birth that is approximate
                   // and has neither place nor source.
                   f.vital_status = VitalStatus::DECEASED;
                   f.birth = LifeEvent(year(1900, DateQualifier::ABOUT));
                 }),
        complete(2, "Dates", "Martin",
                 [](PersonFields& f) {
                   // Gives two missing dates, birth and death, which outweigh the other gaps of
                   // Precision.
                   f.vital_status = VitalStatus::DECEASED;
                   f.birth = LifeEvent(std::nullopt, "Nantes", "Acte");
                 })},
       {"Dates", "Precision"}},
      {"last names differing in case, then first names",
       {complete(1, "Zoé", "martin", no_gender), complete(2, "Anne", "MARTIN", no_gender)}, {"Anne", "Zoé"}},
      {"equal names keep the given order",
       {complete(1, "Anne", "Martin", no_gender), complete(2, "anne", "MARTIN", no_gender),
        complete(3, "ANNE", "martin", no_gender)},
       {"Anne", "anne", "ANNE"}},
      {"É sorts after Z by code point",
       {complete(1, "Un", "Élie", no_gender), complete(2, "Deux", "Zola", no_gender)}, {"Deux", "Un"}},
      {"a last name ? before letters",
       {complete(1, "Lettre", "Abel", no_gender), complete(2, "Inconnu", "?")}, {"Inconnu", "Lettre"}},
      {"lower case of the whole text, not only ASCII",
       {complete(1, "Un", "Éric", no_gender), complete(2, "Deux", "éric", no_gender),
        complete(3, "Trois", "Ecole", no_gender)},
       {"Trois", "Deux", "Un"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names are compared in lower case, by code point: "?" comes before the letters, and "é" after
    // "z". So "ecole" precedes "éric", and Éric and éric are equal, which leaves "deux" before
    // "un".
    EXPECT_EQ(first_names(find_gaps(c.persons, FamilyGraph(), residences(c.persons), TODAY)), c.order);
  }
}

TEST(FindGaps, PersonsWithoutEventsHaveNone) {
  const std::vector<Person> persons = {complete(1, "Anne", "Martin")};
  // An identifier with no entry in the events is not an error; it means no events, hence no
  // residence.
  const std::vector<PersonGaps> found = find_gaps(persons, FamilyGraph(), EventsByPerson(), TODAY);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(codes_and_labels(found[0].gaps), (Found{{"residence", "Aucune résidence connue"}}));
}

TEST(FindGaps, PartOfTheTreeNamesPartnersOutsideItByAQuestionMark) {
  std::vector<Person> persons = {complete(1, "Anne", "Martin"), complete(2, "Paul", "Durand")};
  // Neither a start nor a place is given, so the union leaves the same two gaps on both partners.
  const Union union_record(UnionFields{.first_partner_identifier = identifier(1),
                                       .second_partner_identifier = identifier(2)});
  const FamilyGraph graph = FamilyGraph::build(std::vector<std::pair<std::string, Gender>>{}, {}, {union_record});
  const EventsByPerson events = residences(persons);

  // The counts of both persons are equal, so the last names decide their order.
  const std::vector<PersonGaps> whole = find_gaps(persons, graph, events, TODAY);
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(whole[1].person, &persons[0]);  // Durand sorts before Martin
  EXPECT_EQ(whole[1].gaps.front().label(), "Union avec Paul Durand : date inconnue");

  // Same graph and same events, but only Anne is searched. The graph still knows the union; the
  // partner's name can come only from the persons given.
  const std::vector<const Person*> part = {&persons[0]};
  const std::vector<PersonGaps> ancestors = find_gaps(std::span<const Person* const>(part), graph, events, TODAY);
  ASSERT_EQ(ancestors.size(), 1u);
  EXPECT_EQ(ancestors[0].person, &persons[0]);
  EXPECT_EQ(ancestors[0].gaps.front().label(), "Union avec ? : date inconnue");
}

TEST(FindGaps, WithoutADayTheLocalDateDecidesWhoMustBeDead) {
  // Takes the year from the local date, which the search also uses when no day is passed, so the
  // test does not age.
  const int current_year = static_cast<int>(support::local_today().year());
  const std::vector<Person> persons = {
      complete(1, "Cent-dix", "Martin",
               [&](PersonFields& f) {
                 f.vital_status = VitalStatus::UNKNOWN;
                 // Exactly 110 years is not enough to be taken for dead. Everything else is known,
                 // so this person must not appear.
                 f.birth = LifeEvent(day(current_year - 110, 3, 12), "Nantes", "Acte");
               }),
      complete(2, "Cent-onze", "Martin",
               [&](PersonFields& f) {
                 f.vital_status = VitalStatus::UNKNOWN;
                 // 111 years makes the person dead, so the missing date and place of the death
                 // bring it into the result.
                 f.birth = LifeEvent(day(current_year - 111, 3, 12), "Nantes", "Acte");
               }),
  };
  const std::vector<PersonGaps> found = find_gaps(persons, FamilyGraph(), residences(persons));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].person->first_name, "Cent-onze");
}

TEST(FindGaps, GeneratedTreeCategoriesAreKnownAndTheOrderHolds) {
  const bench::SyntheticTree tree = bench::generate_tree({.person_count = 3000, .seed = 4});
  const FamilyGraph graph = tree.graph();
  const std::vector<PersonGaps> found = find_gaps(tree.persons, graph, tree.events_by_person(), TODAY);
  ASSERT_FALSE(found.empty());
  // Counts downwards, so that comparing the arrays in ascending order puts more gaps first: {-1,
  // 0, ...} is less than {0, -5, ...}.
  auto counts = [](const PersonGaps& entry) {
    std::array<int, CATEGORIES.size()> result{};
    for (const Gap& gap : entry.gaps) {
      // Searches the category by name instead of relying on rank(), which makes this check
      // independent of it.
      const auto at = std::find(CATEGORIES.begin(), CATEGORIES.end(), gap.category());
      EXPECT_NE(at, CATEGORIES.end()) << gap.category();
      // The expectation above does not stop the lambda, so an unknown category must be kept from
      // indexing past the array.
      if (at != CATEGORIES.end()) --result[static_cast<std::size_t>(at - CATEGORIES.begin())];
    }
    return result;
  };
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_FALSE(found[i].gaps.empty());
    if (i > 0) {
      // Equal counts are allowed, since names and then the given order decide between such
      // neighbours.
      EXPECT_LE(counts(found[i - 1]), counts(found[i]));
    }
  }
}

TEST(FindGaps, SeveralThreadsShareOneTreeAndGetTheSameList) {
  const bench::SyntheticTree tree = bench::generate_tree({.person_count = 2000, .seed = 6});
  const FamilyGraph graph = tree.graph();
  const EventsByPerson events = tree.events_by_person();
  // Pairs each address with its gaps, so one comparison covers the persons, their gaps and the
  // order.
  auto flatten = [](const std::vector<PersonGaps>& entries) {
    std::vector<std::pair<const Person*, std::vector<Gap>>> flat;
    for (const PersonGaps& entry : entries) flat.emplace_back(entry.person, entry.gaps);
    return flat;
  };
  const auto expected = flatten(find_gaps(tree.persons, graph, events, TODAY));
  // Sized before any thread starts: each thread writes to its own element, and growing the vector
  // would move those elements.
  std::vector<std::vector<std::pair<const Person*, std::vector<Gap>>>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // The loop variable is a reference to an element of results, so the capture still names that
    // element after the iteration ends. The persons, graph and events are shared without a lock
    // because the threads only read them.
    threads.emplace_back([&] { result = flatten(find_gaps(tree.persons, graph, events, TODAY)); });
  }
  // All threads must be joined before their results are read, and a joinable std::thread that is
  // destroyed ends the program.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_TRUE(result == expected);
}

TEST(FindGaps, GapsFoundInSlicesEqualOnePassOverTheWholeTree) {
  // Person by person on one thread, then the same stable order: counts by
  // category, lowered last and first names, the order given.
  for (const std::uint64_t seed : {3u, 11u}) {
    const bench::SyntheticTree tree = bench::generate_tree({.person_count = 30000, .seed = seed});
    const FamilyGraph graph = tree.graph();
    const EventsByPerson events = tree.events_by_person();
    std::vector<const Person*> pointers;
    for (const Person& person : tree.persons) pointers.push_back(&person);
    // Built once from all the persons searched, because the label of a union needs the partner's
    // name and not only that of the person at hand.
    const detail::Names names(pointers, graph);
    struct Entry {
      // Holds negated counts, so that ascending order puts the person with more gaps first.
      std::array<int, CATEGORIES.size()> counts{};
      std::string last, first;
      PersonGaps gaps;
    };
    std::vector<Entry> expected;
    for (const Person& person : tree.persons) {
      // Null when the person has no events; the call below then passes an empty span.
      const auto* own = events.get(person.identifier);
      std::vector<Gap> gaps = detail::person_gaps(
          person, graph, names, own ? std::span<const PersonEvent>(*own) : std::span<const PersonEvent>(), TODAY);
      if (gaps.empty()) continue;
      // The names are lowered once here, not at each comparison of the sort.
      Entry entry{{}, support::to_lower(person.last_name), support::to_lower(person.first_name), {&person, gaps}};
      for (const Gap& gap : gaps) --entry.counts[gap.rank()];
      expected.push_back(std::move(entry));
    }
    // Must be stable: persons with equal counts and equal lowered names keep the order of the
    // tree.
    std::stable_sort(expected.begin(), expected.end(), [](const Entry& left, const Entry& right) {
      return std::tie(left.counts, left.last, left.first) < std::tie(right.counts, right.last, right.first);
    });
    const std::vector<PersonGaps> found = find_gaps(tree.persons, graph, events, TODAY);
    ASSERT_EQ(found.size(), expected.size()) << "seed " << seed;
    for (std::size_t i = 0; i < found.size(); ++i) {
      ASSERT_EQ(found[i].person, expected[i].gaps.person) << "seed " << seed << ", entry " << i;
      ASSERT_TRUE(found[i].gaps == expected[i].gaps.gaps) << "seed " << seed << ", entry " << i;
    }

    // The first entries alone are the same first entries; the counts cover
    // every entry.
    GapCounts counts;
    // The expected totals come from the sequential list, so they do not depend on the search being
    // tested.
    for (const Entry& entry : expected) {
      ++counts.persons;
      counts.gaps += static_cast<std::int64_t>(entry.gaps.gaps.size());
      for (std::size_t rank = 0; rank < CATEGORIES.size(); ++rank) {
        // The stored counts are negative, so subtracting adds them up: -2 raises the total by 2.
        counts.gaps_by_category[rank] -= entry.counts[rank];
        // Counts a person once per category, however many gaps it has there.
        if (entry.counts[rank] != 0) ++counts.persons_by_category[rank];
      }
    }
    // Zero must give no entries but full counts, and a number beyond the list must give the whole
    // list without padding.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{777}, expected.size() + 5}) {
      const GapSearch search = find_first_gaps(pointers, graph, events, keep, TODAY);
      // Checked before the loop, which indexes the expected list by the size found.
      ASSERT_EQ(search.first.size(), std::min(keep, expected.size())) << "keep " << keep;
      for (std::size_t i = 0; i < search.first.size(); ++i) {
        ASSERT_EQ(search.first[i].person, expected[i].gaps.person) << "keep " << keep << ", entry " << i;
        ASSERT_TRUE(search.first[i].gaps == expected[i].gaps.gaps) << "keep " << keep << ", entry " << i;
      }
      // The counts must not depend on how many entries are kept.
      EXPECT_EQ(search.counts.persons, counts.persons);
      EXPECT_EQ(search.counts.gaps, counts.gaps);
      EXPECT_EQ(search.counts.gaps_by_category, counts.gaps_by_category);
      EXPECT_EQ(search.counts.persons_by_category, counts.persons_by_category);
    }
  }
}

TEST(FindGaps, CountsBeyondAByteAndNamesAlikeInTheirFirstBytesOrderAsThemselves) {
  auto no_gender = [](PersonFields& f) { f.gender = Gender::UNKNOWN; };
  // D, E and F are given in the reverse of their expected order, so the given order cannot pass
  // for a comparison of the names. "Lefebvre" fills eight bytes that the last names of all four
  // persons without a gender share, once lowered.
  std::vector<Person> persons = {
      complete(1, "A", "Union"), complete(2, "B", "Union"), complete(3, "C", "Union"),
      complete(9, "Partner", "Union"),
      complete(4, "D", "Lefebvre-Martin", no_gender), complete(5, "E", "Lefebvre-Dupont", no_gender),
      complete(6, "F", "Lefebvre", no_gender), complete(7, "G", "LEFEBVRES", no_gender),
  };
  // 128, 127 and 130 unions without date or place: 256, 254 and 260 gaps of
  // one category, the partner's 770.
  std::vector<Union> unions;
  // Every union has person 9 as the second partner, who gathers 128 + 127 + 130 = 385 unions and
  // so 770 gaps. Kept in a single byte, 256, 254, 260 and 770 would become 0, 254, 4 and 2, and B
  // would wrongly come first among these four.
  for (const auto& [number, count] : std::vector<std::pair<int, int>>{{1, 128}, {2, 127}, {3, 130}}) {
    for (int i = 0; i < count; ++i) {
      unions.emplace_back(UnionFields{.first_partner_identifier = identifier(number),
                                      .second_partner_identifier = identifier(9)});
    }
  }
  std::vector<std::pair<std::string, Gender>> genders;
  for (const Person& person : persons) genders.emplace_back(person.identifier, person.gender);
  const FamilyGraph graph = FamilyGraph::build(genders, {}, unions);
  const EventsByPerson events = residences(persons);
  // An identity gap (no gender) comes before any number of union gaps.
  const std::vector<std::string> expected{"F", "E", "D", "G", "Partner", "C", "A", "B"};
  // The shorter name comes first, then the hyphen, which sorts before letters: lefebvre,
  // lefebvre-dupont, lefebvre-martin, lefebvres. The rest follow by falling count: 770, 260, 256,
  // 254.
  EXPECT_EQ(first_names(find_gaps(persons, graph, events, TODAY)), expected);

  // The ranking holds the same whole order and the counts of each.
  std::vector<const Person*> pointers;
  for (const Person& person : persons) pointers.push_back(&person);
  GapRanking ranking;
  // Keeps six entries out of eight, while the ranking must still hold all eight.
  const GapSearch search = find_first_gaps(pointers, graph, events, 6, TODAY, ranking);
  EXPECT_EQ(first_names(search.first), (std::vector<std::string>{"F", "E", "D", "G", "Partner", "C"}));
  ASSERT_EQ(ranking.order.size(), expected.size());
  // The identifiers of the persons in the same order as the first names expected above.
  const std::vector<int> numbers{6, 5, 4, 7, 9, 3, 1, 2};
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(ranking.at(i).identifier, identifier(numbers[i])) << i;
  // In the ranking the counts are positive. The index 5 is that of the category of unions: the
  // partner stands at place 4, and B, with 127 unions, at the last place.
  EXPECT_EQ(ranking.at(4).counts[5], 770U);
  EXPECT_EQ(ranking.at(7).counts[5], 254U);
  EXPECT_EQ(ranking.at(3).lowered_last_name, "lefebvres");
  EXPECT_EQ(ranking.counts.persons, search.counts.persons);
  EXPECT_EQ(ranking.counts.gaps, search.counts.gaps);
}

// A tree changed at random in memory, person by person: the search brought
// up to date from the former ranking, told the persons whose gaps may have
// changed, gives the first entries, the counts and the ranking of a search
// from nothing, and the entries it leaves to the caller are those of the
// former search.
TEST(UpdateFirstGaps, GivesWhatASearchFromNothingGivesAfterRandomChanges) {
  for (const std::uint64_t seed : {5u, 8u}) {
    bench::SyntheticTree tree = bench::generate_tree({.person_count = 1500, .seed = seed});
    // Copies to be changed step by step. The events stay those of the generated tree, so an added
    // person has none.
    std::vector<Person> persons = tree.persons;
    std::vector<ParentLink> links = tree.parent_links;
    std::vector<Union> unions = tree.unions;
    const EventsByPerson events = tree.events_by_person();
    // Seeded, so a failing step can be reached again with the same seed.
    std::mt19937_64 random(seed);
    constexpr std::size_t KEEP = 60;
    // Names that differ only in case, or that are unknown or not ASCII, force ties in the order
    // and gaps in the names.
    const std::vector<std::string> first_names_pool{"Jean", "jean", "?", "Émile"};
    const std::vector<std::string> last_names_pool{"Martin", "MARTIN", "?", "Lefèvre"};
    // Rebuilds the graph from the current persons, links and unions, since a change can touch any
    // of them.
    auto graph_of = [&] {
      std::vector<std::pair<std::string, Gender>> genders;
      for (const Person& person : persons) genders.emplace_back(person.identifier, person.gender);
      return FamilyGraph::build(genders, links, unions);
    };
    // Must be called again after each change, because inserting into or erasing from the vector
    // moves the records.
    auto pointers_of = [&] {
      std::vector<const Person*> pointers;
      for (const Person& person : persons) pointers.push_back(&person);
      return pointers;
    };
    FamilyGraph graph = graph_of();
    GapRanking ranking;
    // Fills the ranking that is then carried from step to step, so an error in one update would
    // show in later ones.
    GapSearch former = find_first_gaps(pointers_of(), graph, events, KEEP, TODAY, ranking);
    // Keyed by identifier, because the pointers of a former search do not survive a change of the
    // persons.
    std::map<std::string, std::vector<Gap>> former_gaps;
    for (const PersonGaps& entry : former.first) former_gaps[entry.person->identifier] = entry.gaps;
    // Starts far above the size of the tree, to keep added persons apart from generated ones.
    int next_number = 1'000'000;

    for (int step = 0; step < 60; ++step) {
      // The transparent comparison allows looking up a std::string_view without building a string.
      std::set<std::string, std::less<>> changed;
      // Its children and partners, for a change of the person's record.
      auto around = [&](const std::string& identifier) {
        // The children are affected because the gender of one parent words the gap about the
        // other, and the partners because the person's name appears in the labels of their unions.
        changed.insert(identifier);
        for (const ParentLink& link : links) {
          if (link.parent_identifier() == identifier) changed.insert(link.child_identifier());
        }
        for (const Union& one : unions) {
          if (one.first_partner_identifier() == identifier) changed.insert(one.second_partner_identifier());
          if (one.second_partner_identifier() == identifier) changed.insert(one.first_partner_identifier());
        }
      };
      const std::size_t at = random() % persons.size();
      std::string kind;
      switch (random() % 6) {
        case 0: {  // renamed, and moved in the order given
          kind = "rename";
          Person person = persons[at];
          person.first_name = first_names_pool[random() % first_names_pool.size()];
          person.last_name = last_names_pool[random() % last_names_pool.size()];
          around(person.identifier);
          persons.erase(persons.begin() + static_cast<std::ptrdiff_t>(at));
          // The size is read after the erase, and the added one makes the end a possible place.
          persons.insert(persons.begin() + static_cast<std::ptrdiff_t>(random() % (persons.size() + 1)),
                         std::move(person));
          break;
        }
        case 1:
          kind = "gender";
          // May draw the gender the person already has: the persons told as changed need only
          // cover those that did change.
          persons[at].gender = static_cast<Gender>(random() % 3);
          around(persons[at].identifier);
          break;
        case 2: {
          kind = "delete";
          // A copy, since the string in the record disappears with it below.
          const std::string identifier = persons[at].identifier;
          // Must come before the links and unions are removed, because it finds the children and
          // partners through them.
          around(identifier);
          std::erase_if(links, [&](const ParentLink& link) {
            return link.parent_identifier() == identifier || link.child_identifier() == identifier;
          });
          std::erase_if(unions, [&](const Union& one) {
            return one.first_partner_identifier() == identifier || one.second_partner_identifier() == identifier;
          });
          persons.erase(persons.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        }
        case 3: {
          kind = "add";
          Person added(PersonFields{.first_name = first_names_pool[random() % first_names_pool.size()],
                                    .last_name = last_names_pool[random() % last_names_pool.size()]});
          added.identifier = identifier(++next_number);
          // Nobody is linked to the new person yet, so no other person can be affected.
          changed.insert(added.identifier);
          persons.insert(persons.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
          break;
        }
        case 4: {
          kind = "union";
          const std::string first = persons[at].identifier;
          const std::string second = persons[random() % persons.size()].identifier;
          // Nobody can be their own partner, so such a draw leaves the tree and the set of changes
          // as they are. The update must then give back the former result.
          if (first == second) break;
          unions.emplace_back(UnionFields{.first_partner_identifier = first, .second_partner_identifier = second});
          changed.insert(first);
          changed.insert(second);
          break;
        }
        default:
          kind = "professions";
          persons[at].professions.clear();
          // A profession shows only in the person's own gaps, so no relatives are added.
          changed.insert(persons[at].identifier);
          break;
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step) + ": " + kind);
      graph = graph_of();
      const std::vector<const Person*> pointers = pointers_of();
      // Tells the update whose gaps the caller still holds: those listed by the former search and
      // not changed since. A changed person must be left out, as the gaps held for it may be out
      // of date.
      const auto listed = [&](std::string_view identifier) {
        return !changed.contains(identifier) && former_gaps.contains(std::string(identifier));
      };
      // The ranking goes in as that of the former search and comes out brought up to date, in
      // place.
      const std::optional<GapSearch> updated =
          update_first_gaps(pointers, graph, events, KEEP, TODAY, changed, listed, ranking);
      ASSERT_TRUE(updated);
      GapRanking fresh_ranking;
      const GapSearch fresh = find_first_gaps(pointers, graph, events, KEEP, TODAY, fresh_ranking);
      ASSERT_EQ(updated->first.size(), fresh.first.size());
      for (std::size_t i = 0; i < fresh.first.size(); ++i) {
        const std::string& identifier = fresh.first[i].person->identifier;
        // The ranking must name the person at each place even where the entry itself is left to
        // the caller.
        ASSERT_EQ(ranking.at(i).identifier, identifier) << i;
        // A null person marks an entry left to the caller: its gaps must then be among those held
        // from the former search, and still be right.
        if (updated->first[i].person != nullptr) {
          EXPECT_EQ(updated->first[i].person, fresh.first[i].person) << i;
          EXPECT_TRUE(updated->first[i].gaps == fresh.first[i].gaps) << i;
        } else {
          ASSERT_TRUE(listed(identifier)) << i;
          EXPECT_TRUE(former_gaps.at(identifier) == fresh.first[i].gaps) << i;
        }
      }
      EXPECT_EQ(updated->counts.persons, fresh.counts.persons);
      EXPECT_EQ(updated->counts.gaps, fresh.counts.gaps);
      EXPECT_EQ(updated->counts.gaps_by_category, fresh.counts.gaps_by_category);
      EXPECT_EQ(updated->counts.persons_by_category, fresh.counts.persons_by_category);
      // Checks the whole ranking and not only the first entries kept, since a later change can
      // bring anyone to the front.
      ASSERT_EQ(ranking.order.size(), fresh_ranking.order.size());
      for (std::size_t i = 0; i < ranking.order.size(); ++i) {
        ASSERT_EQ(ranking.at(i).identifier, fresh_ranking.at(i).identifier) << i;
        ASSERT_EQ(ranking.at(i).counts, fresh_ranking.at(i).counts) << i;
      }
      // Taken from the fresh search, because entries of the updated one may be null and carry no
      // gaps.
      former_gaps.clear();
      for (const PersonGaps& entry : fresh.first) former_gaps[entry.person->identifier] = entry.gaps;
    }
  }
}

// Persons of the ranking that the persons given do not hold: no update.
TEST(UpdateFirstGaps, RefusesARankingOfOtherPersons) {
  const bench::SyntheticTree tree = bench::generate_tree({.person_count = 300, .seed = 2});
  const FamilyGraph graph = tree.graph();
  const EventsByPerson events = tree.events_by_person();
  std::vector<const Person*> pointers;
  for (const Person& person : tree.persons) pointers.push_back(&person);
  GapRanking ranking;
  // The ranking covers the whole tree, although only ten entries are asked for.
  find_first_gaps(pointers, graph, events, 10, TODAY, ranking);
  // Leaves out persons of the tree without telling them as changed, so the ranking and the list no
  // longer agree.
  const std::vector<const Person*> fewer(pointers.begin(), pointers.begin() + 20);
  const std::set<std::string, std::less<>> changed{fewer.front()->identifier};
  // The caller claims to hold no gaps, so the refusal can only come from the ranking, and it is
  // given as an empty optional.
  EXPECT_FALSE(update_first_gaps(fewer, graph, events, 100, TODAY, changed,
                                 [](std::string_view) { return false; }, ranking));
}

}  // namespace
}  // namespace corvanthel::domain::completeness
