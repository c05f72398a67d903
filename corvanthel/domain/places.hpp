// Places are free text ("Nantes", "St-Herblain, 44"); the same text written
// with other capitals, accents or spaces names the same place. This module
// gives the tidy form of a place text (its label), its key (under which the
// coordinates of the place are stored and looked up), the record of a place
// with its coordinates, the texts to try with a geocoder, the located facts of
// a person, the label of every place of a family, and the journey of a person
// over the years for the map.
//
// Pure computation: no storage, network, clock or lock; safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::places {

// How the coordinates of a place were obtained; stored and sent as its value.
enum class PlaceStatus { FOUND, NOT_FOUND, MANUAL };

constexpr std::string_view to_value(PlaceStatus status) noexcept {
  switch (status) {
    case PlaceStatus::FOUND: return "found";
    case PlaceStatus::NOT_FOUND: return "not_found";
    case PlaceStatus::MANUAL: return "manual";
  }
  return {};
}
// The member whose value equals the text exactly; otherwise a plain
// support::ValueError, never a DomainError.
PlaceStatus parse_place_status(std::string_view text);
// Members order as their value texts do.
constexpr bool operator<(PlaceStatus left, PlaceStatus right) noexcept { return to_value(left) < to_value(right); }
constexpr bool operator>(PlaceStatus left, PlaceStatus right) noexcept { return right < left; }
constexpr bool operator<=(PlaceStatus left, PlaceStatus right) noexcept { return !(right < left); }
constexpr bool operator>=(PlaceStatus left, PlaceStatus right) noexcept { return !(left < right); }
constexpr std::strong_ordering operator<=>(PlaceStatus left, PlaceStatus right) noexcept {
  return to_value(left) <=> to_value(right);
}
std::ostream& operator<<(std::ostream& out, PlaceStatus status);

// A place with its coordinates, when they are known. Checks nothing: a
// NOT_FOUND place simply carries no coordinates.
struct Place {
  std::string key;                           // place_key of the text
  std::string label;                         // the text as first written in the family
  PlaceStatus status;
  std::optional<std::string> query{};        // the text sent to the geocoder, when it differs from the label
  std::optional<double> latitude{};          // degrees
  std::optional<double> longitude{};         // degrees
  std::optional<std::string> display_name{}; // the full name the geocoder returned

  // Both coordinates present (0.0 counts as present).
  bool is_located() const noexcept { return latitude.has_value() && longitude.has_value(); }

  friend bool operator==(const Place&, const Place&) = default;
};

// The events of a family, by person identifier.
using EventsByPerson = support::OrderedMap<std::string, std::vector<models::PersonEvent>>;

// Runs of white space become one blank; blanks, commas and semicolons are
// removed at both ends. Case, accents, hyphens and full stops are kept.
std::string clean_place_text(std::string_view text);

// The cleaned text, fully case-folded, decomposed (NFKD), without combining
// marks. An empty key means the text names no usable place.
std::string place_key(std::string_view text);

// The texts to try with a geocoder, most precise first (at most three):
// abbreviated saints spelled out ("St-" gives "Saint-", "Ste " gives
// "Sainte-"), then the whole text, its named parts (parts made only of digits
// and blanks, such as a department code, left out), and the first named part.
std::vector<std::string> geocoding_queries(std::string_view text);

// The labels of a family's places: place key to the first text written for
// it (cleaned), keys in the order first met (each person's birth, union
// starts, events, death, persons in the given order). No key is empty.
support::OrderedMap<std::string, std::string> place_labels(std::span<const models::Person> persons,
                                                            const graph::FamilyGraph& graph,
                                                            const EventsByPerson& events);

// ---------------------------------------------------------------------------
// Journeys

// A dated place of a person's life, where the person is from `year` on.
struct Stop {
  int year;
  std::string place_key;
  std::string kind;  // "union", "event" or "death" ("birth" is the origin, never a stop)

  friend bool operator==(const Stop&, const Stop&) = default;
};

// Where a person was over the years.
struct Journey {
  std::string person_identifier;
  int start_year;      // the birth, known or estimated
  int end_year;        // the death, or an estimate
  std::string origin;  // key of the place before the first stop (the birth place when known)
  std::vector<Stop> stops{};

  friend bool operator==(const Journey&, const Journey&) = default;
};

// Orders the facts of one year.
inline constexpr std::array<std::pair<std::string_view, int>, 4> STOP_KIND_ORDER = {
    {{"birth", 0}, {"union", 1}, {"event", 2}, {"death", 3}}};
// Years for which a person without a dated death, and not living, is shown at least.
inline constexpr int ASSUMED_LIFESPAN = 70;

// The journey of a person from the located facts of their life, or none when
// no place or no date is known. `events` are the person's own events;
// `birth_year` is the recorded or estimated birth year, if any.
std::optional<Journey> build_journey(const models::Person& person, const graph::FamilyGraph& graph,
                                     std::span<const models::PersonEvent> events, std::optional<int> birth_year,
                                     int current_year);

namespace detail {

// One located fact of a person's life.
struct Fact {
  std::optional<models::PartialDate> date;
  std::string place;       // as written, never empty
  std::string_view kind;   // "birth", "union", "event" or "death"

  friend bool operator==(const Fact&, const Fact&) = default;
};

// A located fact with the key of its place.
struct KeyedFact {
  Fact fact;
  std::string key;
};

// The located facts of a person with their keys (as facts_of gives them):
// what a journey is made of before the birth year is known.
std::vector<KeyedFact> keyed_facts_of(const models::Person& person, const graph::FamilyGraph& graph,
                                      std::span<const models::PersonEvent> events);
// The journey made of them: build_journey is journey_of(person,
// keyed_facts_of(person, graph, events), birth_year, current_year).
std::optional<Journey> journey_of(const models::Person& person, std::vector<KeyedFact> facts,
                                  std::optional<int> birth_year, int current_year);

// The replacement of an abbreviated saint's prefix ("ste" in any case gives
// "Sainte-", anything else "Saint-").
std::string saint(std::string_view prefix);

// The located facts of a person: birth, union starts (in the graph's order),
// the given events (in their order), death; facts whose place has an empty key
// are left out. Dates are copied as they are, none included.
std::vector<Fact> facts_of(const models::Person& person, const graph::FamilyGraph& graph,
                           std::span<const models::PersonEvent> events);

// The last year shown of a journey.
int end_year(const models::Person& person, int start_year, const std::vector<int>& years, int current_year);

// A key of place_labels with what its label was made from: the first text
// citing it (the label is that text cleaned) and the graph number of the
// person of that text (the first citing the key), how many located facts
// cite it and whether all of them have that very text.
struct LabelKey {
  std::string key;
  std::string text;
  graph::PersonNumber holder = graph::NO_PERSON;
  std::uint32_t count = 0;
  bool uniform = true;
};

// place_labels with what lets a write's changes be followed: the keys
// (numbered in `keys`) of the located facts of each person, by the person's
// graph number (the facts of number n are facts[offsets[n]] up to
// facts[offsets[n + 1]]); `numbered` is false when a person has no number.
struct IndexedLabels {
  support::OrderedMap<std::string, std::string> labels;
  std::vector<LabelKey> keys;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> facts;
  bool numbered = true;
};

// The same labels as place_labels (the same order), indexed.
IndexedLabels indexed_place_labels(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                                   const EventsByPerson& events);

}  // namespace detail

}  // namespace corvanthel::domain::places
