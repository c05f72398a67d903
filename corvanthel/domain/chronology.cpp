#include "corvanthel/domain/chronology.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>
#include <vector>

#include "corvanthel/support/numbers.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/parallel_sort.hpp"

namespace corvanthel::domain::chronology {

namespace {

using graph::FamilyGraph;
using graph::NO_PERSON;
using graph::PersonNumber;
using models::Person;

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// Persons handled by one thread at least, in the steps run in parallel.
constexpr std::size_t MINIMUM_PER_PART = 8192;

// A relative under its local number, with the years from it to the person
// (GENERATION_SPAN for a parent, minus it for a child, 0 for a partner).
struct Relative {
  std::uint32_t person;
  int offset;
};

// The persons of one computation under local numbers (their place in the
// index), with the graph's relatives of each translated into local numbers,
// parents (adoptive ones included), then children, then partners, each in
// the graph's order. Relatives that are not among the persons are dropped:
// they never give and never get a year.
struct Family {
  std::vector<const Person*> persons;       // the index, in the order given
  std::vector<PersonNumber> numbers;        // graph numbers (or NO_PERSON)
  std::vector<std::uint32_t> local_of;      // graph number to local number
  std::vector<std::uint32_t> rank;          // place in ascending identifier order
  std::vector<std::uint32_t> ascending;     // local numbers in ascending identifier order
  std::vector<std::uint32_t> start;         // relatives of p: relatives[start[p], start[p + 1])
  std::vector<Relative> relatives;
  const FamilyGraph* graph = nullptr;

  std::size_t size() const { return persons.size(); }
  const Relative* begin(std::uint32_t person) const { return relatives.data() + start[person]; }
  const Relative* end(std::uint32_t person) const { return relatives.data() + start[person + 1]; }
};

// Calls work(begin, end) on consecutive slices of [0, count), on several
// threads when there are enough persons.
template <class Work>
void in_slices(std::size_t count, Work&& work) {
  support::run_in_parts(count, support::part_count(count, MINIMUM_PER_PART),
                        [&](std::size_t, std::size_t begin, std::size_t end) { work(begin, end); });
}

// The first eight bytes of a text as a big-endian number: comparing two such
// numbers gives the order of the texts' first eight bytes.
std::uint64_t prefix_of(std::string_view name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return prefix;
}

// The persons in the order given, a later person with an identifier already
// seen replacing the earlier one and keeping its place.
void gather(std::span<const Person> persons, const FamilyGraph& graph, Family& family) {
  std::vector<PersonNumber> given_numbers(persons.size());
  in_slices(persons.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) given_numbers[i] = graph.number_of(persons[i].identifier);
  });
  // Two persons share an identifier exactly when they share a graph number;
  // identifiers the graph does not know are told apart by a table of their own.
  family.local_of.assign(graph.person_count(), NONE);
  graph::IdentifierTable unknown;
  std::vector<std::uint32_t> local_of_unknown;
  family.persons.reserve(persons.size());
  family.numbers.reserve(persons.size());
  for (std::size_t i = 0; i < persons.size(); ++i) {
    const PersonNumber number = given_numbers[i];
    std::uint32_t* local = nullptr;
    if (number != NO_PERSON) {
      local = &family.local_of[number];
    } else {
      const PersonNumber position = unknown.intern(persons[i].identifier);
      if (position == local_of_unknown.size()) local_of_unknown.push_back(NONE);
      local = &local_of_unknown[position];
    }
    if (*local == NONE) {
      *local = static_cast<std::uint32_t>(family.persons.size());
      family.persons.push_back(&persons[i]);
      family.numbers.push_back(number);
    } else {
      family.persons[*local] = &persons[i];
    }
  }
}

// The rank of each person in ascending identifier order (code points, the
// byte order of UTF-8); the leading eight bytes compare as one integer.
void rank_persons(Family& family) {
  const std::size_t count = family.size();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(count);
  in_slices(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t local = begin; local < end; ++local) {
      keyed[local] = {prefix_of(family.persons[local]->identifier), static_cast<std::uint32_t>(local)};
    }
  });
  support::sort_in_parts(keyed, [&](const auto& left, const auto& right) {
    if (left.first != right.first) return left.first < right.first;
    return family.persons[left.second]->identifier < family.persons[right.second]->identifier;
  });
  family.rank.resize(count);
  family.ascending.resize(count);
  in_slices(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      family.ascending[r] = keyed[r].second;
      family.rank[keyed[r].second] = static_cast<std::uint32_t>(r);
    }
  });
}

