// The suggestion of a root person for a tree that has none: the person with
// the most known ancestors by filiation and, on a tie, the latest birth year
// (an undated birth counting below every year), then the earliest in the list.
// Research usually starts from one person and climbs, so a child and their
// sibling share their ancestors while their parent has one level fewer.
//
// Pure computation over a graph it never modifies; safe from several threads.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"

namespace corvanthel::domain::root {

// The suggested person (a copy of the entry of `persons`) and their number of
// known ancestors (at least 1), or none when nobody in the list has a known
// ancestor. `persons` is every person of the tree in the caller's order; the
// order decides the last tie-break.
std::optional<std::pair<models::Person, int>> suggest_root(std::span<const models::Person> persons,
                                                           const graph::FamilyGraph& graph);

namespace detail {

// The same answer by the plain method: one ancestor walk per person. The
// public function gives exactly this result with far fewer walks.
std::optional<std::pair<models::Person, int>> suggest_root_by_walks(std::span<const models::Person> persons,
                                                                    const graph::FamilyGraph& graph);

}  // namespace detail

}  // namespace corvanthel::domain::root
