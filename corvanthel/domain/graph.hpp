// One family tree held in memory and indexed for traversal: the parents,
// children, partners, siblings and ancestors of a person, and the gender of a
// person. It also carries the three rules that every new parent link must
// respect (no second link between the same two persons, no cycle of filiation,
// at most MAXIMUM_BIOLOGICAL_PARENTS biological parents).
//
// Filiation links (biological, adoptive) and care links (foster, guardian) are
// indexed apart; no walk here goes through care links or unions.
//
// The graph names persons by identifier only and holds nothing of theirs but
// their gender. Internally every identifier it has met gets a dense number
// (0, 1, 2 ... in the order first met); the indexes, read through the
// accessors genders(), parent_links(), child_links(), care_links(),
// caregiver_links() and unions(), are keyed by identifier text and keep their
// keys in first-insertion order, and a read never adds a key. Their storage
// is internal (graph_indexes.hpp); callers use only their read members: list,
// get, contains, size, empty, keys and the walk over (identifier, entry).
//
// Threads: a built graph is shared read-only between request threads. Every
// const member (queries, the link check, the index readers) only reads and
// keeps its working values local, so any number of threads may read one graph
// at once. build, add_link, add_union and set_gender are for the one holder of a fresh
// graph (or of a private copy) before anybody else sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph_indexes.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::graph {

using models::Gender;
using models::ParentLink;
using models::Union;

// The largest number of biological parent links that one child may have.
inline constexpr int MAXIMUM_BIOLOGICAL_PARENTS = 2;

// A set of identifiers with string_view lookups.
using IdentifierSet = std::unordered_set<std::string, support::StringHash, std::equal_to<>>;

// A map from identifier to V that keeps its keys in first-insertion order,
// built on the interning table: a million entries cost a handful of
// allocations. Reading never inserts, so one map may be shared read-only
// between threads.
template <class V>
class IdentifierMap {
 public:
  // The value of an identifier, or nullptr.
  const V* get(std::string_view identifier) const {
    PersonNumber number = names_.find(identifier);
    return number == NO_PERSON ? nullptr : &values_[number];
  }
  bool contains(std::string_view identifier) const { return get(identifier) != nullptr; }
  // The place of an identifier among the entries (the order of their first
  // setting), or NO_PERSON.
  PersonNumber position_of(std::string_view identifier) const { return names_.find(identifier); }
  // The value of an identifier; std::out_of_range when it has none.
  const V& at(std::string_view identifier) const {
    const V* value = get(identifier);
    if (value == nullptr) throw std::out_of_range("IdentifierMap::at");
    return *value;
  }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // Sets the value of an identifier: a new identifier goes last, an existing
  // one keeps its place.
  void assign(std::string_view identifier, V value) {
    PersonNumber number = names_.intern(identifier);
    if (number == values_.size()) {
      values_.push_back(std::move(value));
    } else {
      values_[number] = std::move(value);
    }
  }
  void reserve(std::size_t count) {
    names_.reserve(count, count * 32);
    values_.reserve(count);
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> result;
    result.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) result.emplace_back(names_.name(static_cast<PersonNumber>(i)));
    return result;
  }

  class iterator {
   public:
    using value_type = std::pair<std::string_view, const V&>;
    iterator(const IdentifierMap* map, std::size_t position) : map_(map), position_(position) {}
    value_type operator*() const {
      return {map_->names_.name(static_cast<PersonNumber>(position_)), map_->values_[position_]};
    }
    iterator& operator++() {
      ++position_;
      return *this;
    }
    friend bool operator==(const iterator& left, const iterator& right) { return left.position_ == right.position_; }

   private:
    const IdentifierMap* map_;
    std::size_t position_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, values_.size()); }

  // Equal entries, whatever their order.
  friend bool operator==(const IdentifierMap& left, const IdentifierMap& right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.values_.size(); ++i) {
      const V* other = right.get(left.names_.name(static_cast<PersonNumber>(i)));
      if (other == nullptr || !(*other == left.values_[i])) return false;
    }
    return true;
  }

 private:
  IdentifierTable names_;
  std::vector<V> values_;
};

