// The parents a person certainly lost before adulthood, and the age range of
// the child at each loss, computed from partial dates alone. An age is a range
// because dates are imprecise: a year covers the whole year, "before" leaves
// the range open towards the past, "after" towards the future. Vague dates
// (about, estimated, calculated) count as exact here and flag the result
// approximate, as do between/or dates.
//
// Only the parents the caller passes count (the person page gives the
// filiation parents). A pure computation over values; no lock, no clock.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "corvanthel/domain/models.hpp"

namespace corvanthel::domain::orphanhood {

// The age from which the loss of a parent no longer counts.
inline constexpr int ADULTHOOD_AGE = 18;

// The qualifiers that make a result approximate: the vague ones and the
// two-date ones, sorted by value text.
inline constexpr models::QualifierSet<5> APPROXIMATE_QUALIFIERS{
    {models::DateQualifier::ABOUT, models::DateQualifier::BETWEEN,
     models::DateQualifier::CALCULATED, models::DateQualifier::ESTIMATED,
     models::DateQualifier::OR}};

// (year, month, day), compared lexicographically.
using Day = std::tuple<int, int, int>;

// The loss of one parent during childhood.
struct Orphanhood {
  // The parent who died, a copy of the one given.
  models::Person parent;
  // Youngest possible age of the child at the death, in whole years; none
  // when the death may have come before the birth or a bound is unknown; 0 for
  // a posthumous child.
  std::optional<int> age;
  // Oldest possible age, always under ADULTHOOD_AGE; 0 for a posthumous child.
  int maximum_age = 0;
  // The parent certainly died before the birth.
  bool posthumous = false;
  // The birth or death date is vague or has two dates.
  bool approximate = false;

  friend bool operator==(const Orphanhood&, const Orphanhood&) = default;
};

// One entry per parent certainly dead before the child turned 18: posthumous
// entries first, then by increasing maximum age, then by increasing age (none
// as 0), ties kept in the order of `parents`. A mother who certainly died
// before the birth gives no entry. Changes nothing; never fails.
std::vector<Orphanhood> compute_orphanhood(const models::Person& person,
                                           const std::vector<models::Person>& parents);

namespace detail {
// First possible day, vague qualifiers counting as exact; none for before.
std::optional<Day> first_day(const models::PartialDate& date);
// Last possible day (the second date's for between/or); none for after.
std::optional<Day> last_day(const models::PartialDate& date);
// Completed anniversaries from start to end; negative when end is earlier.
// A start on 29 February reaches its anniversary on 1 March in common years.
int whole_years(const Day& start, const Day& end);
}  // namespace detail

}  // namespace corvanthel::domain::orphanhood
