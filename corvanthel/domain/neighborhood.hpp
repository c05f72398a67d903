// The persons that the tree view shows around a focus person, each with a
// short French label naming them as seen from the focus person ("grand-mère
// paternelle", "demi-frère", "belle-fille"...): the ancestors up to a depth,
// the siblings (full and half) and partners, the descendants down to a depth
// with their partners and every other parent of them, so that each child hangs
// under the right couple.
//
// A pure computation over a FamilyGraph that it only reads: several threads may
// build neighbourhoods on one shared graph at once.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvanthel/domain/graph.hpp"

namespace corvanthel::domain::neighborhood {

inline constexpr int MAXIMUM_ANCESTOR_DEPTH = 8;    // generations shown above the focus
inline constexpr int MAXIMUM_DESCENDANT_DEPTH = 6;  // generations shown below it
inline constexpr std::size_t MAXIMUM_LABELS = 2;    // relationships named in one label

struct Neighborhood {
  std::string focus_identifier;
  // Every selected person, the focus person included. Held sorted, though the
  // selection itself has no order.
  std::set<std::string> members;
  // The relation of each member to the focus person, "" when none is known;
  // exactly one entry per member, the focus person's being "".
  std::map<std::string, std::string> labels;

  friend bool operator==(const Neighborhood&, const Neighborhood&) = default;
};

// The neighbourhood of `focus`, the depths clamped to 0..MAXIMUM_ANCESTOR_DEPTH
// and 0..MAXIMUM_DESCENDANT_DEPTH.
Neighborhood build_neighborhood(const graph::FamilyGraph& graph, std::string_view focus,
                                int ancestor_depth, int descendant_depth);

// The label of `other` as seen from `focus`: partnerships first, then the
// other relationships in their order, far ancestors with their side
// (paternal, maternal or both), identical texts once, at most MAXIMUM_LABELS
// joined by ", "; "" when no relationship is known.
std::string label_relative_to(const graph::FamilyGraph& graph, std::string_view focus,
                              std::string_view other);

namespace detail {

// Every person at most `depth` generations above (`upward`) or below `start`
// through filiation links, with the smallest number of generations to it.
std::unordered_map<std::string, int> levels(const graph::FamilyGraph& graph,
                                            std::string_view start, int depth, bool upward);

// " paternel", " paternelle", " maternel", " maternelle", " (deux côtés)" or "":
// the side of the focus person's family that `ancestor` belongs to.
std::string side_suffix(const graph::FamilyGraph& graph, std::string_view focus,
                        std::string_view ancestor);

}  // namespace detail

}  // namespace corvanthel::domain::neighborhood
