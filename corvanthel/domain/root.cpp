#include "corvanthel/domain/root.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace corvanthel::domain::root {

namespace {

using graph::FamilyGraph;
using graph::NO_PERSON;
using graph::PersonNumber;
using models::Person;

// (ancestor count, birth year or -1, -position): the greater key wins.
using Key = std::tuple<int, int, std::int64_t>;

int birth_year_of(const Person& person) {
  const auto& date = person.birth.date();
  return date ? date->year() : -1;
}

struct Best {
  std::optional<std::size_t> position;
  Key key{};

  void offer(std::size_t position_in_list, int count, const Person& person) {
    Key candidate{count, birth_year_of(person), -static_cast<std::int64_t>(position_in_list)};
    if (!position || candidate > key) {
      position = position_in_list;
      key = candidate;
    }
  }
  int count() const { return std::get<0>(key); }
};

int ancestor_count(const FamilyGraph& graph, PersonNumber number) {
  return static_cast<int>(graph.ancestor_numbers(number, true).size()) - 1;
}

std::optional<std::pair<Person, int>> answer(std::span<const Person> persons, const Best& best) {
  if (!best.position) return std::nullopt;
  return std::pair<Person, int>(persons[*best.position], best.count());
}

// An upper bound of every person's ancestor count on acyclic links: the sum
// over the parent links of one plus the parent's bound, capped by the number
// of other persons. Exact where the ancestries of the parents do not overlap.
// Empty when the links hold a cycle.
std::vector<std::int64_t> ancestor_bounds(const FamilyGraph& graph) {
  std::size_t count = graph.person_count();
  std::vector<std::uint32_t> remaining(count);
  std::vector<PersonNumber> order;
  order.reserve(count);
  for (PersonNumber number = 0; number < count; ++number) {
    remaining[number] = static_cast<std::uint32_t>(graph.parent_links().list(number).size());
    if (remaining[number] == 0) order.push_back(number);
  }
  for (std::size_t front = 0; front < order.size(); ++front) {
    auto links = graph.child_links().list(order[front]);
    for (auto it = links.begin(); it != links.end(); ++it) {
      if (--remaining[it.other()] == 0) order.push_back(it.other());
    }
  }
  if (order.size() != count) return {};
  const auto cap = static_cast<std::int64_t>(count);
  std::vector<std::int64_t> bounds(count, 0);
  for (PersonNumber number : order) {
    std::int64_t bound = 0;
    auto links = graph.parent_links().list(number);
    for (auto it = links.begin(); it != links.end(); ++it) bound = std::min(cap, bound + 1 + bounds[it.other()]);
    bounds[number] = bound;
  }
  return bounds;
}

}  // namespace

std::optional<std::pair<models::Person, int>> suggest_root(std::span<const models::Person> persons,
                                                           const graph::FamilyGraph& graph) {
  std::vector<std::int64_t> bounds = ancestor_bounds(graph);
  if (bounds.empty() && graph.person_count() > 0) return detail::suggest_root_by_walks(persons, graph);

  std::vector<PersonNumber> numbers(persons.size());
  std::vector<bool> listed(graph.person_count(), false);
  for (std::size_t p = 0; p < persons.size(); ++p) {
    numbers[p] = graph.number_of(persons[p].identifier);
    if (numbers[p] != NO_PERSON) listed[numbers[p]] = true;
  }
  // On acyclic links a child has every ancestor of their parent and the parent
  // too, so a person with a listed child never wins, and a person without a
  // parent has no ancestor.
  std::vector<std::size_t> candidates;
  for (std::size_t p = 0; p < persons.size(); ++p) {
    PersonNumber number = numbers[p];
    if (number == NO_PERSON || graph.parent_links().list(number).empty()) continue;
    bool has_listed_child = false;
    auto children = graph.child_links().list(number);
    for (auto it = children.begin(); it != children.end() && !has_listed_child; ++it) {
      has_listed_child = listed[it.other()];
    }
    if (!has_listed_child) candidates.push_back(p);
  }
  // Walk the most promising first; once the bound falls below the best count
  // found, nobody further can reach it.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t left, std::size_t right) { return bounds[numbers[left]] > bounds[numbers[right]]; });
  Best best;
  for (std::size_t p : candidates) {
    if (best.position && bounds[numbers[p]] < best.count()) break;
    best.offer(p, ancestor_count(graph, numbers[p]), persons[p]);
  }
  return answer(persons, best);
}

namespace detail {

std::optional<std::pair<models::Person, int>> suggest_root_by_walks(std::span<const models::Person> persons,
                                                                    const graph::FamilyGraph& graph) {
  Best best;
  for (std::size_t p = 0; p < persons.size(); ++p) {
    PersonNumber number = graph.number_of(persons[p].identifier);
    if (number == NO_PERSON) continue;
    int count = ancestor_count(graph, number);
    if (count == 0) continue;
    best.offer(p, count, persons[p]);
  }
  return answer(persons, best);
}

}  // namespace detail

}  // namespace corvanthel::domain::root
