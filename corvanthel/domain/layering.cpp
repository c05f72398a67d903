#include "corvanthel/domain/layering.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace corvanthel::domain::layering {

namespace {

using graph::FamilyGraph;
using graph::NO_PERSON;
using graph::PersonNumber;

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// Adjacency lists in local numbers (positions in the ascending list of the
// given identifiers), each list in the order of the graph's queries.
struct Adjacency {
  std::vector<std::uint32_t> start{0};
  std::vector<std::uint32_t> items;
  std::size_t size_of(std::uint32_t person) const { return start[person + 1] - start[person]; }
  const std::uint32_t* begin(std::uint32_t person) const { return items.data() + start[person]; }
  const std::uint32_t* end(std::uint32_t person) const { return items.data() + start[person + 1]; }
};

// The given persons and the links between them, built once per call.
struct Persons {
  std::vector<std::string_view> names;  // ascending
  std::vector<int> connections;         // counted in the whole graph
  Adjacency parents;                    // given parents, parents_of order
  Adjacency children;                   // given children, children_of order
  Adjacency partners;                   // given other partners, unions_of order

  std::size_t size() const { return names.size(); }
};

Persons index_persons(const FamilyGraph& graph, std::vector<std::string_view> names) {
  Persons persons;
  std::sort(names.begin(), names.end());
  persons.names = std::move(names);
  std::size_t count = persons.names.size();
  std::vector<PersonNumber> numbers(count);
  std::vector<std::uint32_t> local_of(graph.person_count(), NONE);
  for (std::uint32_t local = 0; local < count; ++local) {
    numbers[local] = graph.number_of(persons.names[local]);
    if (numbers[local] != NO_PERSON) local_of[numbers[local]] = local;
  }
  persons.connections.assign(count, 0);
  std::vector<PersonNumber> buffer;
  auto add = [&](Adjacency& adjacency, std::uint32_t local) {
    for (PersonNumber other : buffer) {
      if (local_of[other] != NONE) adjacency.items.push_back(local_of[other]);
    }
    persons.connections[local] += static_cast<int>(buffer.size());
    adjacency.start.push_back(static_cast<std::uint32_t>(adjacency.items.size()));
  };
  for (Adjacency* adjacency : {&persons.parents, &persons.children, &persons.partners}) {
    adjacency->start.reserve(count + 1);
  }
  for (std::uint32_t local = 0; local < count; ++local) {
    PersonNumber number = numbers[local];
    if (number == NO_PERSON) {
      buffer.clear();
    } else {
      graph.parent_numbers(number, true, buffer);
    }
    add(persons.parents, local);
    if (number != NO_PERSON) graph.child_numbers(number, buffer);
    add(persons.children, local);
    if (number != NO_PERSON) graph.partner_numbers(number, buffer);
    add(persons.partners, local);
  }
  return persons;
}

// Parents, then children, then partners: the neighbours that both walks use.
template <class Visit>
void for_each_neighbour(const Persons& persons, std::uint32_t person, Visit visit) {
  for (const std::uint32_t* p = persons.parents.begin(person); p != persons.parents.end(person); ++p) visit(*p, -1);
  for (const std::uint32_t* c = persons.children.begin(person); c != persons.children.end(person); ++c) visit(*c, 1);
  for (const std::uint32_t* u = persons.partners.begin(person); u != persons.partners.end(person); ++u) visit(*u, 0);
}

// Step 1: the connected groups, in the order of their smallest identifier.
std::vector<std::vector<std::uint32_t>> components(const Persons& persons) {
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<bool> seen(persons.size(), false);
  for (std::uint32_t first = 0; first < persons.size(); ++first) {
    if (seen[first]) continue;
    std::vector<std::uint32_t> group{first};
    seen[first] = true;
    for (std::size_t front = 0; front < group.size(); ++front) {
      for_each_neighbour(persons, group[front], [&](std::uint32_t neighbour, int) {
        if (!seen[neighbour]) {
          seen[neighbour] = true;
          group.push_back(neighbour);
        }
      });
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Step 2: the first rows of one group from its anchor, the most connected
// member (on a tie, the smallest identifier). Appends the members to `reached`
// in the order they get their row.
void spread_from_anchor(const Persons& persons, const std::vector<std::uint32_t>& group, std::vector<int>& rows,
                        std::vector<bool>& placed, std::vector<std::uint32_t>& reached) {
  std::uint32_t anchor = group.front();
  for (std::uint32_t member : group) {
    int count = persons.connections[member];
    int best = persons.connections[anchor];
    if (count > best || (count == best && member < anchor)) anchor = member;
  }
  std::size_t front = reached.size();
  rows[anchor] = 0;
  placed[anchor] = true;
  reached.push_back(anchor);
  for (; front < reached.size(); ++front) {
    std::uint32_t current = reached[front];
    for_each_neighbour(persons, current, [&](std::uint32_t neighbour, int offset) {
      if (!placed[neighbour]) {
        placed[neighbour] = true;
        rows[neighbour] = rows[current] + offset;
        reached.push_back(neighbour);
      }
    });
  }
}

// Step 3: the given persons, every parent before its children; persons on a
// cycle of filiation links, and their descendants, are left out.
std::vector<std::uint32_t> topological_order(const Persons& persons) {
  std::vector<std::uint32_t> remaining(persons.size());
  std::vector<std::uint32_t> order;
  order.reserve(persons.size());
  for (std::uint32_t person = 0; person < persons.size(); ++person) {
    remaining[person] = static_cast<std::uint32_t>(persons.parents.size_of(person));
    if (remaining[person] == 0) order.push_back(person);
  }
  for (std::size_t front = 0; front < order.size(); ++front) {
    std::uint32_t current = order[front];
    for (const std::uint32_t* c = persons.children.begin(current); c != persons.children.end(current); ++c) {
      if (--remaining[*c] == 0) order.push_back(*c);
    }
  }
  return order;
}

// Step 4: the couples to align, each pair in ascending order, once, sorted.
std::vector<std::pair<std::uint32_t, std::uint32_t>> couples(const Persons& persons) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t person = 0; person < persons.size(); ++person) {
    for (const std::uint32_t* u = persons.partners.begin(person); u != persons.partners.end(person); ++u) {
      pairs.emplace_back(std::min(person, *u), std::max(person, *u));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// Step 5: every person of `order` at least one row below each given parent.
bool push_children_below_parents(const Persons& persons, const std::vector<std::uint32_t>& order,
                                 std::vector<int>& rows) {
  bool changed = false;
  for (std::uint32_t person : order) {
    const std::uint32_t* first = persons.parents.begin(person);
    const std::uint32_t* last = persons.parents.end(person);
    if (first == last) continue;
    int lowest = rows[*first];
    for (const std::uint32_t* p = first; p != last; ++p) lowest = std::max(lowest, rows[*p]);
    lowest += 1;
    if (rows[person] < lowest) {
      rows[person] = lowest;
      changed = true;
    }
  }
  return changed;
}

// Step 6: both partners of each couple on the lower of their two rows.
bool align_partners(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& partners, std::vector<int>& rows) {
  bool changed = false;
  for (const auto& [first, second] : partners) {
    int row = std::max(rows[first], rows[second]);
    if (rows[first] != row || rows[second] != row) {
      rows[first] = row;
      rows[second] = row;
      changed = true;
    }
  }
  return changed;
}

Generations layout(const FamilyGraph& graph, std::vector<std::string_view> names) {
  Persons persons = index_persons(graph, std::move(names));
  std::size_t count = persons.size();
  std::vector<std::vector<std::uint32_t>> groups = components(persons);
  std::vector<int> rows(count, 0);
  std::vector<bool> placed(count, false);
  std::vector<std::uint32_t> reached;
  reached.reserve(count);
  for (const auto& group : groups) spread_from_anchor(persons, group, rows, placed, reached);

  std::vector<std::uint32_t> order = topological_order(persons);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> partners = couples(persons);
  push_children_below_parents(persons, order, rows);
  for (int round = 0; round < MAXIMUM_ALIGNMENT_ROUNDS; ++round) {
    if (!align_partners(partners, rows)) break;
    push_children_below_parents(persons, order, rows);
  }

  for (const auto& group : groups) {
    int top = rows[group.front()];
    for (std::uint32_t member : group) top = std::min(top, rows[member]);
    for (std::uint32_t member : group) rows[member] -= top;
  }

  Generations generations;
  generations.reserve(count);
  for (std::uint32_t person : reached) generations.assign(std::string(persons.names[person]), rows[person]);
  return generations;
}

}  // namespace

Generations compute_generations(const graph::FamilyGraph& graph, const graph::IdentifierSet& identifiers) {
  std::vector<std::string_view> names(identifiers.begin(), identifiers.end());
  return layout(graph, std::move(names));
}

Generations compute_generations(const graph::FamilyGraph& graph, const std::vector<std::string>& identifiers) {
  std::vector<std::string_view> names(identifiers.begin(), identifiers.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return layout(graph, std::move(names));
}

}  // namespace corvanthel::domain::layering
