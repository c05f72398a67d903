// The birth years by the plain method, one step after the other on one
// thread, each person's relatives read from the graph where they are needed:
// the measure of what compute_birth_years must give.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bench/plain_methods.hpp"
#include "corvanthel/support/numbers.hpp"

namespace corvanthel::domain::chronology::detail {

namespace {

using graph::FamilyGraph;
using graph::NO_PERSON;
using graph::PersonNumber;
using models::Person;

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// The persons of one computation under local numbers (their place in the
// index), with the graph's relatives of each translated into local numbers.
// Relatives that are not among the persons are dropped: they never give and
// never get a year.
struct Family {
  std::vector<const Person*> persons;       // the index, in the order given
  std::vector<PersonNumber> numbers;        // graph numbers (or NO_PERSON)
  std::vector<std::uint32_t> local_of;      // graph number to local number
  std::vector<std::uint32_t> rank;          // place in ascending identifier order
  const FamilyGraph* graph = nullptr;

  template <class Visit>
  void for_each_relative(std::uint32_t person, Visit visit, std::vector<PersonNumber>& buffer) const {
    PersonNumber number = numbers[person];
    if (number == NO_PERSON) return;
    graph->parent_numbers(number, true, buffer);
    for (PersonNumber other : buffer) {
      if (local_of[other] != NONE) visit(local_of[other], GENERATION_SPAN);
    }
    graph->child_numbers(number, buffer);
    for (PersonNumber other : buffer) {
      if (local_of[other] != NONE) visit(local_of[other], -GENERATION_SPAN);
    }
    graph->partner_numbers(number, buffer);
    for (PersonNumber other : buffer) {
      if (local_of[other] != NONE) visit(local_of[other], 0);
    }
  }
};

Family index(std::span<const Person> persons, const FamilyGraph& graph) {
  Family family;
  family.graph = &graph;
  graph::IdentifierTable seen;
  seen.reserve(persons.size(), persons.size() * 32);
  family.persons.reserve(persons.size());
  for (const Person& person : persons) {
    // A later person with an identifier already seen replaces the earlier one
    // and keeps its place.
    PersonNumber position = seen.intern(person.identifier);
    if (position == family.persons.size()) {
      family.persons.push_back(&person);
    } else {
      family.persons[position] = &person;
    }
  }
  family.numbers.resize(family.persons.size());
  family.local_of.assign(graph.person_count(), NONE);
  for (std::uint32_t local = 0; local < family.persons.size(); ++local) {
    family.numbers[local] = graph.number_of(family.persons[local]->identifier);
    if (family.numbers[local] != NO_PERSON) family.local_of[family.numbers[local]] = local;
  }
  // The rank of each person in ascending identifier order (code points, the
  // byte order of UTF-8); the leading eight bytes compare as one integer.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(family.persons.size());
  for (std::uint32_t local = 0; local < family.persons.size(); ++local) {
    const std::string& name = family.persons[local]->identifier;
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    keyed[local] = {prefix, local};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const auto& left, const auto& right) {
    if (left.first != right.first) return left.first < right.first;
    return family.persons[left.second]->identifier < family.persons[right.second]->identifier;
  });
  family.rank.resize(family.persons.size());
  for (std::uint32_t r = 0; r < keyed.size(); ++r) family.rank[keyed[r].second] = r;
  return family;
}

// The years under construction, remembering the order of first setting.
class Years {
 public:
  explicit Years(std::size_t count) : values_(count), present_(count, false) {}
  bool has(std::uint32_t person) const { return present_[person]; }
  int get(std::uint32_t person) const { return values_[person]; }
  void set(std::uint32_t person, int year) {
    if (!present_[person]) {
      present_[person] = true;
      order_.push_back(person);
    }
    values_[person] = year;
  }
  bool empty() const { return order_.empty(); }
  const std::vector<std::uint32_t>& order() const { return order_; }

 private:
  std::vector<int> values_;
  std::vector<bool> present_;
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
                         std::vector<long long>& out, std::vector<PersonNumber>& buffer) {
  family.for_each_relative(
      person,
      [&](std::uint32_t relative, int offset) {
        if (years.has(relative)) out.push_back(static_cast<long long>(years.get(relative)) + offset);
      },
      buffer);
}

// The year moved after the latest dated parent and before the earliest dated
// child, by MINIMUM_PARENT_AGE, unless the two bounds do not fit together.
int within_family(const Family& family, std::uint32_t person, int year, const Years& years,
                  std::vector<PersonNumber>& buffer) {
  std::optional<long long> lower;
  std::optional<long long> upper;
  family.for_each_relative(
      person,
      [&](std::uint32_t relative, int offset) {
        if (offset == 0 || !years.has(relative)) return;
        long long other = years.get(relative);
        if (offset > 0) {
          lower = std::max(lower.value_or(other), other);
        } else {
          upper = std::min(upper.value_or(other), other);
        }
      },
      buffer);
  if (lower) *lower += MINIMUM_PARENT_AGE;
  if (upper) *upper -= MINIMUM_PARENT_AGE;
  if (lower && upper && *lower > *upper) return year;
  if (lower && year < *lower) return static_cast<int>(*lower);
  if (upper && year > *upper) return static_cast<int>(*upper);
  return year;
}

}  // namespace

