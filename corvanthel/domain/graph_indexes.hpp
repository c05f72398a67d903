// Internal to the family graph: the storage of its indexes. FamilyGraph
// (graph.hpp) owns them and hands them out read-only through its accessors;
// callers use only their read members (list, get, contains, size, empty,
// keys, the walk over (identifier, entry) pairs) and never build one. The
// dense numbers (PersonNumber) and the interning table are shared with the
// walks that visit many persons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/domain/models.hpp"

namespace corvanthel::domain::graph {

using models::Gender;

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

namespace detail {

// What both kinds of index share: their keys in first-insertion order, named
// through the graph's interning table, and the walk over (identifier, entry)
// pairs in that order. Index gives the entry of a key through entry().
template <class Index, class Entry>
class KeyOrder {
 public:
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

  // Walking the index visits (identifier, entry) pairs in key order.
  class iterator {
   public:
    using value_type = std::pair<std::string_view, Entry>;
    iterator(const KeyOrder* index, std::size_t position) : index_(index), position_(position) {}
    value_type operator*() const {
      PersonNumber key = index_->keys_[position_];
      return {index_->table_->name(key), static_cast<const Index*>(index_)->entry(key)};
    }
    iterator& operator++() {
      ++position_;
      return *this;
    }
    friend bool operator==(const iterator& left, const iterator& right) {
      return left.position_ == right.position_;
    }

   private:
    const KeyOrder* index_;
    std::size_t position_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, keys_.size()); }

 protected:
  IdentifierTable* table_ = nullptr;
  std::vector<PersonNumber> keys_;
};

}  // namespace detail

class FamilyGraph;

// A map from identifier to a list of T (ParentLink or Union), keeping its
// keys in first-insertion order. Reading an absent key gives an empty list
// and adds nothing; only the graph itself appends.
template <class T>
class ListIndex : public detail::KeyOrder<ListIndex<T>, ListView<T>> {
  using Base = detail::KeyOrder<ListIndex<T>, ListView<T>>;
  using Base::keys_;
  using Base::table_;

 public:
  // The list under an identifier, empty when the identifier is absent.
  ListView<T> list(std::string_view identifier) const { return list(table_->find(identifier)); }
  ListView<T> list(PersonNumber number) const {
    if (number >= slots_.size()) return ListView<T>(store_, nodes_.data(), detail::Slot{});
    return ListView<T>(store_, nodes_.data(), slots_[number]);
  }
  bool contains(std::string_view identifier) const { return contains(table_->find(identifier)); }
  bool contains(PersonNumber number) const { return number < slots_.size() && slots_[number].count > 0; }
  // The dense numbers of the keys, in first-insertion order.
  const std::vector<PersonNumber>& key_numbers() const { return keys_; }

 private:
  friend class FamilyGraph;
  friend Base;

  ListView<T> entry(PersonNumber key) const { return list(key); }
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

  const std::vector<T>* store_ = nullptr;
  std::vector<detail::Slot> slots_;
  std::vector<detail::Node> nodes_;
};

// The gender of every person that the builder listed, keyed by identifier in
// first-insertion order. The graph never derives a gender from anything else.
// Only the graph writes it (FamilyGraph::set_gender).
class GenderIndex : public detail::KeyOrder<GenderIndex, Gender> {
 public:
  // The entry of an identifier, or none.
  std::optional<Gender> get(std::string_view identifier) const { return get(table_->find(identifier)); }
  std::optional<Gender> get(PersonNumber number) const {
    if (number >= present_.size() || !present_[number]) return std::nullopt;
    return values_[number];
  }
  bool contains(std::string_view identifier) const { return get(identifier).has_value(); }

 private:
  friend class FamilyGraph;
  friend KeyOrder<GenderIndex, Gender>;

  Gender entry(PersonNumber key) const { return values_[key]; }
  // Sets an entry: a new identifier goes last, an existing one keeps its place.
  void set(std::string_view identifier, Gender gender);

  std::vector<Gender> values_;
  std::vector<bool> present_;
};

}  // namespace corvanthel::domain::graph