// The relatives of every person, each slice of persons listing its own, then
// put together in order.
void list_relatives(Family& family) {
  const std::size_t count = family.size();
  const std::size_t parts = support::part_count(count, MINIMUM_PER_PART);
  std::vector<std::vector<Relative>> listed(parts);
  family.start.assign(count + 1, 0);
  support::run_in_parts(count, parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::vector<PersonNumber> buffer;
    std::vector<Relative>& out = listed[part];
    const auto add = [&](int offset) {
      for (PersonNumber other : buffer) {
        if (family.local_of[other] != NONE) out.push_back(Relative{family.local_of[other], offset});
      }
    };
    for (std::size_t person = begin; person < end; ++person) {
      const std::size_t before = out.size();
      const PersonNumber number = family.numbers[person];
      if (number != NO_PERSON) {
        family.graph->parent_numbers(number, true, buffer);
        add(GENERATION_SPAN);
        family.graph->child_numbers(number, buffer);
        add(-GENERATION_SPAN);
        family.graph->partner_numbers(number, buffer);
        add(0);
      }
      family.start[person + 1] = static_cast<std::uint32_t>(out.size() - before);
    }
  });
  for (std::size_t person = 0; person < count; ++person) family.start[person + 1] += family.start[person];
  family.relatives.resize(family.start[count]);
  support::run_in_parts(count, parts, [&](std::size_t part, std::size_t begin, std::size_t) {
    std::copy(listed[part].begin(), listed[part].end(), family.relatives.begin() + family.start[begin]);
  });
}

Family index(std::span<const Person> persons, const FamilyGraph& graph) {
  Family family;
  family.graph = &graph;
  gather(persons, graph, family);
  rank_persons(family);
  list_relatives(family);
  return family;
}

// The years under construction, remembering the order of first setting.
class Years {
 public:
  explicit Years(std::size_t count) : values_(count), present_(count, 0) {}
  bool has(std::uint32_t person) const { return present_[person] != 0; }
  int get(std::uint32_t person) const { return values_[person]; }
  void set(std::uint32_t person, int year) {
    if (!present_[person]) {
      present_[person] = 1;
      order_.push_back(person);
    }
    values_[person] = year;
  }
  bool empty() const { return order_.empty(); }
  const std::vector<std::uint32_t>& order() const { return order_; }

 private:
  std::vector<int> values_;
  std::vector<unsigned char> present_;
  std::vector<std::uint32_t> order_;
};

// The estimate kept no later than the death year and the current year.
int bounded(const Person& person, long long year, int current_year) {
  long long limit = current_year;
  if (person.death.date()) limit = std::min<long long>(limit, person.death.date()->year());
  return static_cast<int>(std::min(year, limit));
}

void own_candidates(const Family& family, std::uint32_t person, std::vector<long long>& out) {
  const Person& record = *family.persons[person];
  if (record.death.date()) out.push_back(static_cast<long long>(record.death.date()->year()) - TYPICAL_LIFESPAN);
  PersonNumber number = family.numbers[person];
  if (number == NO_PERSON) return;
  for (const models::Union& u : family.graph->unions().list(number)) {
    if (u.start().date()) out.push_back(static_cast<long long>(u.start().date()->year()) - TYPICAL_UNION_AGE);
  }
}

void relative_candidates(const Family& family, std::uint32_t person, const Years& years,
                         std::vector<long long>& out) {
  for (const Relative* r = family.begin(person); r != family.end(person); ++r) {
    if (years.has(r->person)) out.push_back(static_cast<long long>(years.get(r->person)) + r->offset);
  }
}

// The year moved after the latest dated parent and before the earliest dated
// child, by MINIMUM_PARENT_AGE, unless the two bounds do not fit together.
int within_family(const Family& family, std::uint32_t person, int year, const Years& years) {
  std::optional<long long> lower;
  std::optional<long long> upper;
  for (const Relative* r = family.begin(person); r != family.end(person); ++r) {
    if (r->offset == 0 || !years.has(r->person)) continue;
    long long other = years.get(r->person);
    if (r->offset > 0) {
      lower = std::max(lower.value_or(other), other);
    } else {
      upper = std::min(upper.value_or(other), other);
    }
  }
  if (lower) *lower += MINIMUM_PARENT_AGE;
  if (upper) *upper -= MINIMUM_PARENT_AGE;
  if (lower && upper && *lower > *upper) return year;
  if (lower && year < *lower) return static_cast<int>(*lower);
  if (upper && year > *upper) return static_cast<int>(*upper);
  return year;
}

