// Completeness of a family tree: what is missing or imprecise on each person,
// grouped in eight categories ordered from the most important (who the person
// is) to details, so that the user knows what to look for next. A gap is
// reported only where the data can exist: no death is asked of the living, no
// profession of a child.
//
// Pure computation over values the caller owns and never modifies; it reads
// the clock only when it is not given the day. Several calls may run at once
// on the same shared persons and graph.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::completeness {

// The categories of gaps, the most important first.
inline constexpr std::array<std::string_view, 8> CATEGORIES = {
    "identity", "dates", "parents", "precision", "places", "unions", "details", "sources"};

// A person of vital status unknown born more than this many years before the
// current year counts as dead.
inline constexpr int CERTAIN_DEATH_AGE = 110;
// From this age on a profession and a residence are expected.
inline constexpr int ADULT_AGE = 16;

// The French words of the qualifiers that make a date approximate (every
// qualifier but exact).
inline constexpr std::array<std::pair<models::DateQualifier, std::string_view>, 7> QUALIFIER_WORDS = {{
    {models::DateQualifier::ABOUT, "vers"},
    {models::DateQualifier::BEFORE, "avant"},
    {models::DateQualifier::AFTER, "après"},
    {models::DateQualifier::BETWEEN, "entre deux dates"},
    {models::DateQualifier::OR, "deux dates possibles"},
    {models::DateQualifier::ESTIMATED, "estimée"},
    {models::DateQualifier::CALCULATED, "calculée"},
}};

// The codes of the gaps, in the order the rules add them (union codes may
// repeat, one per union).
inline constexpr std::array<std::string_view, 23> CODES = {
    "last_name",         "first_name",        "gender",          "birth_date",       "death_date",
    "second_parent",     "birth_approximate", "birth_year_only", "birth_month_only", "death_approximate",
    "death_year_only",   "death_month_only",  "birth_place",     "death_place",      "union_date",
    "union_approximate", "union_year_only",   "union_month_only", "union_place",     "profession",
    "residence",         "birth_source",      "death_source"};

// One thing missing or imprecise on a person. Immutable, equal by value.
class Gap {
 public:
  // The category must be one of CATEGORIES and the code one of CODES; any
  // other text is a programming error (support::ValueError).
  Gap(std::string_view category, std::string_view code, std::string label);

  // One of CATEGORIES.
  std::string_view category() const noexcept { return CATEGORIES[category_]; }
  // Its position in CATEGORIES: 0 is the most important.
  std::size_t rank() const noexcept { return category_; }
  // Stable name of what is missing, one of CODES; may repeat in one list.
  std::string_view code() const noexcept { return CODES[code_]; }
  // Short French text for the user.
  std::string_view label() const noexcept { return fixed_label_.data() != nullptr ? fixed_label_ : label_; }

  friend bool operator==(const Gap& left, const Gap& right) noexcept {
    return left.category_ == right.category_ && left.code_ == right.code_ && left.label() == right.label();
  }

 private:
  friend struct GapMaker;
  struct Known {};
  Gap(Known, std::uint8_t category, std::uint8_t code, std::string label)
      : category_(category), code_(code), label_(std::move(label)) {}
  Gap(Known, std::uint8_t category, std::uint8_t code, std::string_view fixed_label)
      : category_(category), code_(code), fixed_label_(fixed_label) {}

  // Positions in CATEGORIES and CODES, and most labels fixed texts of the
  // rules: gaps are many (several per person of a large tree), and only the
  // labels made from data (dates, partners) are copied into each.
  std::uint8_t category_;
  std::uint8_t code_;
  std::string label_;
  std::string_view fixed_label_;  // a static text, or null
};

std::ostream& operator<<(std::ostream& out, const Gap& gap);

// The gaps of one person, the most important first. `person` points to the
// very record examined, in the caller's list: the list must outlive the entry.
struct PersonGaps {
  const models::Person* person = nullptr;
  std::vector<Gap> gaps{};
};

// The events of each person, by person identifier.
using EventsByPerson = support::OrderedMap<std::string, std::vector<models::PersonEvent>>;

// The persons of `persons` that have at least one gap, each with its gaps,
// ordered by their counts of gaps per category (more gaps of a more important
// category first), then by last name and first name in lower case (code-point
// order), then in the order given. Parents and unions are read in `graph`, the
// graph of the whole tree, also where they lead outside `persons`. `today`
// (none: the machine's local date) tells who must be dead and who is a child.
std::vector<PersonGaps> find_gaps(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                                  const EventsByPerson& events,
                                  std::optional<std::chrono::year_month_day> today = std::nullopt);
// The same over records held elsewhere (a chosen part of the tree, such as a
// person's ancestors), without copying them.
std::vector<PersonGaps> find_gaps(std::span<const models::Person* const> persons,
                                  const graph::FamilyGraph& graph, const EventsByPerson& events,
                                  std::optional<std::chrono::year_month_day> today = std::nullopt);

