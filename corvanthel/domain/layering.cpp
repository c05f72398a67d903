#include "corvanthel/domain/layering.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/parallel_sort.hpp"

namespace corvanthel::domain::layering {

namespace {

using graph::FamilyGraph;
using graph::NO_PERSON;
using graph::PersonNumber;

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// Persons handled by one thread at least, in the steps run in parallel.
constexpr std::size_t MINIMUM_PER_PART = 8192;

// Calls work(begin, end) on consecutive slices of [0, count), on several
// threads when there are enough persons.
template <class Work>
void in_slices(std::size_t count, Work&& work) {
  support::run_in_parts(count, support::part_count(count, MINIMUM_PER_PART),
                        [&](std::size_t, std::size_t begin, std::size_t end) { work(begin, end); });
}

// The first eight bytes of a text as a big-endian number: comparing two such
// numbers gives the order of the texts' first eight bytes (shorter texts pad
// with zero bytes, which sort first, as a prefix does).
std::uint64_t prefix_of(std::string_view text) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix <<= 8;
    if (i < text.size()) prefix |= static_cast<unsigned char>(text[i]);
  }
  return prefix;
}

// Ascending code-point order (the byte order of UTF-8), comparing the leading
// bytes as integers first: a million identifiers sort several times faster.
void sort_ascending(std::vector<std::string_view>& names) {
  std::vector<std::pair<std::uint64_t, std::string_view>> keyed(names.size());
  in_slices(names.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) keyed[i] = {prefix_of(names[i]), names[i]};
  });
  support::sort_in_parts(keyed, [](const auto& left, const auto& right) {
    if (left.first != right.first) return left.first < right.first;
    return left.second < right.second;
  });
  in_slices(names.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) names[i] = keyed[i].second;
  });
}

// Adjacency lists of the given persons, each in the order of the graph's
// queries, holding given persons only.
struct Adjacency {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> items;
  std::size_t size_of(std::uint32_t person) const { return start[person + 1] - start[person]; }
  const std::uint32_t* begin(std::uint32_t person) const { return items.data() + start[person]; }
  const std::uint32_t* end(std::uint32_t person) const { return items.data() + start[person + 1]; }
};

// The given persons, numbered as in the graph (which follows the graph's
// storage, so walks stay local in memory); identifiers the graph does not
// know get the numbers after the graph's own. The ascending order of the
// identifiers, which settles every tie of the method, is kept as ranks.
struct Persons {
  std::size_t size = 0;                  // graph persons plus unknown ones
  std::vector<std::string_view> names;   // of the unknown ones, by number - graph size
  std::vector<std::uint32_t> ascending;  // given persons in ascending identifier order
  std::vector<std::uint32_t> rank;       // position in `ascending`, NONE when not given
  std::vector<int> connections;          // counted in the whole graph
  Adjacency parents;                     // parents_of order
  Adjacency children;                    // children_of order
  Adjacency partners;                    // unions_of order

  bool given(std::uint32_t person) const { return rank[person] != NONE; }
};