// The estimates of the given persons from the years as they stand, each
// slice of persons finding its own, then put together in the given order.
// Reads `years` only, so the finds of one call never see one another.
template <class Candidates>
std::vector<std::pair<std::uint32_t, int>> estimates(const Family& family, const std::vector<std::uint32_t>& persons,
                                                     int today, Candidates candidates_of) {
  const std::size_t parts = support::part_count(persons.size(), MINIMUM_PER_PART);
  std::vector<std::vector<std::pair<std::uint32_t, int>>> found(parts);
  support::run_in_parts(persons.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::vector<long long> candidates;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t person = persons[i];
      candidates.clear();
      candidates_of(person, candidates);
      if (auto estimate = detail::mean(candidates)) {
        found[part].emplace_back(person, bounded(*family.persons[person], *estimate, today));
      }
    }
  });
  if (parts == 1) return std::move(found[0]);
  std::vector<std::pair<std::uint32_t, int>> all;
  std::size_t total = 0;
  for (const auto& part : found) total += part.size();
  all.reserve(total);
  for (const auto& part : found) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

int local_year_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

PersonDates dates_of(const models::Person& person) {
  PersonDates dates;
  if (const auto& birth = person.birth.date()) dates.birth = birth->year();
  if (const auto& death = person.death.date()) dates.death = death->year();
  return dates;
}

namespace detail {

std::optional<int> mean(std::span<const long long> candidates) {
  if (candidates.empty()) return std::nullopt;
  long long sum = 0;
  for (long long candidate : candidates) sum += candidate;
  return static_cast<int>(support::round_half_even(sum, static_cast<std::int64_t>(candidates.size())));
}

}  // namespace detail

BirthYears compute_birth_years(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                               const layering::Generations& generations, std::optional<int> current_year) {
  return estimate_birth_years(persons, graph, generations, current_year ? *current_year : local_year_today()).years;
}

std::optional<long long> rows_offset(std::span<const long long> sorted_offsets) {
  if (sorted_offsets.empty()) return std::nullopt;
  const std::size_t middle = sorted_offsets.size() / 2;
  if (sorted_offsets.size() % 2 == 1) return sorted_offsets[middle];
  return support::round_half_even(sorted_offsets[middle - 1] + sorted_offsets[middle], 2);
}

std::optional<BirthYear> added_year_before_rows(const models::Person& person, std::optional<int> parent_year,
                                                int current_year) {
  if (const auto& date = person.birth.date()) return BirthYear{static_cast<int>(date->year()), false};
  std::vector<long long> candidates;
  if (person.death.date()) candidates.push_back(static_cast<long long>(person.death.date()->year()) - TYPICAL_LIFESPAN);
  if (parent_year) candidates.push_back(static_cast<long long>(*parent_year) + GENERATION_SPAN);
  const std::optional<int> estimate = detail::mean(candidates);
  if (!estimate) return std::nullopt;
  return BirthYear{bounded(person, *estimate, current_year), true};
}

std::optional<BirthYear> added_unadjusted_year(const models::Person& person, std::optional<BirthYear> before_rows,
                                               std::optional<long long> offset, int row, int current_year) {
  if (before_rows) return before_rows;
  if (!offset) return std::nullopt;
  return BirthYear{bounded(person, *offset + static_cast<long long>(GENERATION_SPAN) * row, current_year), true};
}

int adjusted_year(const models::Person& person, int year, std::span<const RelativeYear> relatives, int current_year) {
  std::optional<long long> lower;
  std::optional<long long> upper;
  for (const RelativeYear& relative : relatives) {
    if (relative.offset == 0) continue;
    const long long other = relative.year;
    if (relative.offset > 0) {
      lower = std::max(lower.value_or(other), other);
    } else {
      upper = std::min(upper.value_or(other), other);
    }
  }
  if (lower) *lower += MINIMUM_PARENT_AGE;
  if (upper) *upper -= MINIMUM_PARENT_AGE;
  long long moved = year;
  if (lower && upper && *lower > *upper) {
    moved = year;
  } else if (lower && year < *lower) {
    moved = *lower;
  } else if (upper && year > *upper) {
    moved = *upper;
  }
  return bounded(person, moved, current_year);
}

