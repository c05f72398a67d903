/*
 * Turns each partial date into a first and a last possible day, then compares the extremes of the
 * birth and of each parent's death. The latest death against the earliest birth gives the maximum
 * age, which decides whether a parent counts; the opposite pair gives the youngest age. An open
 * bound on the first pair drops the parent, on the second only the youngest age.
 */
#include "corvanthel/domain/orphanhood.hpp"

#include <algorithm>
#include <utility>

namespace corvanthel::domain::orphanhood {

using models::DateQualifier;
using models::PartialDate;
using models::Person;

namespace detail {

std::optional<Day> first_day(const PartialDate& date) {
  if (date.qualifier() == DateQualifier::BEFORE) return std::nullopt;
  return Day{date.year(), date.month().value_or(1), date.day().value_or(1)};
}

std::optional<Day> last_day(const PartialDate& date) {
  if (date.qualifier() == DateQualifier::AFTER) return std::nullopt;
  // A two-date value ends where its second date ends.
  if (date.second() != nullptr) return last_day(*date.second());
  // The month is settled first because the default day depends on it: February 2000 ends on the
  // 29th, a bare year on 31 December.
  int month = date.month().value_or(12);
  return Day{date.year(), month, date.day().value_or(models::days_in_month(date.year(), month))};
}

int whole_years(const Day& start, const Day& end) {
  const auto& [start_year, start_month, start_day] = start;
  const auto& [end_year, end_month, end_day] = end;
  int years = end_year - start_year;
  // Comparing (month, day) pairs makes a 29 February birthday come on
  // 1 March in common years, as the anniversary rule wants.
  if (std::pair(end_month, end_day) < std::pair(start_month, start_day)) --years;
  return years;
}

}  // namespace detail

std::vector<Orphanhood> compute_orphanhood(const Person& person,
                                           const std::vector<Person>& parents) {
  std::vector<Orphanhood> entries;
  const std::optional<PartialDate>& birth = person.birth.date();
  // Without a birth date no age can be bounded, so there are no entries.
  if (!birth) return entries;

  for (const Person& parent : parents) {
    const std::optional<PartialDate>& death = parent.death.date();
    if (!death) continue;
    bool approximate = APPROXIMATE_QUALIFIERS.contains(birth->qualifier()) ||
                       APPROXIMATE_QUALIFIERS.contains(death->qualifier());

    std::optional<Day> death_last = detail::last_day(*death);
    std::optional<Day> birth_first = detail::first_day(*birth);
    if (!death_last || !birth_first) continue;

    // Strict: a death on the very day of birth is not posthumous.
    if (*death_last < *birth_first) {
      // A mother cannot die before giving birth: such dates say nothing of a
      // posthumous child, so they give no entry.
      if (parent.gender == models::Gender::FEMALE) continue;
      entries.push_back(Orphanhood{parent, 0, 0, true, approximate});
      continue;
    }

    // Birth in 2000 and death in 2010 give 1 January 2000 to 31 December 2010, so 10.
    int maximum_age = detail::whole_years(*birth_first, *death_last);
    // Tests the oldest possible age, so a parent whose loss might fall at 17 or 18 is left out.
    if (maximum_age >= ADULTHOOD_AGE) continue;

    std::optional<int> age;
    std::optional<Day> death_first = detail::first_day(*death);
    std::optional<Day> birth_last = detail::last_day(*birth);
    if (death_first && birth_last) {
      int youngest = detail::whole_years(*birth_last, *death_first);
      // For the same 2000 and 2010, the youngest age is 9. With both dates in 2000 it would be -1,
      // so `age` stays empty while the maximum is 0.
      if (youngest >= 0) age = youngest;
    }
    entries.push_back(Orphanhood{parent, age, maximum_age, false, approximate});
  }

  std::stable_sort(entries.begin(), entries.end(),
                   [](const Orphanhood& left, const Orphanhood& right) {
                     // The 0 or 1 in front puts posthumous entries first, since tuples compare
                     // from left to right.
                     auto key = [](const Orphanhood& entry) {
                       return std::tuple(entry.posthumous ? 0 : 1, entry.maximum_age,
                                         entry.age.value_or(0));
                     };
                     return key(left) < key(right);
                   });
  return entries;
}

}  // namespace corvanthel::domain::orphanhood