Persons index_persons(const FamilyGraph& graph, const std::vector<std::string_view>& sorted_names) {
  Persons persons;
  const std::size_t known = graph.person_count();
  std::vector<std::uint32_t> numbers(sorted_names.size());
  in_slices(sorted_names.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) numbers[i] = graph.number_of(sorted_names[i]);
  });
  for (std::size_t i = 0; i < sorted_names.size(); ++i) {
    if (numbers[i] == NO_PERSON) {
      numbers[i] = static_cast<PersonNumber>(known + persons.names.size());
      persons.names.push_back(sorted_names[i]);
    }
  }
  persons.size = known + persons.names.size();
  persons.ascending = std::move(numbers);
  persons.rank.assign(persons.size, NONE);
  in_slices(persons.ascending.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) persons.rank[persons.ascending[i]] = static_cast<std::uint32_t>(i);
  });
  persons.connections.assign(persons.size, 0);

  // Each slice of persons lists the three kinds of neighbours of its own
  // persons, in the graph's order; the slices are then put end to end.
  Adjacency* lists[3] = {&persons.parents, &persons.children, &persons.partners};
  for (Adjacency* adjacency : lists) adjacency->start.assign(persons.size + 1, 0);
  const std::size_t parts = support::part_count(persons.size, MINIMUM_PER_PART);
  std::vector<std::array<std::vector<std::uint32_t>, 3>> listed(parts);
  support::run_in_parts(persons.size, parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::vector<PersonNumber> buffer;
    for (std::size_t person = begin; person < std::min(end, known); ++person) {
      if (!persons.given(static_cast<std::uint32_t>(person))) continue;
      for (int kind = 0; kind < 3; ++kind) {
        if (kind == 0) {
          graph.parent_numbers(static_cast<PersonNumber>(person), true, buffer);
        } else if (kind == 1) {
          graph.child_numbers(static_cast<PersonNumber>(person), buffer);
        } else {
          graph.partner_numbers(static_cast<PersonNumber>(person), buffer);
        }
        persons.connections[person] += static_cast<int>(buffer.size());
        std::vector<std::uint32_t>& items = listed[part][kind];
        const std::size_t before = items.size();
        for (PersonNumber other : buffer) {
          if (persons.given(other)) items.push_back(other);
        }
        lists[kind]->start[person + 1] = static_cast<std::uint32_t>(items.size() - before);
      }
    }
  });
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<std::uint32_t>& start = lists[kind]->start;
    for (std::size_t person = 0; person < persons.size; ++person) start[person + 1] += start[person];
    lists[kind]->items.resize(start[persons.size]);
  }
  support::run_in_parts(persons.size, parts, [&](std::size_t part, std::size_t begin, std::size_t) {
    for (int kind = 0; kind < 3; ++kind) {
      std::copy(listed[part][kind].begin(), listed[part][kind].end(),
                lists[kind]->items.begin() + lists[kind]->start[begin]);
    }
  });
  return persons;
}

// Parents, then children, then partners: the neighbours that both walks use.
template <class Visit>
void for_each_neighbour(const Persons& persons, std::uint32_t person, Visit visit) {
  for (const std::uint32_t* p = persons.parents.begin(person); p != persons.parents.end(person); ++p) visit(*p, -1);
  for (const std::uint32_t* c = persons.children.begin(person); c != persons.children.end(person); ++c) visit(*c, 1);
  for (const std::uint32_t* u = persons.partners.begin(person); u != persons.partners.end(person); ++u) visit(*u, 0);
}

// Step 1: the connected groups, in the order of their smallest identifier;
// each group is a range of `members`.
struct Groups {
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> start{0};
  std::size_t count() const { return start.size() - 1; }
};

Groups components(const Persons& persons) {
  Groups groups;
  groups.members.reserve(persons.ascending.size());
  std::vector<bool> seen(persons.size, false);
  for (std::uint32_t first : persons.ascending) {
    if (seen[first]) continue;
    std::size_t front = groups.members.size();
    groups.members.push_back(first);
    seen[first] = true;
    for (; front < groups.members.size(); ++front) {
      for_each_neighbour(persons, groups.members[front], [&](std::uint32_t neighbour, int) {
        if (!seen[neighbour]) {
          seen[neighbour] = true;
          groups.members.push_back(neighbour);
        }
      });
    }
    groups.start.push_back(static_cast<std::uint32_t>(groups.members.size()));
  }
  return groups;
}

