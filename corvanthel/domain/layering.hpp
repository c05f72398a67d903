// Generation rows for the graphical views: every person of a tree gets a row
// in which parents sit above their children and partners share a row. Rows
// follow the links themselves, not the depth of the known ancestry, so the
// last known ancestor of a short line is not drawn on the top row.
//
// For each connected group: spread from the most connected person (parent one
// row up, child one row down, partner on the same row); then, where routes
// disagree, push children below their lowest parent and align partners (the
// upper one moves down), at most MAXIMUM_ALIGNMENT_ROUNDS times; finally shift
// the group so that its top row is 0.
//
// Pure computation over a graph it never modifies; safe to run from several
// threads on the same shared graph.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::layering {

// The most rounds of aligning partners and pushing children down.
inline constexpr int MAXIMUM_ALIGNMENT_ROUNDS = 20;

// Person identifier to row, 0 being the top row of each connected group.
// Entries come group by group (groups in the order of their smallest
// identifier), each group in the order its members were first reached.
// A map of a million entries costs a handful of allocations; reading never
// inserts, so one map may be shared read-only between threads.
class Generations {
 public:
  // The row of an identifier, or nullptr.
  const int* get(std::string_view identifier) const {
    graph::PersonNumber number = names_.find(identifier);
    return number == graph::NO_PERSON ? nullptr : &rows_[number];
  }
  bool contains(std::string_view identifier) const { return get(identifier) != nullptr; }
  // The row of an identifier; std::out_of_range when it has none.
  int at(std::string_view identifier) const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Sets the row of an identifier: a new identifier goes last, an existing
  // one keeps its place.
  void assign(std::string_view identifier, int row);
  void reserve(std::size_t count) {
    names_.reserve(count, count * 32);
    rows_.reserve(count);
  }
  std::vector<std::string> keys() const;

  class iterator {
   public:
    using value_type = std::pair<std::string_view, int>;
    iterator(const Generations* map, std::size_t position) : map_(map), position_(position) {}
    value_type operator*() const {
      auto number = static_cast<graph::PersonNumber>(position_);
      return {map_->names_.name(number), map_->rows_[position_]};
    }
    iterator& operator++() {
      ++position_;
      return *this;
    }
    friend bool operator==(const iterator& left, const iterator& right) { return left.position_ == right.position_; }

   private:
    const Generations* map_;
    std::size_t position_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, rows_.size()); }

  // Equal entries, whatever their order.
  friend bool operator==(const Generations& left, const Generations& right);

 private:
  graph::IdentifierTable names_;
  std::vector<int> rows_;
};

// The rows of the given persons. Only links between two given persons are
// followed; an identifier that the graph does not know is a group of its own.
Generations compute_generations(const graph::FamilyGraph& graph, const graph::IdentifierSet& identifiers);
// The same for a list of identifiers, read as a set (repeats are ignored).
Generations compute_generations(const graph::FamilyGraph& graph, const std::vector<std::string>& identifiers);

}  // namespace corvanthel::domain::layering
