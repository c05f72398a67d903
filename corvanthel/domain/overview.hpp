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
struct Tally;
}  // namespace detail

class KeptOverview;

// compute_overview, kept. The persons' identifiers differ from each other.
KeptOverview count_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                            const places::EventsByPerson& events, int limit = 8);

// Brings `kept` up to date with `persons`, `graph` and `events`, the whole
// tree now. `named` holds every identifier whose person was added, removed,
// or has another record, other events, parent links or unions than when
// `kept` was last counted or brought up to date (a person removed with its
// links and unions, as the store removes them, thus names their other
// persons); `records` holds the current records of those of them that are
// persons of `persons`, in any order.
void update_overview(KeptOverview& kept, const std::vector<std::string>& named,
                     std::span<const models::Person> records, std::span<const models::Person> persons,
                     const graph::FamilyGraph& graph, const places::EventsByPerson& events);

// The figures of compute_overview with what each person adds to them (its
// family-name key and spelling, years, place keys and spellings cited, and
// unions with a place), and the counts of every key and spelling: made once,
// then brought up to date from the persons a change names, each person taken
// out and counted again, instead of counted again whole. The order of first
// meeting, which settles ties of counts and of spellings, is read from the
// list of persons only where such a tie decides what is shown.
//
// Its figures leave place_keys empty: cites_place answers for them. A copy
// is a copy of all of it; one writer, or readers only, at a time.
class KeptOverview {
 public:
  KeptOverview();
  ~KeptOverview();
  KeptOverview(const KeptOverview& other);
  KeptOverview& operator=(const KeptOverview& other);
  KeptOverview(KeptOverview&& other) noexcept;
  KeptOverview& operator=(KeptOverview&& other) noexcept;

  const TreeOverview& figures() const { return figures_; }
  // Whether the tree cites this place key (TreeOverview::place_keys).
  bool cites_place(std::string_view key) const;
  std::set<std::string> place_keys() const;

 private:
  friend KeptOverview count_overview(std::span<const models::Person>, const graph::FamilyGraph&,
                                     const places::EventsByPerson&, int);
  friend void update_overview(KeptOverview&, const std::vector<std::string>&, std::span<const models::Person>,
                              std::span<const models::Person>, const graph::FamilyGraph&,
                              const places::EventsByPerson&);

  TreeOverview figures_{};
  std::unique_ptr<detail::Tally> tally_;
};

namespace detail {

// Trimmed, fully case-folded, decomposed (NFKD), without combining marks.
// Inner white space is kept as it is.
std::string name_key(std::string_view name);

}  // namespace detail

}  // namespace corvanthel::domain::overview
