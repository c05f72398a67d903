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
// (0, 1, 2 ... in the order first met); the public indexes are keyed by
// identifier text and keep their keys in first-insertion order, and a read
// never adds a key.
//
// Threads: a built graph is shared read-only between request threads. Every
// const member (queries, the link check, the index readers) only reads and
// keeps its working values local, so any number of threads may read one graph
// at once. build, add_link and genders.set are for the one holder of a fresh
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

// The dense number of an identifier.
using PersonNumber = std::uint32_t;
inline constexpr PersonNumber NO_PERSON = 0xFFFFFFFFu;

// Interns identifier texts to dense numbers. The texts live in one buffer, so
// a table of a million identifiers costs a handful of allocations.
class IdentifierTable {
 public:
  std::size_t size() const { return offsets_.size() - 1; }
  // The number of an identifier, or NO_PERSON when the table never met it.
  PersonNumber find(std::string_view identifier) const;
  // The number of an identifier, given a new one when it is new.
  PersonNumber intern(std::string_view identifier);
  std::string_view name(PersonNumber number) const {
    return std::string_view(text_).substr(offsets_[number], offsets_[number + 1] - offsets_[number]);
  }
  void reserve(std::size_t count, std::size_t text_bytes);
  // Asks the processor to bring in the slot where `identifier` would be
  // probed first: building calls it a few items ahead of each lookup.
  void prefetch(std::string_view identifier) const;

 private:
  void grow();
  void rehash(std::size_t capacity);
  std::size_t slot_of(std::string_view identifier, std::size_t hash) const;

  std::string text_;
  std::vector<std::size_t> offsets_{0};
  std::vector<std::uint32_t> hashes_;  // the hash of each identifier, for rehashing
  // Open addressing: each slot holds the hash in its high half and the number
  // plus one in its low half (0 marks a free slot), so that a probe touches
  // the texts only when the hashes agree.
  std::vector<std::uint64_t> slots_;
};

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

  // Equal entries, whatever their order (as two dicts compare).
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

namespace detail {

inline constexpr std::uint32_t NO_NODE = 0xFFFFFFFFu;

// One entry of an index list: the item (a position in the graph's store), the
// dense number of the person at the other end, and the next entry of the same
// list. Lists only ever grow at their tail, so a linked chain needs no
// per-key allocation.
struct Node {
  std::uint32_t item;
  PersonNumber other;
  std::uint32_t next;
  // Whether the item is a biological link, kept here so that the walks need
  // not read the link itself.
  bool biological;
};

struct Slot {
  std::uint32_t head = NO_NODE;
  std::uint32_t tail = NO_NODE;
  std::uint32_t count = 0;
};

}  // namespace detail

// The list under one key of an index, in the order its items were added. A
// view into the graph: valid while the graph lives and is not changed.
template <class T>
class ListView {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() = default;
    iterator(const std::vector<T>* store, const detail::Node* nodes, std::uint32_t node)
        : store_(store), nodes_(nodes), node_(node) {}
    reference operator*() const { return (*store_)[nodes_[node_].item]; }
    pointer operator->() const { return &(*store_)[nodes_[node_].item]; }
    // The dense number of the person at the other end of this item.
    PersonNumber other() const { return nodes_[node_].other; }
    // Whether this item is a biological parent link.
    bool biological() const { return nodes_[node_].biological; }
    iterator& operator++() {
      node_ = nodes_[node_].next;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& left, const iterator& right) { return left.node_ == right.node_; }

   private:
    const std::vector<T>* store_ = nullptr;
    const detail::Node* nodes_ = nullptr;
    std::uint32_t node_ = detail::NO_NODE;
  };

  ListView() = default;
  ListView(const std::vector<T>* store, const detail::Node* nodes, detail::Slot slot)
      : store_(store), nodes_(nodes), slot_(slot) {}

  iterator begin() const { return iterator(store_, nodes_, slot_.head); }
  iterator end() const { return iterator(store_, nodes_, detail::NO_NODE); }
  std::size_t size() const { return slot_.count; }
  bool empty() const { return slot_.count == 0; }
  // A new vector holding copies of the items.
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

 private:
  const std::vector<T>* store_ = nullptr;
  const detail::Node* nodes_ = nullptr;
  detail::Slot slot_;
};

class FamilyGraph;

