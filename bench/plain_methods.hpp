// The generation rows and the birth years by the plain method, one step
// after the other on one thread: the measure that the tests hold the
// sliced computations to, and the benchmarks' "before". compute_generations
// and compute_birth_years give exactly these entries, in the same order.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "corvanthel/domain/chronology.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/layering.hpp"
#include "corvanthel/domain/models.hpp"

namespace corvanthel::domain::layering::detail {

Generations compute_generations_plainly(const graph::FamilyGraph& graph, const std::vector<std::string>& identifiers);

}  // namespace corvanthel::domain::layering::detail

namespace corvanthel::domain::chronology::detail {

// For `today` as the current year.
BirthYears compute_birth_years_plainly(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                                       const layering::Generations& generations, int today);

}  // namespace corvanthel::domain::chronology::detail
