#include "corvanthel/domain/kinship.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "corvanthel/domain/kinship_labels.hpp"

namespace corvanthel::domain::kinship {

using graph::FamilyGraph;
using graph::IdentifierSet;
using graph::NO_PERSON;
using graph::PersonNumber;
using models::Gender;
using models::Union;

std::string_view to_value(RelationshipCategory category) {
  switch (category) {
    case RelationshipCategory::CONSANGUINITY:
      return "consanguinity";
    case RelationshipCategory::PARTNERSHIP:
      return "partnership";
    case RelationshipCategory::AFFINITY:
      return "affinity";
  }
  return "consanguinity";
}

namespace detail {

namespace {

constexpr std::uint32_t NO_NODE = std::numeric_limits<std::uint32_t>::max();

// An upward path, shared with its prefix: the person it ends at and the path
// one step shorter (NO_NODE for the start person alone).
struct PathNode {
  PersonNumber person;
  std::uint32_t prev;
};

// The paths of one length that end at one person, in the order found.
struct EndGroup {
  PersonNumber person;
  std::uint32_t level;
  std::uint32_t next_of_person;  // the group of the same person at another level
  std::uint32_t begin;           // into Side::grouped
  std::uint32_t end;
};

// Per-person numbers valid for one "epoch" only, so that a new search never
// clears what the last one left. Indexed by the workspace's own numbering of
// the persons it met, so they stay the size of the searches, not of the graph.
struct StampedArray {
  std::vector<std::uint32_t> stamp;
  std::vector<std::uint32_t> value;
  std::uint32_t epoch = 0;

  void start() {
    if (++epoch == 0) {  // wrapped: old stamps could look current
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
  }
  bool has(std::uint32_t person) const {
    return person < stamp.size() && stamp[person] == epoch;
  }
  std::uint32_t get(std::uint32_t person, std::uint32_t fallback) const {
    return has(person) ? value[person] : fallback;
  }
  void set(std::uint32_t person, std::uint32_t v) {
    if (person >= stamp.size()) {
      const std::size_t size = std::max<std::size_t>(person + 1, stamp.size() * 2);
      stamp.resize(size, 0);
      value.resize(size, 0);
    }
    stamp[person] = epoch;
    value[person] = v;
  }
};

}  // namespace

// The upward paths of one start person, generated one length at a time.
struct Side {
  PersonNumber start = NO_PERSON;
  std::vector<PathNode> pool;
  std::vector<std::vector<std::uint32_t>> levels;  // path indices of each length, in order
  std::vector<std::uint32_t> grouped;              // path indices grouped by end person
  std::vector<EndGroup> groups;
  std::vector<std::vector<std::uint32_t>> level_groups;  // group indices of each length
  StampedArray first_level;  // the length at which each person was first reached
  StampedArray group_head;   // the latest group of each person
  bool exhausted = false;
  bool ready = false;  // holds the paths of `start` for `include_adoptive`
  bool include_adoptive = true;

  // Whether the paths already generated are those asked for: a search from the
  // same person goes on from where the last one stopped.
  bool holds_paths_of(PersonNumber person, bool adoptive) const {
    return ready && start == person && include_adoptive == adoptive;
  }

  void reset(PersonNumber person, bool adoptive) {
    start = person;
    ready = true;
    include_adoptive = adoptive;
    pool.clear();
    levels.clear();
    grouped.clear();
    groups.clear();
    level_groups.clear();
    exhausted = false;
    first_level.start();
    group_head.start();
    pool.push_back(PathNode{person, NO_NODE});
    levels.push_back({0});
    first_level.set(person, 0);
    add_single_group(0, 0, level_groups.emplace_back());
  }

  std::size_t deepest() const { return levels.size() - 1; }

