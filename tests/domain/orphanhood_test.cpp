/*
 * Checks which parents a person lost before turning 18, and at what age, when the dates may be
 * incomplete or vague. compute_orphanhood takes the child and a list of parents and returns one
 * entry per loss that counts, posthumous ones first and then by age. The bounds tests cover what
 * such ages rest on: the first and last day a date can mean, and the completed years between two
 * days.
 */
#include "corvanthel/domain/orphanhood.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/family.hpp"

namespace {

using namespace corvanthel::domain::models;
using corvanthel::domain::orphanhood::compute_orphanhood;
using corvanthel::domain::orphanhood::Day;
using corvanthel::domain::orphanhood::Orphanhood;
namespace detail = corvanthel::domain::orphanhood::detail;

using corvanthel::testing::between;
using corvanthel::testing::day;
using corvanthel::testing::qualified;
using corvanthel::testing::year;

Person child(std::optional<PartialDate> birth) {
  return Person({.first_name = "Paul", .last_name = "Martin", .birth = LifeEvent(birth)});
}
Person parent(Gender gender, std::optional<PartialDate> death, std::string first_name = "Louis") {
  return Person({.first_name = std::move(first_name),
                 .last_name = "Martin",
                 .gender = gender,
                 .death = LifeEvent(death)});
}

// One loss as the table states it; none: no entry at all.
struct Loss {
  // Lowest possible age, from the last possible birth day to the first possible death day. It is
  // empty when one of those days is unknown or when they give a negative age.
  std::optional<int> age;
  // Highest possible age, from the first possible birth day to the last possible death day. This
  // bound decides whether the loss counts: it must be below 18.
  int maximum_age;
  bool posthumous;
  bool approximate;
};

TEST(Orphanhood, WorkedExamplesOfOneParent) {
  struct Case {
    const char* name;
    std::optional<PartialDate> birth;
    Gender gender;
    std::optional<PartialDate> death;
    std::optional<Loss> loss;
  };
  // Years alone give a range: born in 1900 and dead in 1910 is 9 (31 December 1900 to 1 January
  // 1910) to 10 (1 January 1900 to 31 December 1910). Birth between 1900 and 1902 with death in
  // 1920 gives 17 to 20, and the 20 rules it out. An open end that leaves no highest age gives no
  // entry. A death before the birth counts as posthumous unless the parent is known to be female.
  // Qualifiers open on one side, BEFORE and AFTER, do not make a loss approximate.
  const std::vector<Case> cases = {
      {"no birth date", std::nullopt, Gender::MALE, year(1910), std::nullopt},
      {"no death date", year(1900), Gender::MALE, std::nullopt, std::nullopt},
      {"death only after a year", year(1900), Gender::MALE,
       qualified(DateQualifier::AFTER, 1905), std::nullopt},
      {"birth only before a year", qualified(DateQualifier::BEFORE, 1900), Gender::MALE,
       year(1905), std::nullopt},
      {"father dead before the birth", year(1900), Gender::MALE, year(1890),
       Loss{0, 0, true, false}},
      {"mother dead before the birth", year(1900), Gender::FEMALE, year(1890), std::nullopt},
      {"parent of unknown gender dead before the birth", year(1900), Gender::UNKNOWN, year(1890),
       Loss{0, 0, true, false}},
      {"the day before the 18th birthday", day(1900, 5, 3), Gender::MALE, day(1918, 5, 2),
       Loss{17, 17, false, false}},
      {"on the 18th birthday", day(1900, 5, 3), Gender::MALE, day(1918, 5, 3), std::nullopt},
      {"29 February, death on 28 February", day(2000, 2, 29), Gender::MALE, day(2018, 2, 28),
       Loss{17, 17, false, false}},
      {"29 February, death on 1 March", day(2000, 2, 29), Gender::MALE, day(2018, 3, 1),
       std::nullopt},
      {"years only", year(1900), Gender::MALE, year(1910), Loss{9, 10, false, false}},
      {"same year", year(1900), Gender::MALE, year(1900), Loss{std::nullopt, 0, false, false}},
      {"same day", day(1900, 5, 3), Gender::MALE, day(1900, 5, 3), Loss{0, 0, false, false}},
      {"death before a year", year(1900), Gender::MALE, qualified(DateQualifier::BEFORE, 1905),
       Loss{std::nullopt, 5, false, false}},
      {"birth after a year", qualified(DateQualifier::AFTER, 1900), Gender::MALE, year(1905),
       Loss{std::nullopt, 5, false, false}},
      {"birth about a year", qualified(DateQualifier::ABOUT, 1900), Gender::MALE, year(1910),
       Loss{9, 10, false, true}},
      {"death estimated", year(1900), Gender::MALE, qualified(DateQualifier::ESTIMATED, 1910),
       Loss{9, 10, false, true}},
      {"birth between two years", between(1900, 1902), Gender::MALE, year(1915),
       Loss{12, 15, false, true}},
      {"birth between two years, death at 20", between(1900, 1902), Gender::MALE, year(1920),
       std::nullopt},
      {"mother dead during childhood", year(1900), Gender::FEMALE, year(1910),
       Loss{9, 10, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Person father = parent(c.gender, c.death);
    std::vector<Orphanhood> losses = compute_orphanhood(child(c.birth), {father});
    if (!c.loss) {
      EXPECT_TRUE(losses.empty());
      continue;
    }
    // The size is asserted before losses[0] is read, since indexing an empty vector is undefined.
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].parent, father);
    EXPECT_EQ(losses[0].age, c.loss->age);
    EXPECT_EQ(losses[0].maximum_age, c.loss->maximum_age);
    EXPECT_EQ(losses[0].posthumous, c.loss->posthumous);
    EXPECT_EQ(losses[0].approximate, c.loss->approximate);
  }
}

TEST(Orphanhood, PosthumousFirstThenByIncreasingAgeThenInGivenOrder) {
  Person mother = parent(Gender::FEMALE, year(1910), "Jeanne");
  Person father = parent(Gender::MALE, year(1905), "Louis");
  Person adoptive = parent(Gender::UNKNOWN, year(1905), "Camille");
  Person posthumous = parent(Gender::MALE, year(1899), "Pierre");
  Person adult_loss = parent(Gender::MALE, year(1950), "Jacques");
  // With a birth in 1900, Pierre died before it, Louis and Camille both give 4 to 5 years, and
  // Jeanne 9 to 10. Louis and Camille tie and keep their given order, although Jacques, an adult
  // loss left out of the result, stands between them.
  std::vector<Orphanhood> losses = compute_orphanhood(
      child(year(1900)), {mother, father, adult_loss, adoptive, posthumous});
  std::vector<std::string> order;
  for (const Orphanhood& loss : losses) order.push_back(loss.parent.first_name);
  EXPECT_EQ(order, (std::vector<std::string>{"Pierre", "Louis", "Camille", "Jeanne"}));
}

TEST(Orphanhood, ChangesNeitherThePersonNorTheParents) {
  Person person = child(year(1900));
  std::vector<Person> parents = {parent(Gender::MALE, year(1905))};
  // The copies are taken before the call, so a change made through either argument would show in
  // the comparisons; the returned losses do not matter here.
  const Person person_before = person;
  const std::vector<Person> parents_before = parents;
  compute_orphanhood(person, parents);
  EXPECT_EQ(person, person_before);
  EXPECT_EQ(parents, parents_before);
}

TEST(OrphanhoodBounds, VagueDatesCountAsExactAndTwoDatesSpanBoth) {
  struct Case {
    const char* name;
    PartialDate date;
    std::optional<Day> first;
    std::optional<Day> last;
  };
  // A missing first or last day means that the date is open on that side. A vague qualifier does
  // not widen the span, so "about 1900" covers the same days as 1900, and a month ends on its real
  // last day, 29 February in 2000.
  const std::vector<Case> cases = {
      {"year", year(1900), Day{1900, 1, 1}, Day{1900, 12, 31}},
      {"about", qualified(DateQualifier::ABOUT, 1900), Day{1900, 1, 1}, Day{1900, 12, 31}},
      {"calculated", qualified(DateQualifier::CALCULATED, 1900), Day{1900, 1, 1},
       Day{1900, 12, 31}},
      {"before", qualified(DateQualifier::BEFORE, 1900), std::nullopt, Day{1900, 12, 31}},
      {"after", qualified(DateQualifier::AFTER, 1900), Day{1900, 1, 1}, std::nullopt},
      {"between", between(1900, 1902), Day{1900, 1, 1}, Day{1902, 12, 31}},
      {"February of a leap year", PartialDate(2000, 2), Day{2000, 2, 1}, Day{2000, 2, 29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::first_day(c.date), c.first);
    EXPECT_EQ(detail::last_day(c.date), c.last);
  }
}

TEST(OrphanhoodBounds, ApproximateQualifiersAreTheVagueAndTwoDateOnes) {
  using corvanthel::domain::orphanhood::APPROXIMATE_QUALIFIERS;
  // Comparing membership for each qualifier works both ways: the approximate set may neither lack
  // one of the vague or two-date qualifiers nor hold another.
  for (DateQualifier qualifier : ALL_DATE_QUALIFIERS) {
    SCOPED_TRACE(to_string(qualifier));
    EXPECT_EQ(APPROXIMATE_QUALIFIERS.contains(qualifier),
              VAGUE_QUALIFIERS.contains(qualifier) || TWO_DATE_QUALIFIERS.contains(qualifier));
  }
}

TEST(OrphanhoodBounds, WholeYearsCountCompletedAnniversaries) {
  struct Case {
    const char* name;
    Day start;
    Day end;
    int years;
  };
  // A year counts only once its anniversary is reached. A birthday on 29 February falls on 1 March
  // in a year without that day, so 28 February 2018 still gives 17. An end before the start gives
  // a negative count, not zero: 31 December 1900 to 1 January 1900 is -1, which is why two dates
  // in the same year leave the lowest age empty.
  const std::vector<Case> cases = {
      {"day before the anniversary", {1900, 5, 3}, {1918, 5, 2}, 17},
      {"on the anniversary", {1900, 5, 3}, {1918, 5, 3}, 18},
      {"29 February to 28 February", {2000, 2, 29}, {2018, 2, 28}, 17},
      {"29 February to 1 March", {2000, 2, 29}, {2018, 3, 1}, 18},
      {"end before start", {1900, 12, 31}, {1900, 1, 1}, -1},
      {"year 1", {1, 1, 1}, {9, 12, 31}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::whole_years(c.start, c.end), c.years);
  }
}

}  // namespace
