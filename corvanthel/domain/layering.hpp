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
// threads on the same shared graph. On a large tree the sort of the
// identifiers and the index of the persons and their neighbours run in slices
// on a few threads, each slice writing its own output, put together in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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
using Generations = graph::IdentifierMap<int>;

// The rows of the given persons. Only links between two given persons are
// followed; an identifier that the graph does not know is a group of its own.
Generations compute_generations(const graph::FamilyGraph& graph, const graph::IdentifierSet& identifiers);
// The same for a list of identifiers, read as a set (repeats are ignored).
Generations compute_generations(const graph::FamilyGraph& graph, const std::vector<std::string>& identifiers);
Generations compute_generations(const graph::FamilyGraph& graph, std::span<const std::string_view> identifiers);

// The rows with what shows, after a change of the tree, whether they stay:
// for each entry (in the map's order) its group and its count of links in
// the whole graph (parents, adoptive ones included, children and partners,
// as the anchor is chosen), and for each group the entry of its anchor.
// Every group is anchored at its first entry; entries added by an update
// come after them.
struct Layout {
  Generations generations;
  std::vector<std::uint32_t> group_of;   // by entry
  std::vector<int> connections;          // by entry
  std::vector<std::uint32_t> anchor_of;  // by group
  bool acyclic = true;                   // no given person on (or below) a cycle of filiation links
};
Layout compute_layout(const graph::FamilyGraph& graph, std::span<const std::string_view> identifiers);

}  // namespace corvanthel::domain::layering