// What find_first_gaps counts over every person with a gap.
struct GapCounts {
  std::size_t persons = 0;  // persons with at least one gap
  std::int64_t gaps = 0;
  std::array<std::int64_t, CATEGORIES.size()> gaps_by_category{};
  std::array<std::int64_t, CATEGORIES.size()> persons_by_category{};  // persons with a gap of the category
};

// The first `keep` entries of find_gaps (all of them when there are fewer),
// in its order, and the counts over all of its entries.
struct GapSearch {
  std::vector<PersonGaps> first{};
  GapCounts counts{};
};
GapSearch find_first_gaps(std::span<const models::Person* const> persons, const graph::FamilyGraph& graph,
                          const EventsByPerson& events, std::size_t keep,
                          std::optional<std::chrono::year_month_day> today = std::nullopt);

// One person with a gap as the order of find_gaps sees it: its identifier,
// its lowered last and first names and its number of gaps per category.
struct RankedPerson {
  std::string identifier;
  std::string lowered_last_name;
  std::string lowered_first_name;
  std::array<std::uint32_t, CATEGORIES.size()> counts{};
};

// Every person with a gap of a search, in the order of find_gaps, and the
// counts: what it takes to bring the search up to date after a few persons
// changed (update_first_gaps) without examining the others again. Compact:
// the gaps themselves are not kept, and the order moves numbers only.
struct GapRanking {
  // The entries, in no order; those of `unused` hold nobody.
  std::vector<RankedPerson> entries{};
  // The places in `entries` of every person with a gap, in the order of
  // find_gaps.
  std::vector<std::uint32_t> order{};
  std::vector<std::uint32_t> unused{};
  GapCounts counts{};

  // The i-th person of the order.
  const RankedPerson& at(std::size_t i) const { return entries[order[i]]; }
};

// find_first_gaps at `today`, which also fills `ranking`.
GapSearch find_first_gaps(std::span<const models::Person* const> persons, const graph::FamilyGraph& graph,
                          const EventsByPerson& events, std::size_t keep, std::chrono::year_month_day today,
                          GapRanking& ranking);

// Brings `ranking`, made by find_first_gaps (or by this function) over the
// persons of an earlier state at the same `today`, up to date for `persons`
// (each identifier once, in the order given), when the gaps of no person
// outside `changed` can differ from that state's: a person's gaps depend on
// its own record and events, on how many parents it has and the gender of a
// single one, on its unions and on its partners' names (those among
// `persons`), and on the day. The order given of persons outside `changed`
// must be the same among them as before. The persons of `changed` leave the
// order and those among `persons` are examined again and put in their
// places; the others keep theirs. Returns the first `keep` entries of the
// order with the counts, as find_first_gaps would, but for the entries of
// persons outside `changed` that `listed` says the caller holds from an
// earlier search: those have a null person and no gaps, and the caller
// takes its own (entry i is that of ranking.at(i)). None when it comes
// upon a person of the order, outside `changed`, that is not among
// `persons` (the ranking does not belong to them): `ranking` is then of no
// use.
std::optional<GapSearch> update_first_gaps(std::span<const models::Person* const> persons,
                                           const graph::FamilyGraph& graph, const EventsByPerson& events,
                                           std::size_t keep, std::chrono::year_month_day today,
                                           const std::set<std::string, std::less<>>& changed,
                                           const std::function<bool(std::string_view)>& listed,
                                           GapRanking& ranking);

namespace detail {

// The name text of each person of the search (first name, a blank, last
// name, trimmed), the later record winning for a repeated identifier. Only
// the partners of unions are ever named, so a name is made when asked for.
// Persons are held by the graph's numbers: a partner is always in the graph.
class Names {
 public:
  Names(std::span<const models::Person* const> persons, const graph::FamilyGraph& graph);
  // The name text, or none when no person of the search has the identifier.
  std::optional<std::string> get(std::string_view identifier) const;
  std::optional<std::string> get(graph::PersonNumber number) const;

 private:
  const graph::FamilyGraph* graph_;
  std::vector<const models::Person*> persons_;  // by graph number, or nullptr
};

// The gaps of one person, in the order of CATEGORIES.
std::vector<Gap> person_gaps(const models::Person& person, const graph::FamilyGraph& graph, const Names& names,
                             std::span<const models::PersonEvent> events, std::chrono::year_month_day today);
// Whether a name says nothing: only "?" and blanks (U+0020), or empty.
bool unknown(std::string_view name) noexcept;
// None for an exact full date; else the code suffix ("approximate",
// "year_only", "month_only") and the words of the label.
std::optional<std::pair<std::string_view, std::string>> imprecision(const models::PartialDate& date);
// Whether the person is dead or must be by now.
bool is_dead(const models::Person& person, std::chrono::year_month_day today) noexcept;

}  // namespace detail
}  // namespace corvanthel::domain::completeness