class FamilyGraph {
 public:
  // A graph with six empty indexes.
  FamilyGraph();
  FamilyGraph(const FamilyGraph& other);
  FamilyGraph(FamilyGraph&& other) noexcept;
  FamilyGraph& operator=(const FamilyGraph& other);
  FamilyGraph& operator=(FamilyGraph&& other) noexcept;
  ~FamilyGraph() = default;

  // Indexes the genders (copied), then every link in the given order, then
  // every union in the given order. Checks no rule: it trusts stored data.
  // GenderRange is any range of (identifier, Gender) pairs.
  template <class GenderRange>
  static FamilyGraph build(const GenderRange& genders, const std::vector<ParentLink>& parent_links,
                           const std::vector<Union>& unions) {
    FamilyGraph graph;
    graph.reserve(std::size(genders), parent_links.size(), unions.size());
    graph.set_genders(genders);
    for (std::size_t i = 0; i < parent_links.size(); ++i) {
      graph.prefetch_link(parent_links, i + PREFETCH_DISTANCE);
      graph.add_link(parent_links[i]);
    }
    for (std::size_t i = 0; i < unions.size(); ++i) {
      graph.prefetch_union(unions, i + PREFETCH_DISTANCE);
      graph.add_union(unions[i]);
    }
    return graph;
  }
  // The same, taking the links and unions over instead of copying them.
  template <class GenderRange>
  static FamilyGraph build(const GenderRange& genders, std::vector<ParentLink>&& parent_links,
                           std::vector<Union>&& unions) {
    FamilyGraph graph;
    graph.reserve(std::size(genders), parent_links.size(), unions.size());
    graph.set_genders(genders);
    for (std::size_t i = 0; i < parent_links.size(); ++i) {
      graph.prefetch_link(parent_links, i + PREFETCH_DISTANCE);
      graph.add_link(std::move(parent_links[i]));
    }
    for (std::size_t i = 0; i < unions.size(); ++i) {
      graph.prefetch_union(unions, i + PREFETCH_DISTANCE);
      graph.add_union(std::move(unions[i]));
    }
    parent_links.clear();
    unions.clear();
    return graph;
  }

  // Graphs of one lineage number their persons alike: a graph gets a
  // lineage of its own when it is made (built, or empty), and keeps it through
  // copies, moves and additions, which number new persons after the others
  // and never renumber one. A moved-from graph is empty, of a new lineage.
  std::uint64_t lineage() const noexcept { return lineage_; }

  // Indexes a link by its kind. Checks no rule: for a link that is not yet
  // stored, the caller runs check_new_parent_link first.
  void add_link(ParentLink link);
  // Indexes a union under both partners, after those indexed before.
  void add_union(Union union_record);

  // The entry of genders(), or UNKNOWN.
  Gender gender_of(std::string_view identifier) const;
  // The filiation parents, biological ones first, each kind in indexing
  // order; adoptive ones only when include_adoptive; never caregivers.
  std::vector<std::string> parents_of(std::string_view identifier, bool include_adoptive = true) const;
  // The child of every filiation link under this parent, in indexing order.
  std::vector<std::string> children_of(std::string_view identifier) const;
  // A new list of the unions of this person, in indexing order.
  std::vector<Union> unions_of(std::string_view identifier) const;
  // Every other person sharing at least one filiation parent, in order of
  // first finding.
  std::vector<std::string> siblings_of(std::string_view identifier) const;
  // Every ancestor by filiation, the person itself included.
  IdentifierSet ancestors_of(std::string_view identifier, bool include_adoptive = true) const;
  // Raises DomainError when the link would break one of the three rules;
  // changes nothing.
  void check_new_parent_link(const ParentLink& link) const;