  // The group of paths of length `level` ending at `person`, or NO_NODE.
  std::uint32_t group_of(PersonNumber person, std::size_t level) const {
    for (std::uint32_t g = group_head.get(person, NO_NODE); g != NO_NODE;
         g = groups[g].next_of_person) {
      if (groups[g].level == level) return g;
      if (groups[g].level < level) break;  // groups of a person are newest first
    }
    return NO_NODE;
  }

  bool holds(std::uint32_t path, PersonNumber person) const {
    for (std::uint32_t n = path; n != NO_NODE; n = pool[n].prev) {
      if (pool[n].person == person) return true;
    }
    return false;
  }

  // Groups the paths of a finished length by their end person, keeping the
  // order found inside each group.
  void index_level(std::size_t level, StampedArray& scratch) {
    const std::vector<std::uint32_t>& paths = levels[level];
    std::vector<std::uint32_t>& mine = level_groups.emplace_back();
    // First pass: one group per end person, in order of first appearance.
    scratch.start();
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t path : paths) {
      PersonNumber person = pool[path].person;
      std::uint32_t slot = scratch.get(person, NO_NODE);
      if (slot == NO_NODE) {
        slot = static_cast<std::uint32_t>(sizes.size());
        scratch.set(person, slot);
        sizes.push_back(0);
      }
      ++sizes[slot];
    }
    std::uint32_t base = static_cast<std::uint32_t>(groups.size());
    std::uint32_t offset = static_cast<std::uint32_t>(grouped.size());
    for (std::uint32_t slot = 0; slot < sizes.size(); ++slot) {
      groups.push_back(EndGroup{NO_PERSON, static_cast<std::uint32_t>(level), NO_NODE, offset,
                                offset});
      offset += sizes[slot];
      mine.push_back(base + slot);
    }
    grouped.resize(offset);
    for (std::uint32_t path : paths) {
      const std::uint32_t index = base + scratch.get(pool[path].person, 0);
      EndGroup& group = groups[index];
      if (group.person == NO_PERSON) {
        group.person = pool[path].person;
        group.next_of_person = group_head.get(group.person, NO_NODE);
        group_head.set(group.person, index);
      }
      grouped[group.end++] = path;
    }
  }

  // The group of a length that holds one path (the start person alone).
  void add_single_group(std::uint32_t path, std::size_t level, std::vector<std::uint32_t>& mine) {
    PersonNumber person = pool[path].person;
    auto index = static_cast<std::uint32_t>(groups.size());
    auto at = static_cast<std::uint32_t>(grouped.size());
    grouped.push_back(path);
    groups.push_back(EndGroup{person, static_cast<std::uint32_t>(level),
                              group_head.get(person, NO_NODE), at, at + 1});
    group_head.set(person, index);
    mine.push_back(index);
  }
};

namespace {

struct GroupKey {
  std::uint32_t up_from_first;
  std::uint32_t up_from_second;
  PersonNumber first_child;
  PersonNumber second_child;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    std::uint64_t h = (static_cast<std::uint64_t>(key.up_from_first) << 32) ^ key.up_from_second;
    h = h * 0x9E3779B97F4A7C15ull ^ key.first_child;
    h = h * 0x9E3779B97F4A7C15ull ^ key.second_child;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

struct Group {
  GroupKey key;
  std::vector<PersonNumber> ancestors;  // a set, in the order added
};

}  // namespace

class SearchState {
 public:
  explicit SearchState(const FamilyGraph& graph) : graph_(graph) {}

  const FamilyGraph& graph() const { return graph_; }

  std::vector<BloodPath> closest(std::string_view first, std::string_view second,
                                 bool include_adoptive, std::size_t limit,
                                 const EnoughPaths* enough);

  // The workspace's own number of a person of the graph, given when first met.
  // Searches work on these: they stay dense however large the graph is.
  PersonNumber local(PersonNumber number) {
    auto [found, inserted] = local_.try_emplace(number, static_cast<PersonNumber>(numbers_.size()));
    if (inserted) numbers_.push_back(number);
    return found->second;
  }
  std::string_view identifier_of(PersonNumber person) const {
    return graph_.identifier_of(numbers_[person]);
  }

