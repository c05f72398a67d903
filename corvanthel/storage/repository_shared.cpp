// The standard whole-profile values. Their computations, load_graph and
// all_persons, belong to the whole-tree loading operations.
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

std::shared_ptr<const domain::graph::FamilyGraph> FamilyRepository::shared_graph() {
  return cached("graph", [this] { return load_graph(); });
}

std::shared_ptr<const std::vector<Person>> FamilyRepository::shared_persons() {
  return cached("persons", [this] { return all_persons(); });
}

std::shared_ptr<const EventsByPerson> FamilyRepository::shared_events_by_person() {
  return cached("events_by_person", [this] { return events_by_person(); });
}

}  // namespace corvanthel::storage::repository