BirthYears compute_birth_years_plainly(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                                       const layering::Generations& generations, int today) {
  Family family = index(persons, graph);
  const std::size_t count = family.persons.size();
  std::vector<PersonNumber> buffer;
  std::vector<long long> candidates;

  // Recorded years.
  Years years(count);
  std::vector<bool> known(count, false);
  for (std::uint32_t person = 0; person < count; ++person) {
    const auto& date = family.persons[person]->birth.date();
    if (date) {
      years.set(person, date->year());
      known[person] = true;
    }
  }
  const Years recorded = years;

  // Stage 1: own data and relatives with a recorded year.
  for (std::uint32_t person = 0; person < count; ++person) {
    if (known[person]) continue;
    candidates.clear();
    own_candidates(family, person, candidates);
    relative_candidates(family, person, recorded, candidates, buffer);
    if (auto estimate = detail::mean(candidates)) {
      years.set(person, bounded(*family.persons[person], *estimate, today));
    }
  }
  if (years.empty()) return {};

  // Stage 2: rounds spreading outwards. A person still pending after a round
  // had no relative with a year; only the round's finds are new, so the next
  // round need only look at their pending relatives.
  auto by_identifier = [&](std::uint32_t left, std::uint32_t right) {
    return family.rank[left] < family.rank[right];
  };
  std::vector<std::uint32_t> frontier;
  for (std::uint32_t person = 0; person < count; ++person) {
    if (!years.has(person)) frontier.push_back(person);
  }
  std::sort(frontier.begin(), frontier.end(), by_identifier);
  std::vector<bool> queued(count, false);
  std::vector<std::pair<std::uint32_t, int>> found;
  while (!frontier.empty()) {
    found.clear();
    for (std::uint32_t person : frontier) {
      candidates.clear();
      relative_candidates(family, person, years, candidates, buffer);
      if (auto estimate = detail::mean(candidates)) {
        found.emplace_back(person, bounded(*family.persons[person], *estimate, today));
      }
    }
    if (found.empty()) break;
    for (const auto& [person, year] : found) years.set(person, year);
    frontier.clear();
    for (const auto& [person, year] : found) {
      family.for_each_relative(
          person,
          [&](std::uint32_t relative, int) {
            if (!years.has(relative) && !queued[relative]) {
              queued[relative] = true;
              frontier.push_back(relative);
            }
          },
          buffer);
    }
    for (std::uint32_t person : frontier) queued[person] = false;
    std::sort(frontier.begin(), frontier.end(), by_identifier);
  }

  // Stage 3: generation rows, for families without any date.
  std::vector<long long> offsets;
  for (std::uint32_t person : years.order()) {
    if (const int* row = generations.get(family.persons[person]->identifier)) {
      offsets.push_back(static_cast<long long>(years.get(person)) - static_cast<long long>(GENERATION_SPAN) * *row);
    }
  }
  if (!offsets.empty()) {
    std::sort(offsets.begin(), offsets.end());
    std::size_t middle = offsets.size() / 2;
    long long offset = offsets.size() % 2 == 1
                           ? offsets[middle]
                           : support::round_half_even(offsets[middle - 1] + offsets[middle], 2);
    std::vector<std::uint32_t> pending;
    for (std::uint32_t person = 0; person < count; ++person) {
      if (!years.has(person)) pending.push_back(person);
    }
    std::sort(pending.begin(), pending.end(), by_identifier);
    for (std::uint32_t person : pending) {
      if (const int* row = generations.get(family.persons[person]->identifier)) {
        years.set(person,
                  bounded(*family.persons[person], offset + static_cast<long long>(GENERATION_SPAN) * *row, today));
      }
    }
  }

  // Family adjustment, once per estimate, in identifier order, each seeing
  // the adjustments made before it.
  std::vector<std::uint32_t> estimated;
  for (std::uint32_t person : years.order()) {
    if (!known[person]) estimated.push_back(person);
  }
  std::sort(estimated.begin(), estimated.end(), by_identifier);
  for (std::uint32_t person : estimated) {
    int moved = within_family(family, person, years.get(person), years, buffer);
    years.set(person, bounded(*family.persons[person], moved, today));
  }

  BirthYears result;
  result.reserve(years.order().size());
  for (std::uint32_t person : years.order()) {
    result.assign(family.persons[person]->identifier, BirthYear{years.get(person), !known[person]});
  }
  return result;
}

}  // namespace corvanthel::domain::chronology::detail