  // The filiation parents of a person (adoptive ones when asked), in the
  // workspace's numbers, fetched once for the life of the workspace. The span
  // stays valid until the next call.
  std::span<const PersonNumber> parents(PersonNumber person, bool include_adoptive) {
    ParentCache& cache = include_adoptive ? with_adoptive_ : biological_only_;
    if (person >= cache.begin.size()) {
      cache.begin.resize(std::max<std::size_t>(person + 1, cache.begin.size() * 2), NO_NODE);
    }
    std::uint32_t begin = cache.begin[person];
    if (begin == NO_NODE) {
      graph_.parent_numbers(numbers_[person], include_adoptive, fetched_);
      begin = static_cast<std::uint32_t>(cache.flat.size());
      cache.flat.push_back(static_cast<PersonNumber>(fetched_.size()));
      for (PersonNumber parent : fetched_) cache.flat.push_back(local(parent));
      cache.begin[person] = begin;
    }
    const auto count = static_cast<std::size_t>(cache.flat[begin]);
    return std::span<const PersonNumber>(cache.flat.data() + begin + 1, count);
  }

 private:
  void extend(Side& side, bool include_adoptive);
  BloodPath to_blood_path(const Group& group);
  bool half(PersonNumber ancestor, PersonNumber first_child, PersonNumber second_child);