// A map from identifier to a list of T (ParentLink or Union), keeping its
// keys in first-insertion order. Reading an absent key gives an empty list
// and adds nothing; only the graph itself appends.
template <class T>
class ListIndex {
 public:
  // The list under an identifier, empty when the identifier is absent.
  ListView<T> list(std::string_view identifier) const { return list(table_->find(identifier)); }
  ListView<T> list(PersonNumber number) const {
    if (number >= slots_.size()) return ListView<T>(store_, nodes_.data(), detail::Slot{});
    return ListView<T>(store_, nodes_.data(), slots_[number]);
  }
  bool contains(std::string_view identifier) const { return contains(table_->find(identifier)); }
  bool contains(PersonNumber number) const { return number < slots_.size() && slots_[number].count > 0; }
  // The number of keys.
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // The keys in first-insertion order.
  std::vector<std::string> keys() const {
    std::vector<std::string> result;
    result.reserve(keys_.size());
    for (PersonNumber key : keys_) result.emplace_back(table_->name(key));
    return result;
  }
  // The dense numbers of the keys, in first-insertion order.
  const std::vector<PersonNumber>& key_numbers() const { return keys_; }

  // Walking the index visits (identifier, list) pairs in key order.
  class iterator {
   public:
    using value_type = std::pair<std::string_view, ListView<T>>;
    iterator(const ListIndex* index, std::size_t position) : index_(index), position_(position) {}
    value_type operator*() const {
      PersonNumber key = index_->keys_[position_];
      return {index_->table_->name(key), index_->list(key)};
    }
    iterator& operator++() {
      ++position_;
      return *this;
    }
    friend bool operator==(const iterator& left, const iterator& right) {
      return left.position_ == right.position_;
    }

   private:
    const ListIndex* index_;
    std::size_t position_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, keys_.size()); }

 private:
  friend class FamilyGraph;

  void append(PersonNumber key, std::uint32_t item, PersonNumber other, bool biological = false) {
    if (key >= slots_.size()) slots_.resize(static_cast<std::size_t>(key) + 1);
    auto node = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(detail::Node{item, other, detail::NO_NODE, biological});
    detail::Slot& slot = slots_[key];
    if (slot.count == 0) {
      slot.head = node;
      keys_.push_back(key);
    } else {
      nodes_[slot.tail].next = node;
    }
    slot.tail = node;
    ++slot.count;
  }
  void reserve(std::size_t keys, std::size_t items) {
    slots_.reserve(keys);
    keys_.reserve(keys);
    nodes_.reserve(items);
  }

  const IdentifierTable* table_ = nullptr;
  const std::vector<T>* store_ = nullptr;
  std::vector<detail::Slot> slots_;
  std::vector<PersonNumber> keys_;
  std::vector<detail::Node> nodes_;
};

// The gender of every person that the builder listed, keyed by identifier in
// first-insertion order. The graph never derives a gender from anything else.
class GenderIndex {
 public:
  // The entry of an identifier, or none.
  std::optional<Gender> get(std::string_view identifier) const { return get(table_->find(identifier)); }
  std::optional<Gender> get(PersonNumber number) const {
    if (number >= present_.size() || !present_[number]) return std::nullopt;
    return values_[number];
  }
  bool contains(std::string_view identifier) const { return get(identifier).has_value(); }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  std::vector<std::string> keys() const {
    std::vector<std::string> result;
    result.reserve(keys_.size());
    for (PersonNumber key : keys_) result.emplace_back(table_->name(key));
    return result;
  }
  // Sets an entry: a new identifier goes last, an existing one keeps its place.
  // A writer's operation, for the holder of a graph nobody else reads yet.
  void set(std::string_view identifier, Gender gender);

  class iterator {
   public:
    using value_type = std::pair<std::string_view, Gender>;
    iterator(const GenderIndex* index, std::size_t position) : index_(index), position_(position) {}
    value_type operator*() const {
      PersonNumber key = index_->keys_[position_];
      return {index_->table_->name(key), index_->values_[key]};
    }
    iterator& operator++() {
      ++position_;
      return *this;
    }
    friend bool operator==(const iterator& left, const iterator& right) {
      return left.position_ == right.position_;
    }

   private:
    const GenderIndex* index_;
    std::size_t position_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, keys_.size()); }

 private:
  friend class FamilyGraph;

  IdentifierTable* table_ = nullptr;
  std::vector<Gender> values_;
  std::vector<bool> present_;
  std::vector<PersonNumber> keys_;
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

  // Indexes a link by its kind. Checks no rule: for a link that is not yet
  // stored, the caller runs check_new_parent_link first.
  void add_link(ParentLink link);

  // The entry of genders, or UNKNOWN.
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

  // Dense numbering, for walks that visit many persons. Numbers are stable
  // for the life of the graph; a copy keeps them.
  const IdentifierTable& identifiers() const { return table_; }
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

  GenderIndex genders;
  ListIndex<ParentLink> parent_links;
  ListIndex<ParentLink> child_links;
  ListIndex<ParentLink> care_links;
  ListIndex<ParentLink> caregiver_links;
  ListIndex<Union> unions;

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
      genders.set((*it).first, (*it).second);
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
  void add_union(Union union_record);

  IdentifierTable table_;
  std::vector<ParentLink> link_store_;
  std::vector<Union> union_store_;
};

}  // namespace corvanthel::domain::graph
