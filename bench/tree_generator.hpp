// A synthetic family tree for tests and benchmarks, the same for the same
// options on every machine (its own random generator, no library
// distribution). From a thousand to a million persons, it holds:
// - family lines of several generations founded between 1550 and 1900, with
//   children marrying spouses from outside, second unions (after a divorce or
//   a death), partial and qualified dates (about, before, after, between, or,
//   estimated, calculated) and undated persons, French places written in
//   several ways ("Saint-Herblain", "St-Herblain, 44", "NANTES "), events with
//   places, and a few unknown names ("?");
// - adoptive, foster and guardian links;
// - a collapsed pedigree: twenty generations of cousins marrying cousins;
// - long undated chains under a single dated ancestor;
// - one large block of persons sharing one surname;
// - a few impossible dates (a child born before a parent, a parent aged five,
//   a life of 140 years, a union before a partner's birth) that the records
//   accept but the analyses report.
// Every filiation link goes from a person made earlier to one made later, so
// the links respect the three link rules of the family graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/domain/places.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::bench {

struct TreeOptions {
  std::size_t person_count = 1000;  // at least 200
  std::uint64_t seed = 1;
};

struct SyntheticTree {
  std::vector<domain::models::Person> persons;
  std::vector<domain::models::ParentLink> parent_links;
  std::vector<domain::models::Union> unions;
  std::vector<domain::models::PersonEvent> events;

  // Landmarks, for tests and benchmarks.
  std::vector<std::string> pedigree_bottom;  // last generation of the collapsed pedigree
  std::vector<std::string> chain;            // the longest undated chain, its dated top first
  std::string block_surname;                 // the surname of the large block
  std::vector<std::string> impossible;       // persons given an impossible date

  support::OrderedMap<std::string, domain::models::Gender> genders() const;
  domain::places::EventsByPerson events_by_person() const;
  domain::graph::FamilyGraph graph() const;
  std::vector<std::string> identifiers() const;
};

// Builds a tree of exactly `options.person_count` persons.
SyntheticTree generate_tree(const TreeOptions& options);

// A hostile block for the duplicate search: `count` persons "Ai0 Dupont",
// "Ai1 Dupont"… (no gender, no date, as a bare GEDCOM gives them), in
// parent and child pairs (Ai0 parent of Ai1, Ai2 of Ai3…), `count` even.
SyntheticTree same_surname_pairs(std::size_t count);

// Another one: a couple (Pierre Dupont, Marie Durand) and `count` undated
// children all named Jean Dupont.
SyntheticTree alike_undated_children(std::size_t count);

}  // namespace corvanthel::bench