  const FamilyGraph& graph_;
  Side first_side_;
  Side second_side_;
  StampedArray extended_;  // paths of the current length extended from each person
  StampedArray held_;      // the persons of one path from A
  StampedArray scratch_;
  // Each person's parents: the count, then the parents, at `begin[person]`.
  struct ParentCache {
    std::vector<std::uint32_t> begin;
    std::vector<PersonNumber> flat;
  };
  ParentCache with_adoptive_;
  ParentCache biological_only_;
  std::vector<PersonNumber> fetched_;
  std::unordered_map<PersonNumber, PersonNumber> local_;
  std::vector<PersonNumber> numbers_;  // the graph's number of each of ours
};

// Adds the paths one step longer than the deepest ones. As in a first-in
// first-out walk, the paths of one length are extended in the order found, each
// to its end person's parents in order; of the paths of one length ending at
// one person, only the first MAXIMUM_PATH_VARIANTS are extended (each once per
// occurrence of a parent, a parent listed twice using two of the four).
void SearchState::extend(Side& side, bool include_adoptive) {
  const std::size_t level = side.deepest();
  extended_.start();
  std::vector<std::uint32_t> next;
  for (std::uint32_t path : side.levels[level]) {
    const PersonNumber node = side.pool[path].person;
    const std::span<const PersonNumber> parents = this->parents(node, include_adoptive);
    if (parents.empty()) continue;
    const std::uint32_t earlier = extended_.get(node, 0);
    extended_.set(node, earlier + 1);
    for (std::size_t i = 0; i < parents.size(); ++i) {
      const PersonNumber parent = parents[i];
      std::uint32_t multiplicity = 0;
      std::uint32_t occurrence = 0;
      for (std::size_t j = 0; j < parents.size(); ++j) {
        if (parents[j] != parent) continue;
        if (j < i) ++occurrence;
        ++multiplicity;
      }
      if (earlier * multiplicity + occurrence >= static_cast<std::uint32_t>(MAXIMUM_PATH_VARIANTS)) {
        continue;
      }
      // Guard against stored filiation cycles: a path never holds a person
      // twice. A person first reached at this new length cannot be on a
      // shorter path, so acyclic data rarely pays for the walk.
      const std::uint32_t first_seen = side.first_level.get(parent, NO_NODE);
      if (first_seen != NO_NODE && first_seen <= level && side.holds(path, parent)) continue;
      if (first_seen == NO_NODE) side.first_level.set(parent, static_cast<std::uint32_t>(level + 1));
      side.pool.push_back(PathNode{parent, path});
      next.push_back(static_cast<std::uint32_t>(side.pool.size() - 1));
    }
  }
  if (next.empty()) {
    side.exhausted = true;
    return;
  }
  side.levels.push_back(std::move(next));
  side.index_level(level + 1, scratch_);
}

bool SearchState::half(PersonNumber ancestor, PersonNumber first_child,
                       PersonNumber second_child) {
  if (first_child == NO_PERSON || second_child == NO_PERSON) return false;
  // Adoptive parents count here whatever the search follows.
  std::vector<PersonNumber> first_others;
  for (PersonNumber parent : parents(first_child, true)) {
    if (parent != ancestor) first_others.push_back(parent);
  }
  const std::span<const PersonNumber> second_parents = parents(second_child, true);
  bool second_has_other = false;
  for (PersonNumber parent : second_parents) {
    if (parent == ancestor) continue;
    second_has_other = true;
    if (std::find(first_others.begin(), first_others.end(), parent) != first_others.end()) {
      return false;
    }
  }
  return !first_others.empty() && second_has_other;
}


// The blood search, one civil degree at a time. A pair (path from A, path from
// B) reaching the same ancestor C is a relation when the two meet at C alone;
// valid pairs are grouped by their two lengths and branch children. Every group
// of one degree is complete once that degree is done and sorts after every
// group of a lower degree, so the list grows in its final order, a degree at a
// time, and the search may stop as soon as the caller has what it needs.
// Within one degree and one pair of lengths, the pairs are taken for each C in
// the order the paths were found, which keeps the first-found order of groups
// that tie on every sort key whichever order the ancestors are visited in.
std::vector<BloodPath> SearchState::closest(std::string_view first, std::string_view second,
                                            bool include_adoptive, std::size_t limit,
                                            const EnoughPaths* enough) {
  std::vector<BloodPath> result;
  if (first == second || limit == 0) return result;
  const PersonNumber first_number = graph_.number_of(first);
  const PersonNumber second_number = graph_.number_of(second);
  // A person no link mentions is their own only ancestor.
  if (first_number == NO_PERSON || second_number == NO_PERSON) return result;
  const PersonNumber a = local(first_number);
  const PersonNumber b = local(second_number);
  if (!first_side_.holds_paths_of(a, include_adoptive)) first_side_.reset(a, include_adoptive);
  if (!second_side_.holds_paths_of(b, include_adoptive)) second_side_.reset(b, include_adoptive);

  std::vector<Group> groups;
  std::unordered_map<GroupKey, std::uint32_t, GroupKeyHash> group_of_key;

  for (std::size_t degree = 1;; ++degree) {
    while (!first_side_.exhausted && first_side_.deepest() < degree) {
      extend(first_side_, include_adoptive);
    }
    while (!second_side_.exhausted && second_side_.deepest() < degree) {
      extend(second_side_, include_adoptive);
    }
    if (degree > first_side_.deepest() + second_side_.deepest()) break;

    const std::size_t degree_begin = groups.size();
    const std::size_t low = degree > second_side_.deepest() ? degree - second_side_.deepest() : 0;
    const std::size_t high = std::min(degree, first_side_.deepest());
    for (std::size_t up_first = low; up_first <= high; ++up_first) {
      const std::size_t up_second = degree - up_first;
      const auto& first_groups = first_side_.level_groups[up_first];
      const auto& second_groups = second_side_.level_groups[up_second];
      // The ancestors reached at both lengths, looked up from the smaller side.
      const bool from_first = first_groups.size() <= second_groups.size();
      const auto& scan = from_first ? first_groups : second_groups;
      for (std::uint32_t scanned : scan) {
        std::uint32_t first_group;
        std::uint32_t second_group;
        if (from_first) {
          first_group = scanned;
          second_group = second_side_.group_of(first_side_.groups[scanned].person, up_second);
          if (second_group == NO_NODE) continue;
        } else {
          second_group = scanned;
          first_group = first_side_.group_of(second_side_.groups[scanned].person, up_first);
          if (first_group == NO_NODE) continue;
        }
        const EndGroup& from_a = first_side_.groups[first_group];
        const EndGroup& from_b = second_side_.groups[second_group];
        const PersonNumber ancestor = from_a.person;
        for (std::uint32_t i = from_a.begin; i < from_a.end; ++i) {
          const std::uint32_t path_a = first_side_.grouped[i];
          held_.start();
          for (std::uint32_t n = path_a; n != NO_NODE; n = first_side_.pool[n].prev) {
            held_.set(first_side_.pool[n].person, 1);
          }
          const std::uint32_t below_a = first_side_.pool[path_a].prev;
          const PersonNumber child_a =
              below_a == NO_NODE ? NO_PERSON : first_side_.pool[below_a].person;
          for (std::uint32_t j = from_b.begin; j < from_b.end; ++j) {
            const std::uint32_t path_b = second_side_.grouped[j];
            const std::uint32_t below_b = second_side_.pool[path_b].prev;
            bool meets_only_at_ancestor = true;
            for (std::uint32_t n = below_b; n != NO_NODE; n = second_side_.pool[n].prev) {
              if (held_.has(second_side_.pool[n].person)) {
                meets_only_at_ancestor = false;
                break;
              }
            }
            if (!meets_only_at_ancestor) continue;
            const PersonNumber child_b =
                below_b == NO_NODE ? NO_PERSON : second_side_.pool[below_b].person;
            GroupKey key{static_cast<std::uint32_t>(up_first),
                         static_cast<std::uint32_t>(up_second), child_a, child_b};
            auto [found, inserted] =
                group_of_key.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
            if (inserted) groups.push_back(Group{key, {}});
            std::vector<PersonNumber>& ancestors = groups[found->second].ancestors;
            if (std::find(ancestors.begin(), ancestors.end(), ancestor) == ancestors.end()) {
              ancestors.push_back(ancestor);
            }
          }
        }
      }
    }

    // This degree's relations, in their place: after every closer one.
    const std::size_t sorted_begin = result.size();
    for (std::size_t g = degree_begin; g < groups.size(); ++g) {
      result.push_back(to_blood_path(groups[g]));
    }
    std::stable_sort(result.begin() + static_cast<std::ptrdiff_t>(sorted_begin), result.end(),
                     [](const BloodPath& x, const BloodPath& y) {
                       return std::forward_as_tuple(x.up_from_first, x.half, x.common_ancestors) <
                              std::forward_as_tuple(y.up_from_first, y.half, y.common_ancestors);
                     });
    if (result.size() >= limit) break;
    if (enough != nullptr && groups.size() > degree_begin && (*enough)(result)) break;
  }
  if (result.size() > limit) result.resize(limit);
  return result;
}

BloodPath SearchState::to_blood_path(const Group& group) {
  BloodPath path;
  path.up_from_first = static_cast<int>(group.key.up_from_first);
  path.up_from_second = static_cast<int>(group.key.up_from_second);
  for (PersonNumber ancestor : group.ancestors) {
    path.common_ancestors.emplace_back(identifier_of(ancestor));
  }
  std::sort(path.common_ancestors.begin(), path.common_ancestors.end());
  if (group.key.first_child != NO_PERSON) {
    path.first_branch_child = std::string(identifier_of(group.key.first_child));
  }
  if (group.key.second_child != NO_PERSON) {
    path.second_branch_child = std::string(identifier_of(group.key.second_child));
  }
  path.half = group.ancestors.size() == 1 &&
              half(group.ancestors.front(), group.key.first_child, group.key.second_child);
  return path;
}

std::vector<BloodPath> closest_blood_paths(Workspace& workspace, std::string_view first,
                                           std::string_view second, bool include_adoptive,
                                           std::size_t limit, const EnoughPaths* enough) {
  return workspace.state_->closest(first, second, include_adoptive, limit, enough);
}

}  // namespace detail

Workspace::Workspace(const FamilyGraph& graph)
    : state_(std::make_unique<detail::SearchState>(graph)) {}
Workspace::~Workspace() = default;
const FamilyGraph& Workspace::graph() const { return state_->graph(); }

std::vector<BloodPath> blood_paths(const FamilyGraph& graph, std::string_view first,
                                   std::string_view second, bool include_adoptive) {
  Workspace workspace(graph);
  return detail::closest_blood_paths(workspace, first, second, include_adoptive,
                                     std::numeric_limits<std::size_t>::max());
}

// ---------------------------------------------------------------------------
// The search step by step, on identifiers. These are the plain forms of the
// search above and must give the same paths on acyclic links.

namespace detail {

IdentifierSet ancestors_leading_to(const FamilyGraph& graph, std::string_view start,
                                   const IdentifierSet& common, bool include_adoptive) {
  std::unordered_map<std::string, bool, support::StringHash, std::equal_to<>> useful;
  IdentifierSet in_progress;
  std::vector<std::string> stack{std::string(start)};
  while (!stack.empty()) {
    const std::string node = stack.back();
    if (useful.find(node) != useful.end()) {
      stack.pop_back();
      continue;
    }
    const std::vector<std::string> parents = graph.parents_of(node, include_adoptive);
    // A parent already in progress is one of this person's own descendants on
    // the stack: only a stored cycle makes that, and waiting for it would never
    // end. It counts only through its membership of `common`.
    in_progress.insert(node);
    std::vector<std::string> pending;
    for (const std::string& parent : parents) {
      if (useful.find(parent) == useful.end() && !in_progress.contains(parent)) {
        pending.push_back(parent);
      }
    }
    if (!pending.empty()) {
      for (std::string& parent : pending) stack.push_back(std::move(parent));
      continue;
    }
    stack.pop_back();
    bool leads = common.contains(node);
    for (const std::string& parent : parents) {
      auto found = useful.find(parent);
      if (found != useful.end() ? found->second : common.contains(parent)) leads = true;
    }
    useful.emplace(node, leads);
    in_progress.erase(node);
  }
  IdentifierSet result;
  for (const auto& [identifier, leads] : useful) {
    if (leads) result.insert(identifier);
  }
  return result;
}

support::OrderedMap<std::string, std::vector<std::vector<std::string>>> upward_paths(
    const FamilyGraph& graph, std::string_view start, const IdentifierSet& common,
    bool include_adoptive) {
  const IdentifierSet useful = ancestors_leading_to(graph, start, common, include_adoptive);
  support::OrderedMap<std::string, std::vector<std::vector<std::string>>> paths;
  std::unordered_map<std::string, int> variant_counts;
  std::deque<std::vector<std::string>> queue;
  queue.push_back({std::string(start)});
  while (!queue.empty()) {
    std::vector<std::string> path = std::move(queue.front());
    queue.pop_front();
    const std::string node = path.back();
    if (common.contains(node)) paths.get_or_insert(node).push_back(path);
    for (const std::string& parent : graph.parents_of(node, include_adoptive)) {
      if (!useful.contains(parent)) continue;
      // Never extend a path with a person it already holds (a stored cycle).
      if (std::find(path.begin(), path.end(), parent) != path.end()) continue;
      std::string key = parent;
      key.push_back('\n');
      key.append(std::to_string(path.size()));
      key.push_back('\n');
      key.append(node);
      int& count = variant_counts.try_emplace(std::move(key), 0).first->second;
      if (count >= MAXIMUM_PATH_VARIANTS) continue;
      ++count;
      std::vector<std::string> longer = path;
      longer.push_back(parent);
      queue.push_back(std::move(longer));
    }
  }
  return paths;
}

bool is_half(const FamilyGraph& graph, std::string_view ancestor,
             const std::optional<std::string>& first_child,
             const std::optional<std::string>& second_child) {
  if (!first_child || !second_child) return false;
  IdentifierSet first_others;
  for (std::string& parent : graph.parents_of(*first_child)) {
    if (parent != ancestor) first_others.insert(std::move(parent));
  }
  IdentifierSet second_others;
  for (std::string& parent : graph.parents_of(*second_child)) {
    if (parent != ancestor) second_others.insert(std::move(parent));
  }
  if (first_others.empty() || second_others.empty()) return false;
  for (const std::string& parent : second_others) {
    if (first_others.contains(parent)) return false;
  }
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Relationships

namespace detail {

Relationship blood_relationship(const BloodPath& path, Gender gender) {
  Relationship relation;
  relation.category = RelationshipCategory::CONSANGUINITY;
  relation.label =
      kinship_labels::blood_label(path.up_from_first, path.up_from_second, gender, path.half);
  relation.civil_degree = path.civil_degree();
  relation.up_from_first = path.up_from_first;
  relation.up_from_second = path.up_from_second;
  relation.common_ancestors = path.common_ancestors;
  relation.half = path.half;
  return relation;
}

}  // namespace detail

namespace {

std::vector<Relationship> partnerships(const FamilyGraph& graph, std::string_view first,
                                       std::string_view second, Gender gender) {
  std::vector<Relationship> result;
  for (const Union& union_record : graph.unions().list(first)) {
    if (union_record.other_partner(first) != second) continue;
    Relationship relation;
    relation.category = RelationshipCategory::PARTNERSHIP;
    relation.label =
        kinship_labels::partner_label(union_record.kind(), union_record.is_ended(), gender);
    relation.ended = union_record.is_ended();
    result.push_back(std::move(relation));
  }
  return result;
}

std::vector<Relationship> step_siblings(const FamilyGraph& graph, std::string_view first,
                                        std::string_view second, Gender gender) {
  std::vector<Relationship> result;
  // Adoptive parents always count here, whatever the caller's choice.
  std::vector<std::string> first_parents = graph.parents_of(first);
  const std::vector<std::string> second_list = graph.parents_of(second);
  const IdentifierSet second_parents(second_list.begin(), second_list.end());
  for (const std::string& parent : first_parents) {
    if (second_parents.contains(parent)) return result;
  }
  std::sort(first_parents.begin(), first_parents.end());
  first_parents.erase(std::unique(first_parents.begin(), first_parents.end()),
                      first_parents.end());
  IdentifierSet seen_step_parents;
  for (const std::string& parent : first_parents) {
    for (const Union& union_record : graph.unions().list(parent)) {
      const std::string& step_parent = union_record.other_partner(parent);
      if (!second_parents.contains(step_parent) || seen_step_parents.contains(step_parent)) {
        continue;
      }
      seen_step_parents.insert(step_parent);
      Relationship relation;
      relation.category = RelationshipCategory::AFFINITY;
      relation.label = kinship_labels::step_sibling_label(gender);
      relation.up_from_first = 1;
      relation.up_from_second = 1;
      relation.through_identifier = step_parent;
      relation.ended = union_record.is_ended();
      result.push_back(std::move(relation));
    }
  }
  return result;
}

// An affinity relation along one blood path, reached through `through` by a
// union that may have ended.
Relationship affinity_relation(const BloodPath& path, std::string label, const std::string& through,
                               bool ended) {
  Relationship relation;
  relation.category = RelationshipCategory::AFFINITY;
  relation.label = std::move(label);
  relation.up_from_first = path.up_from_first;
  relation.up_from_second = path.up_from_second;
  relation.common_ancestors = path.common_ancestors;
  relation.through_identifier = through;
  relation.ended = ended;
  return relation;
}

// The affinity relations in their final order. `limit` bounds each blood
// search: of one search's paths only its first `limit` can reach the answer,
// since all its relations share one union and so one `ended`.
std::vector<Relationship> affinities(Workspace& workspace, std::string_view first,
                                     std::string_view second, bool include_adoptive,
                                     std::size_t limit) {
  const FamilyGraph& graph = workspace.graph();
  const Gender gender = graph.gender_of(second);
  std::vector<Relationship> result;
  for (const Union& union_record : graph.unions().list(first)) {
    const std::string& partner = union_record.other_partner(first);
    if (partner == second) continue;
    for (const BloodPath& path :
         detail::closest_blood_paths(workspace, partner, second, include_adoptive, limit)) {
      std::string label = kinship_labels::affinity_label_through_partner(
          path.up_from_first, path.up_from_second, gender);
      result.push_back(affinity_relation(path, std::move(label), partner, union_record.is_ended()));
    }
  }
  for (const Union& union_record : graph.unions().list(second)) {
    const std::string& relative = union_record.other_partner(second);
    if (relative == first) continue;
    for (const BloodPath& path :
         detail::closest_blood_paths(workspace, first, relative, include_adoptive, limit)) {
      std::string label = kinship_labels::affinity_label_through_relative(
          path.up_from_first, path.up_from_second, gender);
      result.push_back(affinity_relation(path, std::move(label), relative, union_record.is_ended()));
    }
  }
  for (Relationship& relation : step_siblings(graph, first, second, gender)) {
    result.push_back(std::move(relation));
  }
  std::stable_sort(result.begin(), result.end(), [](const Relationship& x, const Relationship& y) {
    const int x_generations = x.up_from_first.value_or(0) + x.up_from_second.value_or(0);
    const int y_generations = y.up_from_first.value_or(0) + y.up_from_second.value_or(0);
    return std::tie(x.ended, x_generations) < std::tie(y.ended, y_generations);
  });
  return result;
}

}  // namespace

std::vector<Relationship> relationships_between(Workspace& workspace, std::string_view first,
                                                std::string_view second, bool include_adoptive) {
  std::vector<Relationship> result;
  if (first == second) return result;
  const FamilyGraph& graph = workspace.graph();
  const Gender gender = graph.gender_of(second);
  // Blood relations come first and the list is cut at MAXIMUM_RELATIONSHIPS,
  // so only the closest that many can be shown.
  for (const BloodPath& path : detail::closest_blood_paths(workspace, first, second,
                                                           include_adoptive,
                                                           MAXIMUM_RELATIONSHIPS)) {
    result.push_back(detail::blood_relationship(path, gender));
  }
  const bool has_blood = !result.empty();
  for (Relationship& relation : partnerships(graph, first, second, gender)) {
    result.push_back(std::move(relation));
  }
  if (!has_blood) {
    for (Relationship& relation :
         affinities(workspace, first, second, include_adoptive, MAXIMUM_RELATIONSHIPS)) {
      result.push_back(std::move(relation));
    }
  }
  if (result.size() > MAXIMUM_RELATIONSHIPS) result.resize(MAXIMUM_RELATIONSHIPS);
  return result;
}

std::vector<Relationship> relationships_between(const FamilyGraph& graph, std::string_view first,
                                                std::string_view second, bool include_adoptive) {
  if (first == second) return {};
  Workspace workspace(graph);
  return relationships_between(workspace, first, second, include_adoptive);
}

namespace detail {

std::vector<Relationship> partnership_relationships(const FamilyGraph& graph,
                                                    std::string_view first,
                                                    std::string_view second) {
  return partnerships(graph, first, second, graph.gender_of(second));
}

std::vector<Relationship> affinity_relationships(const FamilyGraph& graph, std::string_view first,
                                                 std::string_view second,
                                                 bool include_adoptive) {
  Workspace workspace(graph);
  return affinities(workspace, first, second, include_adoptive,
                    std::numeric_limits<std::size_t>::max());
}

std::vector<Relationship> step_sibling_relationships(const FamilyGraph& graph,
                                                     std::string_view first,
                                                     std::string_view second) {
  return step_siblings(graph, first, second, graph.gender_of(second));
}

}  // namespace detail

}  // namespace corvanthel::domain::kinship