Estimation estimate_birth_years(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                                const layering::Generations& generations, int today) {
  const Family family = index(persons, graph);
  const std::size_t count = family.size();

  // Recorded years.
  Years years(count);
  std::vector<unsigned char> known(count, 0);
  for (std::uint32_t person = 0; person < count; ++person) {
    const auto& date = family.persons[person]->birth.date();
    if (date) {
      years.set(person, date->year());
      known[person] = 1;
    }
  }

  // Stage 1: own data and relatives with a recorded year (every person
  // independent of the others' estimates).
  {
    std::vector<std::uint32_t> unknown;
    unknown.reserve(count);
    for (std::uint32_t person = 0; person < count; ++person) {
      if (!known[person]) unknown.push_back(person);
    }
    const auto found = estimates(family, unknown, today, [&](std::uint32_t person, std::vector<long long>& out) {
      own_candidates(family, person, out);
      relative_candidates(family, person, years, out);
    });
    for (const auto& [person, year] : found) years.set(person, year);
  }
  if (years.empty()) return {};
  Estimation estimation;

  // Stage 2: rounds spreading outwards, each round's finds made from the
  // years before the round. A person still pending after a round had no
  // relative with a year; only the round's finds are new, so the next round
  // need only look at their pending relatives.
  auto by_identifier = [&](std::uint32_t left, std::uint32_t right) {
    return family.rank[left] < family.rank[right];
  };
  std::vector<std::uint32_t> frontier;
  for (std::uint32_t person : family.ascending) {
    if (!years.has(person)) frontier.push_back(person);
  }
  std::vector<unsigned char> queued(count, 0);
  while (!frontier.empty()) {
    const auto found = estimates(family, frontier, today, [&](std::uint32_t person, std::vector<long long>& out) {
      relative_candidates(family, person, years, out);
    });
    if (found.empty()) break;
    for (const auto& [person, year] : found) years.set(person, year);
    frontier.clear();
    for (const auto& [person, year] : found) {
      for (const Relative* r = family.begin(person); r != family.end(person); ++r) {
        if (!years.has(r->person) && !queued[r->person]) {
          queued[r->person] = 1;
          frontier.push_back(r->person);
        }
      }
    }
    for (std::uint32_t person : frontier) queued[person] = 0;
    std::sort(frontier.begin(), frontier.end(), by_identifier);
  }

  // Stage 3: generation rows, for families without any date.
  std::vector<int> rows(count, 0);
  std::vector<unsigned char> has_row(count, 0);
  in_slices(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t person = begin; person < end; ++person) {
      if (const int* row = generations.get(family.persons[person]->identifier)) {
        rows[person] = *row;
        has_row[person] = 1;
      }
    }
  });
  std::vector<unsigned char> by_rows(count, 0);
  std::vector<long long> offsets;
  offsets.reserve(years.order().size());
  for (std::uint32_t person : years.order()) {
    if (has_row[person]) {
      offsets.push_back(static_cast<long long>(years.get(person)) - static_cast<long long>(GENERATION_SPAN) * rows[person]);
    }
  }
  support::sort_in_parts(offsets, std::less<long long>());
  if (const std::optional<long long> offset = rows_offset(offsets)) {
    for (std::uint32_t person : family.ascending) {
      if (!years.has(person) && has_row[person]) {
        years.set(person, bounded(*family.persons[person],
                                  *offset + static_cast<long long>(GENERATION_SPAN) * rows[person], today));
        estimation.placed_by_rows += 1;
        by_rows[person] = 1;
      }
    }
  }
  estimation.offsets = std::move(offsets);

  estimation.unadjusted.reserve(years.order().size());
  estimation.by_rows.reserve(years.order().size());
  for (std::uint32_t person : years.order()) {
    estimation.unadjusted.push_back(years.get(person));
    estimation.by_rows.push_back(by_rows[person]);
  }

  // Family adjustment, once per estimate, in identifier order, each seeing
  // the adjustments made before it.
  for (std::uint32_t person : family.ascending) {
    if (known[person] || !years.has(person)) continue;
    int moved = within_family(family, person, years.get(person), years);
    years.set(person, bounded(*family.persons[person], moved, today));
  }

  BirthYears& result = estimation.years;
  result.reserve(years.order().size());
  for (std::uint32_t person : years.order()) {
    result.assign(family.persons[person]->identifier, BirthYear{years.get(person), !known[person]});
  }
  return estimation;
}

}  // namespace corvanthel::domain::chronology