  // Sets the gender of a person: a new identifier goes last in genders(), an
  // existing one keeps its place. A writer's operation, for the holder of a
  // graph nobody else reads yet.
  void set_gender(std::string_view identifier, Gender gender) { genders_.set(identifier, gender); }

  // The indexes, keyed by identifier in first-insertion order: the gender of
  // every person the builder listed; the filiation links (biological,
  // adoptive) by child and by parent; the care links (foster, guardian) by
  // child and by caregiver; the unions under each partner.
  const GenderIndex& genders() const { return genders_; }
  const ListIndex<ParentLink>& parent_links() const { return parent_links_; }
  const ListIndex<ParentLink>& child_links() const { return child_links_; }
  const ListIndex<ParentLink>& care_links() const { return care_links_; }
  const ListIndex<ParentLink>& caregiver_links() const { return caregiver_links_; }
  const ListIndex<Union>& unions() const { return unions_; }

  // Dense numbering, for walks that visit many persons. Numbers are stable
  // for the life of the graph; a copy keeps them.
  PersonNumber number_of(std::string_view identifier) const { return table_.find(identifier); }
  std::string_view identifier_of(PersonNumber number) const { return table_.name(number); }
  std::size_t person_count() const { return table_.size(); }
  // The same answers as the queries above, in dense numbers. The vector forms
  // append to `out` after clearing it.
  void parent_numbers(PersonNumber number, bool include_adoptive, std::vector<PersonNumber>& out) const;
  void child_numbers(PersonNumber number, std::vector<PersonNumber>& out) const;
  // The other partner of each union of this person, in indexing order
  // (repeated for several unions with the same partner).
  void partner_numbers(PersonNumber number, std::vector<PersonNumber>& out) const;
  // Every ancestor by filiation, the person itself included, in the order of
  // the breadth-first walk (the person first).
  std::vector<PersonNumber> ancestor_numbers(PersonNumber number, bool include_adoptive = true) const;
  // Whether `ancestor` is an ancestor by filiation of `person` (adoptive links
  // followed), a person being their own ancestor. Searches from both ends and
  // stops as soon as they meet.
  bool is_ancestor(PersonNumber ancestor, PersonNumber person) const;
  // Whether the filiation links form a cycle anywhere (stored data that the
  // rules would have refused).
  bool has_filiation_cycle() const;

 private:
  static constexpr std::size_t PREFETCH_DISTANCE = 12;
  template <class GenderRange>
  void set_genders(const GenderRange& list) {
    auto ahead = std::begin(list);
    auto end = std::end(list);
    for (std::size_t i = 0; i < PREFETCH_DISTANCE && ahead != end; ++i) ++ahead;
    for (auto it = std::begin(list); it != end; ++it) {
      if (ahead != end) {
        table_.prefetch((*ahead).first);
        ++ahead;
      }
      genders_.set((*it).first, (*it).second);
    }
  }
  void prefetch_link(const std::vector<ParentLink>& links, std::size_t i) const {
    if (i < links.size()) {
      table_.prefetch(links[i].parent_identifier());
      table_.prefetch(links[i].child_identifier());
    }
  }
  void prefetch_union(const std::vector<Union>& list, std::size_t i) const {
    if (i < list.size()) {
      table_.prefetch(list[i].first_partner_identifier());
      table_.prefetch(list[i].second_partner_identifier());
    }
  }
  void bind();
  void clear_after_move();
  void reserve(std::size_t persons, std::size_t links, std::size_t union_count);

  GenderIndex genders_;
  ListIndex<ParentLink> parent_links_;
  ListIndex<ParentLink> child_links_;
  ListIndex<ParentLink> care_links_;
  ListIndex<ParentLink> caregiver_links_;
  ListIndex<Union> unions_;
  IdentifierTable table_;
  std::vector<ParentLink> link_store_;
  std::vector<Union> union_store_;
  std::uint64_t lineage_;
};

}  // namespace corvanthel::domain::graph
