// Birth years for the chronological views and the family map: the year of the
// recorded birth date where there is one, otherwise a year estimated from what
// surrounds the person, in this order of preference: the person's own death
// and union starts with their dated relatives; then estimated relatives,
// spreading outwards in rounds; last, for a family without any date, the
// person's generation row. Each estimate is then kept after the parents and
// before the children where both bounds fit, and never after the death year
// nor after the current year.
//
// Pure computation (the clock is read only for the default current year);
// safe from several threads over the same shared persons, graph and rows.
// On a large tree the steps whose persons are independent (the index of the
// persons and their relatives, the first stage, each round of the second,
// the look-up of the rows) run in slices on a few threads, each slice
// writing its own output, put together in order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/layering.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::chronology {

// Years from a parent's birth to a child's birth; also between two rows.
inline constexpr int GENERATION_SPAN = 28;
// A death year suggests a birth this many years earlier.
inline constexpr int TYPICAL_LIFESPAN = 60;
// The start year of a union suggests a birth this many years earlier.
inline constexpr int TYPICAL_UNION_AGE = 25;
// An estimate is moved to lie at least this many years after each dated
// parent and before each dated child, when both bounds fit.
inline constexpr int MINIMUM_PARENT_AGE = 15;

struct BirthYear {
  int year;        // a calendar year; an estimate may fall at or below 0
  bool estimated;  // false: the year of the recorded birth date

  friend bool operator==(const BirthYear&, const BirthYear&) = default;
};

using BirthYears = graph::IdentifierMap<BirthYear>;

// One entry per person that got a year, in the order the years were first set
// (recorded years in the order of the persons, then stage 1 in the same order,
// then each round's finds and the placements by rows in identifier order).
// Empty when no person has a birth date, a death date or a dated union start.
// Without `current_year`, the year of the machine's local date.
BirthYears compute_birth_years(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                               const layering::Generations& generations,
                               std::optional<int> current_year = std::nullopt);

// The birth years with what bringing them up to date after a write needs:
// the offsets of the generation rows (each year set before the rows are
// used, less GENERATION_SPAN times its row, sorted) and how many persons
// got their year from the rows.
struct Estimation {
  BirthYears years;
  std::vector<long long> offsets;
  std::size_t placed_by_rows = 0;
  // By entry of `years`: the year before the family adjustment, and whether
  // it came from the rows.
  std::vector<int> unadjusted;
  std::vector<unsigned char> by_rows;
};
Estimation estimate_birth_years(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                                const layering::Generations& generations, int current_year);

// The offset of the rows: the median of the sorted offsets, two middle ones
// averaged half to even; none without offsets.
std::optional<long long> rows_offset(std::span<const long long> sorted_offsets);

// A person added to a tree either as a leaf (one parent by filiation; no
// child, no partner, no union) or without any link the estimates follow.
// Nobody's estimate but the parent's reads its year: when the parent's year
// is recorded, or when the parent's adjustment gives what it gave before,
// the others keep theirs as long as the offset of the rows stays.
// Its year before the rows are used: recorded, or from its death year and
// its parent's year then (`parent_year`, none without a parent or when the
// parent had none; an estimated parent is only read by a person without a
// birth or death date, whose year comes from the parent alone); none when
// it has neither.
std::optional<BirthYear> added_year_before_rows(const models::Person& person, std::optional<int> parent_year,
                                                int current_year);
// Its year before the family adjustment: that one, or else the one the
// offset of the rows (none: no year) and its row give.
std::optional<BirthYear> added_unadjusted_year(const models::Person& person, std::optional<BirthYear> before_rows,
                                               std::optional<long long> offset, int row, int current_year);

// A relative's year as a person's family adjustment reads it, and the years
// from it to the person (GENERATION_SPAN for a parent, minus it for a child,
// 0 for a partner).
struct RelativeYear {
  int offset;
  int year;
};
// The family adjustment of an estimate `year` of a person, from the years
// of its relatives (those that have one) when its turn comes, bounded by its
// death year and the current year.
int adjusted_year(const models::Person& person, int year, std::span<const RelativeYear> relatives, int current_year);

// What the estimates read of a person besides its identifier: the years of
// its recorded birth and death dates. Two states of a tree whose persons,
// links, unions and rows are the same but for persons of equal dates give
// the same birth years.
struct PersonDates {
  std::optional<int> birth;
  std::optional<int> death;

  friend bool operator==(const PersonDates&, const PersonDates&) = default;
};
PersonDates dates_of(const models::Person& person);

// The year of the machine's local date, the default upper bound.
int local_year_today();

namespace detail {

// The sum divided by the count, rounded half to even; none for no candidate.
std::optional<int> mean(std::span<const long long> candidates);

}  // namespace detail

}  // namespace corvanthel::domain::chronology
