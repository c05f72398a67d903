// The figures of one whole family tree for the dashboard: how many persons,
// how many living, how many family names, the period covered by the recorded
// birth and death dates, the most frequent last names and places, and how
// complete the records are. It states only what the data says: it estimates
// nothing and reads nothing but its arguments.
//
// Pure computation; safe from several threads over the same shared graph.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/domain/places.hpp"

namespace corvanthel::domain::overview {

// A person whose trimmed last name equals this is left out of the family names.
inline constexpr std::string_view UNKNOWN_NAME = "?";

// A last name or a place with the number of times it occurs.
struct NameCount {
  std::string label;
  int count;

  friend bool operator==(const NameCount&, const NameCount&) = default;
};

struct TreeOverview {
  int person_count;
  int living_count;                // vital status living only
  int family_count;                // distinct family-name keys
  std::optional<int> first_year;   // over recorded birth and death dates
  std::optional<int> last_year;
  int with_birth_date;
  int with_birth_place;            // a birth place with a non-empty place key
  int with_parents;                // at least one biological or adoptive parent
  std::vector<NameCount> family_names{};  // most frequent first, at most `limit`
  std::vector<NameCount> places{};        // most cited first, at most `limit`
  int place_count = 0;                    // distinct place keys cited
  std::set<std::string> place_keys{};     // every distinct place key cited

  friend bool operator==(const TreeOverview&, const TreeOverview&) = default;
};

TreeOverview compute_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                              const places::EventsByPerson& events, int limit = 8);

namespace detail {
struct RunFigures;
}  // namespace detail

// The counts of the persons, kept by runs cut as support::run_lengths cuts
// them (by person_hash): the cuts follow the persons themselves. Read only
// once made.
struct CountedRuns {
  std::vector<std::size_t> hashes;  // person_hash of each person, in order
  std::vector<std::size_t> counts;  // persons of each run
  std::vector<std::shared_ptr<const detail::RunFigures>> runs;
};

struct KeptOverview {
  TreeOverview overview;
  CountedRuns runs;
};

// The hash that cuts the runs and names the changed persons.
std::size_t person_hash(std::string_view identifier);

// compute_overview with its counts kept by runs. The runs of `previous` that
// hold the same persons in the same order and none of the `changed` persons
// (their person_hash, sorted) are taken as they are: `changed` must name
// every person whose record, events, parent links or unions differ from
// those `previous` was counted from.
KeptOverview count_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                            const places::EventsByPerson& events, const CountedRuns* previous,
                            const std::vector<std::size_t>& changed, int limit = 8);

namespace detail {

// Trimmed, fully case-folded, decomposed (NFKD), without combining marks.
// Inner white space is kept as it is.
std::string name_key(std::string_view name);

}  // namespace detail

}  // namespace corvanthel::domain::overview