// Step 2: the first rows of one group from its anchor, the most connected
// member (on a tie, the smallest identifier). Appends the members to `reached`
// in the order they get their row.
void spread_from_anchor(const Persons& persons, const std::uint32_t* first, const std::uint32_t* last,
                        std::vector<int>& rows, std::vector<bool>& placed, std::vector<std::uint32_t>& reached) {
  std::uint32_t anchor = *first;
  for (const std::uint32_t* member = first; member != last; ++member) {
    int count = persons.connections[*member];
    int best = persons.connections[anchor];
    if (count > best || (count == best && persons.rank[*member] < persons.rank[anchor])) anchor = *member;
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
  std::vector<std::uint32_t> remaining(persons.size, 0);
  std::vector<std::uint32_t> order;
  order.reserve(persons.ascending.size());
  for (std::uint32_t person : persons.ascending) {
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

// Step 4: the couples to align, each pair in ascending identifier order,
// once, the list sorted ascending.
std::vector<std::pair<std::uint32_t, std::uint32_t>> couples(const Persons& persons) {
  // Each pair of ranks goes to the bucket of its smaller rank; the buckets,
  // each sorted, follow one another in ascending order.
  const std::size_t count = persons.ascending.size();
  std::vector<std::uint32_t> start(count + 1, 0);
  for (std::uint32_t person : persons.ascending) {
    for (const std::uint32_t* u = persons.partners.begin(person); u != persons.partners.end(person); ++u) {
      start[std::min(persons.rank[person], persons.rank[*u]) + 1] += 1;
    }
  }
  for (std::size_t r = 0; r < count; ++r) start[r + 1] += start[r];
  std::vector<std::uint32_t> seconds(start[count]);
  std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
  for (std::uint32_t person : persons.ascending) {
    for (const std::uint32_t* u = persons.partners.begin(person); u != persons.partners.end(person); ++u) {
      const std::uint32_t a = persons.rank[person];
      const std::uint32_t b = persons.rank[*u];
      seconds[next[std::min(a, b)]++] = std::max(a, b);
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(seconds.size() / 2 + 1);
  for (std::size_t r = 0; r < count; ++r) {
    const auto first = seconds.begin() + start[r];
    const auto last = seconds.begin() + start[r + 1];
    std::sort(first, last);
    for (auto second = first; second != last; ++second) {
      if (second != first && *second == *(second - 1)) continue;
      pairs.emplace_back(persons.ascending[r], persons.ascending[*second]);
    }
  }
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

// `names`: the given identifiers, distinct, in ascending order.
Layout layout(const FamilyGraph& graph, const std::vector<std::string_view>& names) {
  Persons persons = index_persons(graph, names);
  Groups groups = components(persons);
  std::vector<int> rows(persons.size, 0);
  std::vector<bool> placed(persons.size, false);
  std::vector<std::uint32_t> reached;
  reached.reserve(persons.ascending.size());
  Layout result;
  // Room beyond the persons, so that the first persons added to the layout
  // afterwards move none of its entries.
  const auto with_room = [](std::size_t count) { return count + count / 32 + 64; };
  result.group_of.reserve(with_room(persons.ascending.size()));
  result.anchor_of.reserve(with_room(groups.count()));
  for (std::size_t g = 0; g < groups.count(); ++g) {
    result.anchor_of.push_back(static_cast<std::uint32_t>(reached.size()));
    spread_from_anchor(persons, groups.members.data() + groups.start[g], groups.members.data() + groups.start[g + 1],
                       rows, placed, reached);
    result.group_of.resize(reached.size(), static_cast<std::uint32_t>(g));
  }

  std::vector<std::uint32_t> order = topological_order(persons);
  result.acyclic = order.size() == persons.ascending.size();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> partners = couples(persons);
  push_children_below_parents(persons, order, rows);
  for (int round = 0; round < MAXIMUM_ALIGNMENT_ROUNDS; ++round) {
    if (!align_partners(partners, rows)) break;
    push_children_below_parents(persons, order, rows);
  }

  for (std::size_t g = 0; g < groups.count(); ++g) {
    const std::uint32_t* first = groups.members.data() + groups.start[g];
    const std::uint32_t* last = groups.members.data() + groups.start[g + 1];
    int top = rows[*first];
    for (const std::uint32_t* member = first; member != last; ++member) top = std::min(top, rows[*member]);
    for (const std::uint32_t* member = first; member != last; ++member) rows[*member] -= top;
  }

  Generations& generations = result.generations;
  generations.reserve(with_room(reached.size()));
  result.connections.reserve(with_room(reached.size()));
  result.connections.resize(reached.size());
  const std::size_t known = graph.person_count();
  for (std::size_t entry = 0; entry < reached.size(); ++entry) {
    const std::uint32_t person = reached[entry];
    std::string_view name = person < known ? graph.identifier_of(person) : persons.names[person - known];
    generations.assign(name, rows[person]);
    result.connections[entry] = persons.connections[person];
  }
  return result;
}

}  // namespace

Generations compute_generations(const graph::FamilyGraph& graph, const graph::IdentifierSet& identifiers) {
  std::vector<std::string_view> names(identifiers.begin(), identifiers.end());
  sort_ascending(names);
  return std::move(layout(graph, names).generations);
}

Generations compute_generations(const graph::FamilyGraph& graph, const std::vector<std::string>& identifiers) {
  std::vector<std::string_view> names(identifiers.begin(), identifiers.end());
  sort_ascending(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return std::move(layout(graph, names).generations);
}

Generations compute_generations(const graph::FamilyGraph& graph, std::span<const std::string_view> identifiers) {
  return std::move(compute_layout(graph, identifiers).generations);
}

Layout compute_layout(const graph::FamilyGraph& graph, std::span<const std::string_view> identifiers) {
  std::vector<std::string_view> names(identifiers.begin(), identifiers.end());
  sort_ascending(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return layout(graph, names);
}

}  // namespace corvanthel::domain::layering
