/*
 * Checks the genealogical domain model through its public interface: identifiers, enumerations,
 * partial dates, life events, persons, links, unions, events and documents. Many tests are tables
 * of named rows that are built or computed one by one and compared with an expected value or with
 * the exact refusal text. Refusals go through `domain_error_of`, which turns a thrown
 * `DomainError` into its message, so accepted and refused rows can share a table. Rows that break
 * two rules at once fix the order in which the model checks them. The tests share only constants
 * and stateless helpers, so they can run in any order.
 */
#include "corvanthel/domain/models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "corvanthel/support/errors.hpp"
#include "tests/fixtures/family.hpp"

namespace {

using namespace corvanthel::domain::models;
using corvanthel::support::ValueError;

// Every French refusal of the domain model, written once.
const std::string INVALID_IDENTIFIER = "Identifiant invalide : ";
const std::string DAY_WITHOUT_MONTH = "Un jour ne peut pas être donné sans mois.";
const std::string SECOND_DATE_REQUIRED = "Une date « entre » ou « ou » demande une seconde date.";
const std::string SECOND_DATE_NOT_SIMPLE = "La seconde date d'un intervalle doit être une date simple.";
const std::string SECOND_DATE_NOT_LATER = "La seconde date doit être postérieure à la première.";
const std::string SECOND_DATE_FORBIDDEN = "Seules les dates « entre » et « ou » ont une seconde date.";
// A prefix, like the identifier text, but the reference follows it raw and without quotes. An
// empty reference therefore leaves the prefix alone as the whole message.
const std::string BAD_AGE_REFERENCE = "Événement de référence de l'âge invalide : ";
const std::string NAMES_REQUIRED = "Le nom et le prénom sont obligatoires.";
const std::string LIVING_WITH_DEATH = "Une personne vivante ne peut pas avoir de décès renseigné.";
const std::string DEATH_BEFORE_BIRTH = "Le décès ne peut pas précéder la naissance.";
const std::string OWN_PARENT = "Une personne ne peut pas être son propre parent.";
const std::string SAME_PARTNERS = "Une union relie deux personnes distinctes.";
const std::string UNION_END_BEFORE_START = "La fin de l'union ne peut pas précéder son début.";
const std::string PERIOD_WITHOUT_START = "Une période doit avoir une date de début.";
const std::string EVENT_END_BEFORE_START = "La fin de l'événement ne peut pas précéder son début.";
// A suffix rather than a prefix: the identifier that was asked for comes first, unquoted, which is
// why the text starts with a space.
const std::string NOT_A_PARTNER = " ne fait pas partie de cette union.";
// The number is passed as text so that a row states exactly what the message must show, for
// instance "-5" with its sign.
std::string year_out_of_range(const std::string& year) { return "Année hors limites : " + year; }
std::string month_out_of_range(const std::string& month) { return "Mois hors limites : " + month; }
std::string day_out_of_range(const std::string& day) { return "Jour hors limites : " + day; }
std::string age_out_of_range(const std::string& age) {
  return "Âge hors limites : " + age + " (de 0 à 130 ans).";
}

// Well-formed identifiers only need 32 lowercase hexadecimal digits. A is not a version 4 UUID,
// since its digit at index 12 is 'c' and not '4', and it must still be accepted. A and B serve as
// two distinct persons; C is a third identifier where a test needs one.
const std::string A = "0123456789abcdef0123456789abcdef";
const std::string B = "fedcba9876543210fedcba9876543210";
const std::string C = "00000000000000000000000000000000";

// The DomainError text raised by `build`, or a marker when nothing is raised.
std::string domain_error_of(const std::function<void()>& build) {
  // Only `DomainError` is caught. A plain `ValueError` or any other exception escapes and fails
  // the calling test, so a matching message also proves the type of the error.
  try {
    build();
  } catch (const DomainError& error) {
    return error.what();
  }
  // The marker lets a table put "<accepted>" in its message column, so that a row which must pass
  // is checked by the same comparison as a row which must be refused.
  return "<accepted>";
}

using corvanthel::testing::between;
using corvanthel::testing::day;
using corvanthel::testing::month;
using corvanthel::testing::qualified;
using corvanthel::testing::year;

// ---------------------------------------------------------------------------
// Identifiers and the domain error

TEST(Identifier, GeneratedOnesAreVersion4UuidsInLowercaseHexadecimal) {
  // The set drops duplicates, so its size at the end equals the number of rounds only if the 64
  // identifiers all differ.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string identifier = generate_identifier();
    // Fatal on purpose: the lines below index positions 12 and 16, which exist only if the text is
    // long enough.
    ASSERT_EQ(identifier.size(), 32u);
    EXPECT_TRUE(std::all_of(identifier.begin(), identifier.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    // In a UUID written without hyphens, index 12 holds the version digit and index 16 the variant
    // digit. The two top bits of the variant are 1 and 0, which leaves 8, 9, a or b.
    EXPECT_EQ(identifier[12], '4');
    EXPECT_NE(std::string("89ab").find(identifier[16]), std::string::npos);
    // Validation returns the accepted text, so this one comparison shows both that a generated
    // identifier is valid and that it comes back unaltered.
    EXPECT_EQ(validate_identifier(identifier), identifier);
    seen.insert(identifier);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Identifier, AnyThirtyTwoLowercaseHexDigitsPassUnchanged) {
  for (const std::string& identifier : {A, B, C}) {
    EXPECT_EQ(validate_identifier(identifier), identifier);
  }
}

TEST(Identifier, RefusesAnythingButTheWholeTextWithTheQuotedValue) {
  struct Case {
    // The name goes to `SCOPED_TRACE` in the loop, so a failure message tells which row broke. The
    // other tables follow the same layout.
    const char* name;
    std::string value;
    std::string quoted;
  };
  // The last column is the value as the message quotes it. Single quotes are the default; a text
  // with a single quote but no double quote gets double quotes, so l'x becomes "l'x"; with both
  // kinds, single quotes return and the inner one is escaped. A line feed shows as a backslash and
  // n. The rows with a trailing blank or line feed make sure that the whole text is matched and
  // not just its first 32 characters.
  const std::vector<Case> cases = {
      {"capitals", "0123456789ABCDEF0123456789abcdef", "'0123456789ABCDEF0123456789abcdef'"},
      {"31 digits", A.substr(1), "'" + A.substr(1) + "'"},
      {"33 digits", A + "0", "'" + A + "0'"},
      {"hyphenated", "01234567-89ab-4def-8123-456789abcdef",
       "'01234567-89ab-4def-8123-456789abcdef'"},
      {"blank before", " " + A, "' " + A + "'"},
      {"blank after", A + " ", "'" + A + " '"},
      {"line feed before", "\n" + A, "'\\n" + A + "'"},
      {"line feed after", A + "\n", "'" + A + "\\n'"},
      {"empty", "", "''"},
      {"short text", "ABC", "'ABC'"},
      {"single quote only", "l'x", "\"l'x\""},
      {"both quotes", "a'b\"c", "'a\\'b\"c'"},
      {"inner line feed", "a\nb", "'a\\nb'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_error_of([&] { validate_identifier(c.value); }),
              INVALID_IDENTIFIER + c.quoted);
  }
}

TEST(DomainErrorKind, IsAValueErrorWhoseTextIsTheMessage) {
  // Checked at compile time: callers that catch `ValueError` also receive domain errors, which is
  // why tests below that need a plain `ValueError` must rule out `DomainError` first.
  static_assert(std::is_base_of_v<ValueError, DomainError>);
  const DomainError error("Un message « exact » : 12.");
  // Read through the base reference, the message must still be the full text, accents and
  // guillemets included, with nothing added by either class.
  const ValueError& as_value_error = error;
  EXPECT_STREQ(as_value_error.what(), "Un message « exact » : 12.");
}

// ---------------------------------------------------------------------------
// Enumerations and constants

TEST(Enumerations, AMemberIsWrittenAndReadAsItsValueText) {
  EXPECT_EQ(to_value(Gender::MALE), "male");
  // The transparent comparator `std::less<>` lets `contains` compare the result of `to_value`
  // directly with the stored strings, without first turning it into a `std::string`.
  std::set<std::string, std::less<>> texts = {"male"};
  EXPECT_TRUE(texts.contains(to_value(Gender::MALE)));
  EXPECT_EQ(parse_gender("male"), Gender::MALE);
  // This is how the test framework prints a member in a failure message: the value text must
  // appear, not a number or raw bytes.
  EXPECT_EQ(::testing::PrintToString(Gender::MALE), "male");
  EXPECT_EQ("gender " + to_string(Gender::MALE), "gender male");
  EXPECT_EQ(parse_person_situation("ward_of_state"), PersonSituation::WARD_OF_STATE);
}

TEST(Enumerations, EveryMemberRoundTripsThroughItsLowercaseValue) {
  // Takes a list of members with the parser of the same enumeration and sends each member to text
  // and back. A member added to one of the lists is covered without a change here; a new
  // enumeration needs its own call below.
  auto check = [](const auto& members, auto parse) {
    for (auto member : members) {
      std::string value(to_value(member));
      EXPECT_FALSE(value.empty());
      // The check only looks for the capitals A to Z, so underscores, as in "ward_of_state", are
      // allowed.
      EXPECT_TRUE(std::none_of(value.begin(), value.end(),
                               [](char c) { return c >= 'A' && c <= 'Z'; }));
      EXPECT_EQ(parse(value), member) << value;
    }
  };
  check(ALL_GENDERS, parse_gender);
  check(ALL_VITAL_STATUSES, parse_vital_status);
  check(ALL_DATE_QUALIFIERS, parse_date_qualifier);
  check(ALL_PARENT_LINK_KINDS, parse_parent_link_kind);
  check(ALL_PERSON_SITUATIONS, parse_person_situation);
  check(ALL_UNION_KINDS, parse_union_kind);
  check(ALL_UNION_END_REASONS, parse_union_end_reason);
  check(ALL_EVENT_KINDS, parse_event_kind);
  check(ALL_PROVENANCES, parse_provenance);
}

TEST(Enumerations, MembersSortByValueTextNotByDeclaration) {
  std::vector<PersonSituation> situations = {
      PersonSituation::LEGITIMATED, PersonSituation::ORPHAN, PersonSituation::ABANDONED};
  // Both `std::sort` and the `std::set` further down order elements with `<`. The built-in
  // comparison of an enumeration would follow the order of declaration, so alphabetical results
  // need an operator that compares value texts: "abandoned", "legitimated", "orphan".
  std::sort(situations.begin(), situations.end());
  EXPECT_EQ(situations, (std::vector<PersonSituation>{PersonSituation::ABANDONED,
                                                      PersonSituation::LEGITIMATED,
                                                      PersonSituation::ORPHAN}));
  // A set of every kind walks the kinds alphabetically by value.
  std::set<EventKind> kinds(ALL_EVENT_KINDS.begin(), ALL_EVENT_KINDS.end());
  std::vector<std::string> walked;
  for (EventKind kind : kinds) walked.emplace_back(to_value(kind));
  // Sortedness alone would also hold for a list with members missing, so the first and last texts
  // are fixed as well. A new kind that sorts before "baptism" or after "residence" requires a
  // change to these two lines.
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  EXPECT_EQ(walked.front(), "baptism");
  EXPECT_EQ(walked.back(), "residence");
}

TEST(Enumerations, ATextThatIsNoValueFailsWithAPlainValueError) {
  // The spelling of the constant, a capitalised value, a word that is no value and an empty text:
  // parsing is exact and does not fold case.
  for (const char* text : {"WARD_OF_STATE", "Ward_of_state", "pupille", ""}) {
    SCOPED_TRACE(text);
    // `EXPECT_THROW` with `ValueError` would also accept a `DomainError`, since that class derives
    // from it. The handlers are written out for this reason, and the derived class must come first
    // or the base handler would take both.
    try {
      parse_person_situation(text);
      ADD_FAILURE() << "accepted";
    } catch (const DomainError&) {
      ADD_FAILURE() << "a DomainError";
    } catch (const ValueError& error) {
      // Only the name of the enumeration is looked for in the message, so the rest of its wording
      // can change without breaking this test.
      EXPECT_NE(std::string(error.what()).find("PersonSituation"), std::string::npos);
    }
  }
  EXPECT_THROW(parse_date_qualifier("Exact"), ValueError);
}

TEST(Enumerations, OnlyBiologicalAndAdoptiveLinksAreFiliation) {
  EXPECT_TRUE(is_filiation(ParentLinkKind::BIOLOGICAL));
  EXPECT_TRUE(is_filiation(ParentLinkKind::ADOPTIVE));
  EXPECT_FALSE(is_filiation(ParentLinkKind::FOSTER));
  EXPECT_FALSE(is_filiation(ParentLinkKind::GUARDIAN));
}

TEST(Enumerations, QualifierSetsAreDisjointAndLeaveExactBeforeAfterOut) {
  // Going through every qualifier proves the two sets disjoint: one that needs a second date can
  // never also be one without day bounds.
  for (DateQualifier qualifier : ALL_DATE_QUALIFIERS) {
    EXPECT_FALSE(TWO_DATE_QUALIFIERS.contains(qualifier) && VAGUE_QUALIFIERS.contains(qualifier));
  }
  // These three belong to neither set. They still give at least one day bound: both for an exact
  // date, the latest for "before" and the earliest for "after", as the bounds table further down
  // shows.
  for (DateQualifier qualifier : {DateQualifier::EXACT, DateQualifier::BEFORE, DateQualifier::AFTER}) {
    EXPECT_FALSE(TWO_DATE_QUALIFIERS.contains(qualifier));
    EXPECT_FALSE(VAGUE_QUALIFIERS.contains(qualifier));
  }
  EXPECT_TRUE(TWO_DATE_QUALIFIERS.contains(DateQualifier::OR));
  EXPECT_TRUE(VAGUE_QUALIFIERS.contains(DateQualifier::CALCULATED));
  EXPECT_EQ(UNKNOWN_NAME, "?");
  EXPECT_EQ(MAXIMUM_AGE, 130);
}

TEST(AgeReferencePattern, MatchesOnlyTheWholeTextOfTheThreeForms) {
  struct Case {
    const char* name;
    std::string text;
    bool matches;
  };
  // An accepted reference is the bare word "death", or "union:" or "event:" followed by a
  // well-formed identifier. Dropping the first digit of A gives 31 digits and adding "0" gives 33,
  // so the length is tested on both sides of 32. The rows ending in a blank or a line feed fail if
  // the pattern matches only the start of the text.
  const std::vector<Case> cases = {
      {"death", "death", true},
      {"union", "union:" + A, true},
      {"event", "event:" + B, true},
      {"capital Death", "Death", false},
      {"death and blank", "death ", false},
      {"death and line feed", "death\n", false},
      {"union 31 digits", "union:" + A.substr(1), false},
      {"union 33 digits", "union:" + A + "0", false},
      {"union capitals", "union:0123456789ABCDEF0123456789ABCDEF", false},
      {"identifier alone", A, false},
      {"other prefix", "birth:" + A, false},
      {"birth", "birth", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches_age_reference_pattern(c.text), c.matches);
  }
}

// ---------------------------------------------------------------------------
// Partial dates

TEST(PartialDateBuilding, RefusesTheFirstFailingCheckWithItsMessage) {
  struct Case {
    const char* name;
    // The build is stored as a function so that it throws inside `domain_error_of`. A date built
    // directly in the table would throw while the table is being filled and end the test before
    // any row is compared.
    std::function<void()> build;
    std::string message;
  };
  // Rows with two faults fix the order of the checks. Year 0 with a day but no month reports the
  // year; day 40 without a month reports the missing month and not the day. The day is held
  // against the length of its month: 1900 is divisible by 100 but not by 400, so its February has
  // 28 days and 29 is refused. "Between 1 January 1900 and 1900" fails because the second date,
  // with its month and day counted as zero, gives 1900-0-0, which is lower than 1900-1-1.
  const std::vector<Case> cases = {
      {"year 0", [] { PartialDate(0); }, year_out_of_range("0")},
      {"year 10000", [] { PartialDate(10000); }, year_out_of_range("10000")},
      {"year -5", [] { PartialDate(-5); }, year_out_of_range("-5")},
      {"year 0 and a day without month", [] { PartialDate(0, std::nullopt, 3); },
       year_out_of_range("0")},
      {"day without month", [] { PartialDate(1900, std::nullopt, 3); }, DAY_WITHOUT_MONTH},
      {"day 40 without month", [] { PartialDate(1900, std::nullopt, 40); }, DAY_WITHOUT_MONTH},
      {"month 13", [] { PartialDate(1900, 13); }, month_out_of_range("13")},
      {"month 0", [] { PartialDate(1900, 0); }, month_out_of_range("0")},
      {"29 February 1900", [] { PartialDate(1900, 2, 29); }, day_out_of_range("29")},
      {"31 April", [] { PartialDate(1900, 4, 31); }, day_out_of_range("31")},
      {"day 0", [] { PartialDate(1900, 1, 0); }, day_out_of_range("0")},
      {"between without second",
       [] { PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::BETWEEN); },
       SECOND_DATE_REQUIRED},
      {"or without second",
       [] { PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::OR); },
       SECOND_DATE_REQUIRED},
      {"second date about",
       [] { between(year(1900), qualified(DateQualifier::ABOUT, 1901)); }, SECOND_DATE_NOT_SIMPLE},
      {"second date itself between",
       [] { between(year(1900), between(year(1901), year(1902))); }, SECOND_DATE_NOT_SIMPLE},
      {"between 1900 and 1900", [] { between(year(1900), year(1900)); }, SECOND_DATE_NOT_LATER},
      {"between 1 January 1900 and 1900", [] { between(day(1900, 1, 1), year(1900)); },
       SECOND_DATE_NOT_LATER},
      {"or 1901 or 1900", [] { between(year(1901), year(1900), DateQualifier::OR); },
       SECOND_DATE_NOT_LATER},
      {"exact with a second date",
       [] { PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::EXACT, year(1901)); },
       SECOND_DATE_FORBIDDEN},
      {"before with a second date",
       [] { PartialDate(1900, std::nullopt, std::nullopt, DateQualifier::BEFORE, year(1901)); },
       SECOND_DATE_FORBIDDEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full message is compared, so a date refused by the wrong check also fails the row.
    EXPECT_EQ(domain_error_of(c.build), c.message);
  }
}

TEST(PartialDateBuilding, AcceptsTheLimitsLeapDaysAndOverlappingSecondDates) {
  struct Case {
    const char* name;
    std::function<PartialDate()> build;
  };
  // 2000 is divisible by 400 and 1904 by 4 but not by 100, so both have a 29 February. A second
  // date may lie inside the first: 1900 counts as 1900-0-0 and January 1900 as 1900-1-0, which is
  // higher, so the pair is accepted although the two periods overlap.
  const std::vector<Case> cases = {
      {"year 1", [] { return year(1); }},
      {"year 9999", [] { return day(9999, 12, 31); }},
      {"29 February 2000", [] { return day(2000, 2, 29); }},
      {"29 February 1904", [] { return day(1904, 2, 29); }},
      {"between 1900 and 1901", [] { return between(year(1900), year(1901)); }},
      {"between 1900 and January 1900", [] { return between(year(1900), month(1900, 1)); }},
      {"between May 1900 and 3 May 1900", [] { return between(month(1900, 5), day(1900, 5, 3)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapping lambda drops the returned date, because only the presence of a refusal matters
    // here.
    EXPECT_EQ(domain_error_of([&] { c.build(); }), "<accepted>");
  }
  PartialDate date = between(year(1900), month(1900, 1));
  // `second()` gives a pointer that is null when there is no second date. The fatal assertion ends
  // the test before the next line would dereference a null pointer.
  ASSERT_NE(date.second(), nullptr);
  EXPECT_EQ(*date.second(), month(1900, 1));
  EXPECT_EQ(date.qualifier(), DateQualifier::BETWEEN);
}

TEST(PartialDateBounds, GiveTheFirstAndLastPossibleDayByQualifier) {
  struct Case {
    const char* name;
    PartialDate date;
    std::optional<DayBound> earliest;
    std::optional<DayBound> latest;
  };
  // Missing parts widen to the first or last day of the period, so February 1900 ends on the 28th
  // and February 2000 on the 29th. With two dates, the earliest day comes from the first and the
  // latest from the second: 1890 and March 1895 give 1 January 1890 to 31 March 1895. An absent
  // bound means that nothing certain can be said on that side. "Before 1900" still includes the
  // year itself, so its latest day is 31 December 1900, and "after 1900" starts on 1 January 1900.
  const std::vector<Case> cases = {
      {"year 1900", year(1900), DayBound{1900, 1, 1}, DayBound{1900, 12, 31}},
      {"February 1900", month(1900, 2), DayBound{1900, 2, 1}, DayBound{1900, 2, 28}},
      {"February 2000", month(2000, 2), DayBound{2000, 2, 1}, DayBound{2000, 2, 29}},
      {"3 May 1900", day(1900, 5, 3), DayBound{1900, 5, 3}, DayBound{1900, 5, 3}},
      {"between 1890 and March 1895", between(year(1890), month(1895, 3)),
       DayBound{1890, 1, 1}, DayBound{1895, 3, 31}},
      {"1890 or March 1895", between(year(1890), month(1895, 3), DateQualifier::OR),
       DayBound{1890, 1, 1}, DayBound{1895, 3, 31}},
      {"about", qualified(DateQualifier::ABOUT, 1900), std::nullopt, std::nullopt},
      {"estimated", qualified(DateQualifier::ESTIMATED, 1900), std::nullopt, std::nullopt},
      {"calculated", qualified(DateQualifier::CALCULATED, 1900), std::nullopt, std::nullopt},
      {"before", qualified(DateQualifier::BEFORE, 1900), std::nullopt, DayBound{1900, 12, 31}},
      {"after", qualified(DateQualifier::AFTER, 1900), DayBound{1900, 1, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.date.earliest_day(), c.earliest);
    EXPECT_EQ(c.date.latest_day(), c.latest);
  }
}

TEST(PartialDateOrder, IsCertainlyBeforeOnlyWhenTheBoundsLeaveNoDoubt) {
  struct Case {
    const char* name;
    PartialDate first;
    PartialDate second;
    bool expected;
  };
  // The rows follow one rule: the latest day of the first date must come strictly before the
  // earliest day of the second, and a missing bound gives false. "Before 1900" ends on 31 December
  // 1900, so it precedes 1901 but not 1900. "1800 and before 1950" is false because a date known
  // only to be before 1950 may lie earlier than 1800. The building rules for persons, unions and
  // events are tested with the same kind of doubtful pairs.
  const std::vector<Case> cases = {
      {"1899 and 1900", year(1899), year(1900), true},
      {"1900 and 3 May 1900", year(1900), day(1900, 5, 3), false},
      {"a day and itself", day(1900, 5, 3), day(1900, 5, 3), false},
      {"2 May and 3 May 1900", day(1900, 5, 2), day(1900, 5, 3), true},
      {"before 1900 and 1901", qualified(DateQualifier::BEFORE, 1900), year(1901), true},
      {"before 1900 and 1900", qualified(DateQualifier::BEFORE, 1900), year(1900), false},
      {"after 1850 and 1950", qualified(DateQualifier::AFTER, 1850), year(1950), false},
      {"1800 and before 1950", year(1800), qualified(DateQualifier::BEFORE, 1950), false},
      {"about 1800 and 1900", qualified(DateQualifier::ABOUT, 1800), year(1900), false},
      {"between 1890 and 1895, and 1896", between(year(1890), year(1895)), year(1896), true},
      {"between 1890 and 1895, and 1895", between(year(1890), year(1895)), year(1895), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_certainly_before(c.first, c.second), c.expected);
  }
}

TEST(PartialDateOrder, SortKeyCountsMissingPartsAsZeroAndIgnoresTheQualifier) {
  // Only the year, month and day of the first date enter the key. The qualifier and the second
  // date are left out, so dates that are not equal can share a key.
  EXPECT_EQ(qualified(DateQualifier::AFTER, 1900).sort_key(), year(1900).sort_key());
  EXPECT_EQ(between(year(1900), year(1910)).sort_key(), SortKey(1900, 0, 0));
  EXPECT_EQ(day(1900, 5, 3).sort_key(), SortKey(1900, 5, 3));
  // A year alone sorts before its own January, 1900-0-0 against 1900-1-0. This is a display order
  // and no statement of certainty: `is_certainly_before` is false for 1900 and 3 May 1900.
  EXPECT_LT(year(1900).sort_key(), month(1900, 1).sort_key());
}

TEST(PartialDateEquality, ComparesAllFieldsWithTheSecondDateAsAWhole) {
  // The two sides are built separately, so this holds only if the second dates are compared by
  // content; comparing the pointers returned by `second()` would make them differ.
  EXPECT_EQ(between(year(1900), year(1901)), between(year(1900), year(1901)));
  EXPECT_NE(between(year(1900), year(1901)), between(year(1900), year(1902)));
  EXPECT_NE(between(year(1900), year(1901)), between(year(1900), year(1901), DateQualifier::OR));
  // These two have the same sort key and are still not equal, so equal keys must not be taken for
  // equal dates.
  EXPECT_NE(year(1900), qualified(DateQualifier::ABOUT, 1900));
  EXPECT_NE(year(1900), month(1900, 1));
}

// ---------------------------------------------------------------------------
// Life events and ages at an event

TEST(LifeEventEmptiness, OnlyNoDateAndNoOrEmptyTextsAreEmpty) {
  struct Case {
    const char* name;
    LifeEvent event;
    bool empty;
  };
  // The arguments are date, place and source. Texts are not trimmed before the test, so a place of
  // one blank counts as content. This reaches further than it seems: a death with such a place is
  // a recorded death and changes the vital status of a person.
  const std::vector<Case> cases = {
      {"nothing", LifeEvent(), true},
      {"empty place", LifeEvent(std::nullopt, "", std::nullopt), true},
      {"empty source", LifeEvent(std::nullopt, std::nullopt, ""), true},
      {"about date", LifeEvent(qualified(DateQualifier::ABOUT, 1900)), false},
      {"place of one blank", LifeEvent(std::nullopt, " "), false},
      {"source", LifeEvent(std::nullopt, std::nullopt, "Registre"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event.is_empty(), c.empty);
  }
  EXPECT_EQ(LifeEvent(std::nullopt, "  Nantes "), LifeEvent(std::nullopt, "  Nantes "));
  // The place keeps its outer blanks, unlike the names of a person, which are trimmed.
  EXPECT_EQ(*LifeEvent(std::nullopt, "  Nantes ").place(), "  Nantes ");
}

TEST(BirthFromAgeBuilding, RefusesBadAgesFirstThenBadReferences) {
  struct Case {
    const char* name;
    std::int64_t age;
    std::string reference;
    std::string message;
  };
  // Both limits, 0 and 130, are accepted. The row with age 131 and the reference "birth" breaks
  // both rules and must report the age, so the age is checked first. Capitals in the identifier
  // part are refused, as they are for identifiers elsewhere.
  const std::vector<Case> cases = {
      {"age 0", 0, "death", "<accepted>"},
      {"age 130", 130, "union:" + A, "<accepted>"},
      {"event reference", 34, "event:" + A, "<accepted>"},
      {"age 131", 131, "death", age_out_of_range("131")},
      {"age -1", -1, "death", age_out_of_range("-1")},
      {"bad age and bad reference", 131, "birth", age_out_of_range("131")},
      {"Death", 34, "Death", BAD_AGE_REFERENCE + "Death"},
      {"union 31 digits", 34, "union:" + A.substr(1), BAD_AGE_REFERENCE + "union:" + A.substr(1)},
      {"union 33 digits", 34, "union:" + A + "0", BAD_AGE_REFERENCE + "union:" + A + "0"},
      {"union capitals", 34, "union:ABCDEF0123456789ABCDEF0123456789",
       BAD_AGE_REFERENCE + "union:ABCDEF0123456789ABCDEF0123456789"},
      {"birth", 34, "birth", BAD_AGE_REFERENCE + "birth"},
      {"empty", 34, "", BAD_AGE_REFERENCE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_error_of([&] { BirthFromAge(c.age, c.reference); }), c.message);
  }
}

TEST(BirthFromAgeDate, IsTheEventYearMinusTheAgeQualifiedCalculated) {
  struct Case {
    const char* name;
    int age;
    std::optional<PartialDate> reference_date;
    std::optional<PartialDate> birth;
  };
  // The event year minus the age, 1900 - 34 = 1866. Four rows share this result because they
  // differ only in parts of the reference date that must not count.
  const PartialDate calculated_1866 = qualified(DateQualifier::CALCULATED, 1866);
  // Month, day, qualifier and second date of the event are ignored, so "between 1900 and 1910"
  // counts as 1900. The result must be a valid year: 31 - 30 = 1 is kept, but 30 - 30 = 0 lies
  // below the first accepted year and gives no date instead of an error. No reference date gives
  // no birth date either.
  const std::vector<Case> cases = {
      {"3 May 1900", 34, day(1900, 5, 3), calculated_1866},
      {"about 1900", 34, qualified(DateQualifier::ABOUT, 1900), calculated_1866},
      {"before 1900", 34, qualified(DateQualifier::BEFORE, 1900), calculated_1866},
      {"between 1900 and 1910", 34, between(year(1900), year(1910)), calculated_1866},
      {"age 0", 0, year(1900), qualified(DateQualifier::CALCULATED, 1900)},
      {"year 31 minus 30", 30, year(31), qualified(DateQualifier::CALCULATED, 1)},
      {"year 30 minus 30", 30, year(30), std::nullopt},
      {"no reference date", 30, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller passes the date of the event; the reference "death" is only there because the
    // constructor demands a valid one.
    EXPECT_EQ(BirthFromAge(c.age, "death").birth_date(c.reference_date), c.birth);
  }
  std::optional<PartialDate> birth = BirthFromAge(34, "death").birth_date(year(1900));
  ASSERT_TRUE(birth);
  // The subtraction supports nothing finer than a year, so the result has no month, no day and no
  // second date.
  EXPECT_EQ(birth->month(), std::nullopt);
  EXPECT_EQ(birth->day(), std::nullopt);
  EXPECT_EQ(birth->second(), nullptr);
}

// ---------------------------------------------------------------------------
// Persons

TEST(PersonBuilding, TrimsNamesAndFillsEveryDefault) {
  // Built twice from the same texts so that the identifiers can be compared: a new one is
  // generated for each person and is not derived from the name.
  Person first(" Jean ", "Dupont\t");
  Person second(" Jean ", "Dupont\t");
  EXPECT_EQ(first.first_name, "Jean");
  EXPECT_EQ(first.last_name, "Dupont");
  EXPECT_EQ(validate_identifier(first.identifier), first.identifier);
  EXPECT_NE(first.identifier, second.identifier);
  EXPECT_EQ(first.gender, Gender::UNKNOWN);
  EXPECT_EQ(first.vital_status, VitalStatus::UNKNOWN);
  EXPECT_EQ(first.birth, LifeEvent());
  EXPECT_EQ(first.death, LifeEvent());
  EXPECT_TRUE(first.professions.empty());
  EXPECT_EQ(first.photo_file_name, std::nullopt);
  EXPECT_TRUE(first.situations.empty());
  EXPECT_EQ(first.birth_from_age, std::nullopt);
  EXPECT_EQ(first.provenance, Provenance::USER);
  EXPECT_EQ(first.source, std::nullopt);
  EXPECT_TRUE(first.gedcom_extra.empty());
}

TEST(PersonBuilding, TrimsExactlyTheWhiteSpaceSet) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // The texts are UTF-8, so most of these characters take two or three bytes and have to be
  // removed as a whole. The zero width space is not white space and stays, although its first two
  // bytes are the same as those of the line separator. When adding rows, note that a hexadecimal
  // escape goes on as long as hexadecimal digits follow: the J of Jean ends it, whereas the A of
  // Anne would be read as part of it.
  const std::vector<Case> cases = {
      {"information separators", "\x1c\x1d\x1e\x1fJean\x1f", "Jean"},
      {"next line", "\xc2\x85Jean", "Jean"},
      {"no-break space", "\xc2\xa0Jean\xc2\xa0", "Jean"},
      {"line separator", "Jean\xe2\x80\xa8", "Jean"},
      {"ideographic space", "\xe3\x80\x80Jean", "Jean"},
      {"inner blanks kept", "  Marie  Anne ", "Marie  Anne"},
      {"zero width space kept", "\xe2\x80\x8bJean", "\xe2\x80\x8bJean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Person(c.text, "Dupont").first_name, c.trimmed);
  }
}

TEST(PersonBuilding, RefusesTheFirstFailingStepWithItsMessage) {
  struct Case {
    const char* name;
    PersonFields fields;
    std::string message;
  };
  // The identifier is checked first, then the names, then a living person with a death, then the
  // order of birth and death; rows with two faults fix this sequence. A death is refused only if
  // it certainly precedes the birth: 31 December 1899 comes before 1 January 1900, but 3 May 1900
  // does not. A birth "about 1900" has no earliest day, so even a death in 1850 passes. The name
  // "?" stands for an unknown name and satisfies the rule that names are required.
  const std::vector<Case> cases = {
      {"blank first name", {.first_name = "  ", .last_name = "Dupont"}, NAMES_REQUIRED},
      {"empty last name", {.first_name = "Jean", .last_name = ""}, NAMES_REQUIRED},
      {"unknown names", {.first_name = "?", .last_name = "?"}, "<accepted>"},
      {"identifier before names",
       {.first_name = "", .last_name = "", .identifier = "0123456789ABCDEF0123456789ABCDEF"},
       INVALID_IDENTIFIER + "'0123456789ABCDEF0123456789ABCDEF'"},
      {"living with a death source",
       {.first_name = "Jean",
        .last_name = "Dupont",
        .vital_status = VitalStatus::LIVING,
        .death = LifeEvent(std::nullopt, std::nullopt, "Acte 12")},
       LIVING_WITH_DEATH},
      {"living with an empty death",
       {.first_name = "Jean",
        .last_name = "Dupont",
        .vital_status = VitalStatus::LIVING,
        .death = LifeEvent(std::nullopt, "", "")},
       "<accepted>"},
      {"living with a death before the birth",
       {.first_name = "Jean",
        .last_name = "Dupont",
        .vital_status = VitalStatus::LIVING,
        .birth = LifeEvent(year(1900)),
        .death = LifeEvent(year(1899))},
       LIVING_WITH_DEATH},
      {"death in 1899, birth in 1900",
       {.first_name = "Jean",
        .last_name = "Dupont",
        .birth = LifeEvent(year(1900)),
        .death = LifeEvent(year(1899))},
       DEATH_BEFORE_BIRTH},
      {"death on 3 May 1900, birth in 1900",
       {.first_name = "Jean",
        .last_name = "Dupont",
        .birth = LifeEvent(year(1900)),
        .death = LifeEvent(day(1900, 5, 3))},
       "<accepted>"},
      {"vague birth",
       {.first_name = "Jean",
        .last_name = "Dupont",
        .birth = LifeEvent(qualified(DateQualifier::ABOUT, 1900)),
        .death = LifeEvent(year(1850))},
       "<accepted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_error_of([&] { Person{c.fields}; }), c.message);
  }
}

TEST(PersonBuilding, ARecordedDeathMakesTheStatusDeceased) {
  struct Case {
    const char* name;
    VitalStatus given;
    LifeEvent death;
    VitalStatus expected;
  };
  // A death that is not empty turns an unknown status into deceased, even if it holds no more than
  // a blank place. The reverse does not hold: a person marked deceased without any recorded death
  // keeps that status. A living person appears only with an empty death, because any other death
  // is refused.
  const std::vector<Case> cases = {
      {"unknown with a death place", VitalStatus::UNKNOWN, LifeEvent(std::nullopt, "Nantes"),
       VitalStatus::DECEASED},
      {"unknown with a blank place", VitalStatus::UNKNOWN, LifeEvent(std::nullopt, " "),
       VitalStatus::DECEASED},
      {"deceased with a date", VitalStatus::DECEASED, LifeEvent(year(1900)), VitalStatus::DECEASED},
      {"unknown without death", VitalStatus::UNKNOWN, LifeEvent(), VitalStatus::UNKNOWN},
      {"deceased without death", VitalStatus::DECEASED, LifeEvent(), VitalStatus::DECEASED},
      {"living with an empty death", VitalStatus::LIVING, LifeEvent(std::nullopt, ""),
       VitalStatus::LIVING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Person person({.first_name = "Jean",
                   .last_name = "Dupont",
                   .vital_status = c.given,
                   .death = c.death});
    EXPECT_EQ(person.vital_status, c.expected);
  }
}

TEST(PersonBuilding, TrimsProfessionsAndDropsEmptyOnes) {
  // Trimming comes before the removal of empty entries, so "  " disappears too. Duplicates stay
  // and the order is kept: four entries give "menuisier" twice.
  Person person({.first_name = "Jean",
                 .last_name = "Dupont",
                 .professions = {" menuisier ", "", "  ", "menuisier"}});
  EXPECT_EQ(person.professions, (std::vector<std::string>{"menuisier", "menuisier"}));
}

TEST(PersonBuilding, TurnsSituationTextsIntoMembersAfterTheIdentifierCheck) {
  // The field accepts texts and members side by side. "orphan" and `PersonSituation::ORPHAN`
  // become the same member, and the set keeps it once.
  Person person({.first_name = "Jean",
                 .last_name = "Dupont",
                 .situations = {"orphan", PersonSituation::ORPHAN, "abandoned"}});
  EXPECT_EQ(person.situations,
            (std::set<PersonSituation>{PersonSituation::ABANDONED, PersonSituation::ORPHAN}));

  // Filling the fields with a bad text does not throw, as this line stands outside the `try`; the
  // text is only converted when a person is built from them.
  PersonFields capitalised{.first_name = "Jean", .last_name = "Dupont", .situations = {"Orphan"}};
  try {
    // The braces matter. Written with parentheses, this statement would declare a new variable
    // named `capitalised` instead of building a person from the fields.
    Person{capitalised};
    ADD_FAILURE() << "accepted";
  } catch (const DomainError&) {
    ADD_FAILURE() << "a DomainError";
  } catch (const ValueError&) {
  }
  // A bad identifier is reported before a bad situation.
  capitalised.identifier = "x";
  EXPECT_EQ(domain_error_of([&] { Person{capitalised}; }), INVALID_IDENTIFIER + "'x'");
}

TEST(PersonBuilding, KeepsUncheckedFieldsAsGiven) {
  GedcomExtra extra;
  extra.assign("BIRT", "2 NOTE a");
  extra.assign("", "1 _UID x");
  // Blanks around the place, the file name and the source survive, since these fields are not
  // trimmed. The age refers to a death although none is recorded, and it stands beside a known
  // birth date; neither is refused here.
  Person person({.first_name = "Jean",
                 .last_name = "Dupont",
                 .identifier = A,
                 .gender = Gender::MALE,
                 .birth = LifeEvent(year(1900), " Nantes ", " acte "),
                 .photo_file_name = " photo.jpg ",
                 .birth_from_age = BirthFromAge(34, "death"),
                 .provenance = Provenance::AI,
                 .source = " source ",
                 .gedcom_extra = extra});
  EXPECT_EQ(person.identifier, A);
  EXPECT_EQ(person.birth.place(), " Nantes ");
  EXPECT_EQ(person.photo_file_name, " photo.jpg ");
  EXPECT_EQ(person.source, " source ");
  // The keys come back in the order in which they were assigned.
  EXPECT_EQ(person.gedcom_extra.keys(), (std::vector<std::string>{"BIRT", ""}));
  // Building again from its fields gives an equal person.
  EXPECT_EQ(Person(person.fields()), person);
}

TEST(PersonEquality, ComparesEveryFieldIncludingProvenanceAndKeptLines) {
  Person person({.first_name = "Jean", .last_name = "Dupont", .identifier = A});
  // A copy keeps the identifier. Two persons built separately would already differ by their
  // generated identifiers, and the comparisons below would prove nothing about the changed field.
  Person same = person;
  EXPECT_EQ(person, same);
  same.provenance = Provenance::AI_REVIEWED;
  EXPECT_NE(person, same);
  // Resets the copy first, so that the kept line alone makes the difference in the last check.
  same = person;
  same.gedcom_extra.assign("NAME", "2 NICK Jeannot");
  EXPECT_NE(person, same);
}

TEST(PersonDisplayName, NamesUnknownPersonsByGender) {
  struct Case {
    const char* name;
    std::string first_name;
    std::string last_name;
    Gender gender;
    std::string expected;
  };
  // The gendered word replaces the name only when both parts are "?". With one part known, the "?"
  // is shown as it is, as in "? Dupont".
  const std::vector<Case> cases = {
      {"unknown man", "?", "?", Gender::MALE, "Inconnu"},
      {"unknown woman", "?", "?", Gender::FEMALE, "Inconnue"},
      {"unknown person", "?", "?", Gender::UNKNOWN, "Inconnu(e)"},
      {"unknown first name", "?", "Dupont", Gender::MALE, "? Dupont"},
      {"two first names", "Marie Anne", "Durand", Gender::FEMALE, "Marie Anne Durand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Person person({.first_name = c.first_name, .last_name = c.last_name, .gender = c.gender});
    EXPECT_EQ(person.display_name(), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Parent links, unions, person events, documents

TEST(ParentLinkBuilding, ChecksIdentifiersBeforeTheSelfLink) {
  struct Case {
    const char* name;
    std::string parent;
    std::string child;
    std::string message;
  };
  // The third row has two faults, a 31-digit identifier used for both persons. It must report the
  // identifier, so the comparison of parent and child comes after both have been validated.
  const std::vector<Case> cases = {
      {"distinct persons", A, B, "<accepted>"},
      {"own parent", A, A, OWN_PARENT},
      {"31-digit parent, same child", A.substr(1), A.substr(1),
       INVALID_IDENTIFIER + "'" + A.substr(1) + "'"},
      {"bad child", A, "B", INVALID_IDENTIFIER + "'B'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_error_of([&] { ParentLink(c.parent, c.child); }), c.message);
  }
  ParentLink link(A, B);
  EXPECT_EQ(link.kind(), ParentLinkKind::BIOLOGICAL);
  EXPECT_EQ(link.provenance(), Provenance::USER);
  // Same persons and same kind, but another provenance: the links are not equal.
  EXPECT_NE(link, ParentLink(A, B, ParentLinkKind::BIOLOGICAL, Provenance::AI));
  // The second link equals the first and is dropped, while B to A is a different link because
  // direction counts, so two remain. This also relies on equal links having equal hashes.
  EXPECT_EQ((std::unordered_set<ParentLink>{link, ParentLink(A, B), ParentLink(B, A)}).size(), 2u);
}

TEST(UnionBuilding, RefusesTheFirstFailingCheckWithItsMessage) {
  struct Case {
    const char* name;
    UnionFields fields;
    std::string message;
  };
  // A bad identifier of the union itself is reported before identical partners. The end is refused
  // only when it certainly precedes the start: a union that starts on 3 May 1900 and ends in 1900
  // may last until 31 December, and a start "about 1900" has no earliest day to compare with. A
  // reason for the end is accepted without an end event, since neither requires the other.
  const std::vector<Case> cases = {
      {"distinct partners", {.first_partner_identifier = A, .second_partner_identifier = B},
       "<accepted>"},
      {"same partner", {.first_partner_identifier = A, .second_partner_identifier = A},
       SAME_PARTNERS},
      {"bad own identifier and same partners",
       {.first_partner_identifier = A, .second_partner_identifier = A, .identifier = "u1"},
       INVALID_IDENTIFIER + "'u1'"},
      {"bad second partner", {.first_partner_identifier = A, .second_partner_identifier = "p2"},
       INVALID_IDENTIFIER + "'p2'"},
      {"ends in 1899, starts in 1900",
       {.first_partner_identifier = A,
        .second_partner_identifier = B,
        .start = LifeEvent(year(1900)),
        .end = LifeEvent(year(1899))},
       UNION_END_BEFORE_START},
      {"ends in 1900, starts on 3 May 1900",
       {.first_partner_identifier = A,
        .second_partner_identifier = B,
        .start = LifeEvent(day(1900, 5, 3)),
        .end = LifeEvent(year(1900))},
       "<accepted>"},
      {"starts about 1900, ends in 1850",
       {.first_partner_identifier = A,
        .second_partner_identifier = B,
        .start = LifeEvent(qualified(DateQualifier::ABOUT, 1900)),
        .end = LifeEvent(year(1850))},
       "<accepted>"},
      {"end reason without an end",
       {.first_partner_identifier = A,
        .second_partner_identifier = B,
        .end_reason = UnionEndReason::DIVORCE},
       "<accepted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_error_of([&] { Union{c.fields}; }), c.message);
  }
}

TEST(UnionEquality, LeavesKeptLinesOutButNotTheIdentifier) {
  // The identifier is given so that the unions rebuilt from these fields keep it; the kept lines
  // are then the only difference.
  Union plain({.first_partner_identifier = A, .second_partner_identifier = B, .identifier = C});
  UnionFields fields = plain.fields();
  fields.gedcom_extra.assign("_xref", "@F1@");
  EXPECT_EQ(Union(fields), plain);
  // Equality leaves the kept lines out, unlike for persons, so the hash must leave them out as
  // well. If it did not, equal unions could fall into different buckets and the set below might
  // hold both.
  EXPECT_EQ(std::hash<Union>{}(Union(fields)), std::hash<Union>{}(plain));
  EXPECT_EQ((std::unordered_set<Union>{plain, Union(fields)}).size(), 1u);
  fields.identifier = generate_identifier();
  EXPECT_NE(Union(fields), plain);
  // Two unions built without an identifier get different ones.
  EXPECT_NE(Union({.first_partner_identifier = A, .second_partner_identifier = B}),
            Union({.first_partner_identifier = A, .second_partner_identifier = B}));
}

TEST(UnionState, IsEndedOnlyByDivorceOrSeparation) {
  struct Case {
    const char* name;
    std::optional<UnionEndReason> reason;
    bool ended;
  };
  // The reason alone decides. Each row has an end in 1950, yet a union that ended by death, or for
  // no stated reason, does not count as ended.
  const std::vector<Case> cases = {
      {"divorce", UnionEndReason::DIVORCE, true},
      {"separation", UnionEndReason::SEPARATION, true},
      {"death", UnionEndReason::DEATH, false},
      {"no reason", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Union u({.first_partner_identifier = A,
             .second_partner_identifier = B,
             .end = LifeEvent(year(1950)),
             .end_reason = c.reason});
    EXPECT_EQ(u.is_ended(), c.ended);
  }
}

TEST(UnionState, OtherPartnerNamesTheOtherOrRefusesAStranger) {
  Union u({.first_partner_identifier = A, .second_partner_identifier = B});
  EXPECT_EQ(u.other_partner(A), B);
  EXPECT_EQ(u.other_partner(B), A);
  EXPECT_EQ(domain_error_of([&] { u.other_partner(C); }), C + NOT_A_PARTNER);
  // The argument is not validated as an identifier first: "x'y" is malformed but still gets the
  // partner message, and it appears there without quotes or escaping.
  EXPECT_EQ(domain_error_of([&] { u.other_partner("x'y"); }), "x'y" + NOT_A_PARTNER);
}

TEST(PersonEventBuilding, TrimsTextsToNoneAndKeepsSourceAsGiven) {
  // Title, place and description are trimmed, and what is then empty becomes no value at all.
  // Source and kept lines are stored untouched, so a source of two blanks remains. The kept lines
  // are a single text here, not the keyed collection that persons and unions use.
  PersonEvent event({.person_identifier = A,
                     .title = "  Mobilisation ",
                     .place = "   ",
                     .description = "",
                     .source = "  ",
                     .gedcom_extra = " 2 NOTE x"});
  EXPECT_EQ(event.title(), "Mobilisation");
  EXPECT_EQ(event.place(), std::nullopt);
  EXPECT_EQ(event.description(), std::nullopt);
  EXPECT_EQ(event.source(), "  ");
  EXPECT_EQ(event.gedcom_extra(), " 2 NOTE x");
  EXPECT_EQ(event.kind(), EventKind::OTHER);
  EXPECT_EQ(event.provenance(), Provenance::USER);
  EXPECT_EQ(validate_identifier(event.identifier()), event.identifier());
  // Building again from the stored fields carries the identifier over, and texts that are already
  // trimmed do not change, so the result is equal.
  EXPECT_EQ(PersonEvent(event.fields()), event);
}

TEST(PersonEventBuilding, RefusesTheFirstFailingCheckWithItsMessage) {
  struct Case {
    const char* name;
    PersonEventFields fields;
    std::string message;
  };
  // The event's own identifier comes before that of the person. A period needs a start, but an
  // event with no dates at all is fine. The period 1914 to 1913 is refused because 31 December
  // 1913 precedes 1 January 1914; 1914 to 1914 passes since the two overlap, and "about 1914"
  // gives no bound to compare with.
  const std::vector<Case> cases = {
      {"bad own identifier first", {.person_identifier = "p", .identifier = "e"},
       INVALID_IDENTIFIER + "'e'"},
      {"bad person identifier", {.person_identifier = "p"}, INVALID_IDENTIFIER + "'p'"},
      {"end without start", {.person_identifier = A, .end_date = year(1914)},
       PERIOD_WITHOUT_START},
      {"1914 to 1913", {.person_identifier = A, .date = year(1914), .end_date = year(1913)},
       EVENT_END_BEFORE_START},
      {"1914 to 1914", {.person_identifier = A, .date = year(1914), .end_date = year(1914)},
       "<accepted>"},
      {"about 1914 to 1900",
       {.person_identifier = A,
        .date = qualified(DateQualifier::ABOUT, 1914),
        .end_date = year(1900)},
       "<accepted>"},
      {"undated", {.person_identifier = A, .kind = EventKind::MILITARY}, "<accepted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_error_of([&] { PersonEvent{c.fields}; }), c.message);
  }
}

TEST(PersonEventOrder, UndatedEventsSortAfterEveryDatedOne) {
  struct Case {
    const char* name;
    std::optional<PartialDate> date;
    SortKey key;
  };
  // The key for undated events uses the year 10000, one above the highest year a date accepts, so
  // even 31 December 9999 sorts before it. Raising the year limit would require moving this key as
  // well.
  const std::vector<Case> cases = {
      {"undated", std::nullopt, SortKey(10000, 0, 0)},
      {"March 1915", month(1915, 3), SortKey(1915, 3, 0)},
      {"before 1915", qualified(DateQualifier::BEFORE, 1915), SortKey(1915, 0, 0)},
      {"9999", day(9999, 12, 31), SortKey(9999, 12, 31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersonEvent event({.person_identifier = A, .date = c.date});
    EXPECT_EQ(event.sort_key(), c.key);
  }
  EXPECT_LT(day(9999, 12, 31).sort_key(), UNDATED_EVENT_SORT_KEY);
}

TEST(DocumentBuilding, AcceptsAnyValueAsGiven) {
  // Unlike persons, links, unions and events, a document does not validate its identifier, and an
  // empty title is stored as it is. Callers that need well-formed values have to check them before
  // building one.
  Document document("pas un identifiant", A, "", "abc.pdf", "application/pdf");
  EXPECT_EQ(document.identifier(), "pas un identifiant");
  EXPECT_EQ(document.title(), "");
  EXPECT_EQ(document.description(), std::nullopt);
  EXPECT_EQ(document.source_url(), std::nullopt);
  EXPECT_EQ(document.provenance(), Provenance::USER);
  EXPECT_EQ(document, Document("pas un identifiant", A, "", "abc.pdf", "application/pdf"));
  // The two empty optionals fill the positions before the provenance, so the provenance is the
  // only difference and must be enough to make the documents unequal.
  EXPECT_NE(document, Document("pas un identifiant", A, "", "abc.pdf", "application/pdf",
                               std::nullopt, std::nullopt, Provenance::AI));
}

}  // namespace
