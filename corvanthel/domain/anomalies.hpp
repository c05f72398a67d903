// Anomalies of a family tree: facts that cannot be (errors), that are possible
// but unlikely (warnings), and persons that are probably entered twice
// (duplicates, found by the person matching). Each anomaly carries a stable
// code, a severity, a French sentence naming the persons involved, and those
// persons' identifiers, the person to open first in first place.
//
// Dates are often partial or approximate. A rule raises an error only when the
// last possible day of one date precedes the first possible day of the other
// (models::is_certainly_before), so that missing parts can never undo it; ages
// are whole years, compared with limits widened by VAGUE_MARGIN when a date
// measured is about, estimated or calculated.
//
// Everything here is a pure computation over values the caller owns: it reads
// no storage, no clock (other than the local date when no day is given), takes
// no lock and never modifies its arguments, so it may run on the shared cached
// graph and persons from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/domain/anomaly_duplicates.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::anomalies {

// How serious an anomaly is; stored and transmitted as its value text.
enum class Severity { ERROR, WARNING, DUPLICATE };

constexpr std::string_view to_value(Severity severity) noexcept {
  switch (severity) {
    case Severity::ERROR: return "error";
    case Severity::WARNING: return "warning";
    case Severity::DUPLICATE: return "duplicate";
  }
  return {};
}
inline std::string to_string(Severity severity) { return std::string(to_value(severity)); }
// The member whose value is exactly the text; any other text throws a plain
// support::ValueError.
Severity parse_severity(std::string_view text);
std::ostream& operator<<(std::ostream& out, Severity severity);

// The form of every anomaly key: a code of 1 to 40 lowercase letters or
// underscores, then one to three identifiers, each after a colon. Whole text
// (a trailing line feed is refused).
inline constexpr std::string_view KEY_PATTERN = "^[a-z_]{1,40}(:[0-9a-f]{32}){1,3}$";
// True exactly when the whole text matches KEY_PATTERN.
bool matches_key_pattern(std::string_view text) noexcept;

// Something wrong or unlikely in the tree. Immutable; equal when its four
// fields are.
class Anomaly {
 public:
  Anomaly(std::string code, Severity severity, std::string message, std::vector<std::string> persons);

  // Stable name of the rule broken (lowercase ASCII letters and underscores).
  const std::string& code() const noexcept { return code_; }
  Severity severity() const noexcept { return severity_; }
  // French sentence for the user.
  const std::string& message() const noexcept { return message_; }
  // One to three identifiers, the person to open first in first place.
  const std::vector<std::string>& persons() const noexcept { return persons_; }

  // The code, then ":" and each identifier of persons in order. It leaves the
  // message out on purpose: the years and names in it change when the data is
  // edited, and a key stored to ignore an anomaly must keep matching it.
  std::string key() const;

  friend bool operator==(const Anomaly&, const Anomaly&) = default;

 private:
  std::string code_;
  Severity severity_;
  std::string message_;
  std::vector<std::string> persons_;
};

std::ostream& operator<<(std::ostream& out, const Anomaly& anomaly);

// Limits of the rules, in whole years or days. This MAXIMUM_AGE (an age at
// death, or of a person recorded as living, that still raises no warning) is
// not the domain model's models::MAXIMUM_AGE (130, the bound of an age stated
// at an event).
inline constexpr int MAXIMUM_AGE = 110;
inline constexpr int MINIMUM_PARENT_AGE = 13;
inline constexpr int MAXIMUM_MOTHER_AGE = 55;
inline constexpr int MAXIMUM_FATHER_AGE = 80;
inline constexpr int MINIMUM_UNION_AGE = 12;
// Widening of an age limit when a date measured is vague.
inline constexpr int VAGUE_MARGIN = 5;
// Longest time from the death of a parent who is not the mother to the birth
// of the child that raises no error, when both dates are exact days.
inline constexpr int POSTHUMOUS_DAYS = 300;
// Births of one mother at most this many days apart are twins.
inline constexpr int TWIN_DAYS = 2;
// Births of one mother fewer days apart than this (and not twins) raise a warning.
inline constexpr int MINIMUM_SIBLING_DAYS = 270;

// The events of each person, by person identifier.
using EventsByPerson = support::OrderedMap<std::string, std::vector<models::PersonEvent>>;

namespace detail {

// Texts by number, only ever appended to, in chunks: a copy shares the
// chunks, and a chunk that a copy shares is never changed again (the next
// text appended goes into a copy of it), so that copies taken on one thread
// may be read on others while the original grows.
class SharedTexts {
 public:
  std::uint32_t size() const noexcept { return size_; }
  const std::string& operator[](std::uint32_t number) const {
    return (*chunks_[number / CHUNK])[number % CHUNK];
  }
  std::uint32_t append(std::string text);
  // A copy that later appends leave as it is.
  SharedTexts share() const;

 private:
  static constexpr std::uint32_t CHUNK = 1024;
  std::vector<std::shared_ptr<std::vector<std::string>>> chunks_;
  std::uint32_t size_ = 0;
  // Whether a copy shares the last chunk.
  mutable bool last_shared_ = false;
};

}  // namespace detail

// The anomalies of one search in their order, held compactly: first the
// records kept (the rules' anomalies; every anomaly when the search was made
// whole without its kept state), then the probable duplicates as the list
// of the search's duplicates, each record made when asked for. Immutable
// once made; safe to read from several threads.
class SearchedAnomalies {
 public:
  SearchedAnomalies() = default;
  SearchedAnomalies(std::vector<std::shared_ptr<const Anomaly>> records, DuplicateAnomalies duplicates)
      : records_(std::move(records)), duplicates_(std::move(duplicates)) {}

  std::size_t size() const noexcept { return records_.size() + duplicates_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // How many come first as records; the duplicates follow them.
  std::size_t record_count() const noexcept { return records_.size(); }
  const DuplicateAnomalies& duplicates() const noexcept { return duplicates_; }

  // Any position; those past the records are read from the duplicates
  // (DuplicateAnomalies::at).
  Severity severity(std::size_t position) const {
    return position < records_.size() ? records_[position]->severity() : Severity::DUPLICATE;
  }
  // How many identifiers the anomaly names (1 to 3), and each in order.
  std::size_t person_count(std::size_t position) const {
    return position < records_.size() ? records_[position]->persons().size() : 2;
  }
  std::string_view person(std::size_t position, std::size_t n) const;
  // Anomaly::key of the anomaly, made now.
  std::string key(std::size_t position) const;
  // The anomaly's record: the one kept, or one made now for a duplicate.
  std::shared_ptr<const Anomaly> anomaly(std::size_t position) const;
  // Whether the record at `position` is the one at `other_position` of
  // `other`, kept from one search to the next (both below record_count()).
  bool same(std::size_t position, const SearchedAnomalies& other, std::size_t other_position) const noexcept {
    return records_[position] == other.records_[other_position];
  }

 private:
  std::vector<std::shared_ptr<const Anomaly>> records_;
  DuplicateAnomalies duplicates_;
};

// Every anomaly of one tree: errors first, then warnings, then probable
// duplicates; within a severity by the position of the anomaly's first person
// in `persons` (first appearance), then by code; equal keys keep the order in
// which the rules found them. `today` is the day against which future dates and
// the age of living persons are measured; none means the machine's local date.
// Links and unions that reach a person absent from `persons` are skipped.
std::vector<Anomaly> find_anomalies(const std::vector<models::Person>& persons,
                                    const graph::FamilyGraph& graph, const EventsByPerson& events,
                                    std::optional<std::chrono::year_month_day> today = std::nullopt);

// The anomaly search kept between states of one tree, so that after a change
// only what the change can reach is searched again: the anomalies produced at
// each person's turn of the walk (its own rules, its parent links, the unions
// reached first from it, and for a woman the births of her children), and the
// probable duplicates found in each block of last names. Its anomalies() are
// always those that find_anomalies gives for the inputs last given, in the
// same order.
//
// The inputs are those of find_anomalies, with conditions that the store's
// values meet: identifiers are unique among the persons, the graph knows
// every person and nobody else, and from one call to the next the persons not
// named as changed keep their order among themselves. Inputs that fail them
// are searched whole (the kept state is then rebuilt or left aside). The
// events are read during a call only. Where the duplicates are many, the
// results read the duplicate table of the persons and graph it was made
// from: given as shared values, those are kept alive with it; given as
// plain references, the search keeps copies of them.
//
// Not safe for calls from several threads on one object; the list returned by
// result() is immutable and may be kept and read anywhere after later calls.
class AnomalySearch {
 public:
  // The whole search of one state.
  AnomalySearch(const std::vector<models::Person>& persons, const graph::FamilyGraph& graph,
                const EventsByPerson& events, std::optional<std::chrono::year_month_day> today = std::nullopt);
  AnomalySearch(std::shared_ptr<const std::vector<models::Person>> persons,
                std::shared_ptr<const graph::FamilyGraph> graph, const EventsByPerson& events,
                std::optional<std::chrono::year_month_day> today = std::nullopt);
  ~AnomalySearch();
  AnomalySearch(AnomalySearch&&) noexcept;
  AnomalySearch& operator=(AnomalySearch&&) noexcept;

  // Brings the search to a new state of the same tree. `changed` names every
  // person whose record, events, parent links or unions differ from the state
  // of the previous call (persons added or removed included); for a link or a
  // union one of its two persons is enough, and the relatives that a change
  // reaches are found here. The persons may come in a new order (a changed
  // name moves its person). A day other than the previous one (none: the
  // machine's local date) searches everything again. When the call throws,
  // the next one searches everything.
  void update(const std::vector<models::Person>& persons, const graph::FamilyGraph& graph,
              const EventsByPerson& events, std::span<const std::string> changed,
              std::optional<std::chrono::year_month_day> today = std::nullopt);
  void update(std::shared_ptr<const std::vector<models::Person>> persons,
              std::shared_ptr<const graph::FamilyGraph> graph, const EventsByPerson& events,
              std::span<const std::string> changed, std::optional<std::chrono::year_month_day> today = std::nullopt);

  // The anomalies of the last inputs in their order, the records of the
  // rules shared with the later results that keep them: result() is the list
  // find_anomalies gives, anomaly for anomaly; anomalies() a copy of it.
  using Anomalies = SearchedAnomalies;
  std::shared_ptr<const Anomalies> result() const noexcept { return result_; }
  std::vector<Anomaly> anomalies() const;
  // The day against which the last search measured dates.
  std::chrono::year_month_day day() const noexcept { return day_; }
  // How the records of result() came from the previous call's result:
  // after a call that kept the state, the positions among them (increasing)
  // of those that the previous result did not hold, every other one being
  // one of the previous result's records (SearchedAnomalies::same), in the
  // same order among themselves; nullptr when the last call searched
  // everything.
  const std::vector<std::uint32_t>* fresh_positions() const noexcept { return kept_ ? &fresh_ : nullptr; }

  // What is kept between calls (internal to the search).
  struct State;

 private:
  // The inputs of a call, and what keeps them alive (none: plain references).
  struct Inputs;
  AnomalySearch(const Inputs& inputs, const EventsByPerson& events, std::chrono::year_month_day day);
  void update(const Inputs& inputs, const EventsByPerson& events, std::span<const std::string> changed,
              std::chrono::year_month_day day);

  std::chrono::year_month_day day_;
  std::unique_ptr<State> state_;
  std::shared_ptr<const Anomalies> result_;
  bool kept_ = false;
  std::vector<std::uint32_t> fresh_;
};

namespace detail {

// How messages name a person: first name, a blank, last name, as stored, then
// trimmed (not display_name: a person whose names are "?" is "? ?").
std::string name(const models::Person& person);
// Whether one of the dates is about, estimated or calculated.
bool vague(const models::PartialDate& date) noexcept;
bool vague(const models::PartialDate& first, const models::PartialDate& second) noexcept;
// Whole years from `first` to `second`, a missing month or day counting as
// equal; qualifiers and second dates play no part. May be negative.
int years_between(const models::PartialDate& first, const models::PartialDate& second) noexcept;
// Days from `first` to `second` (proleptic Gregorian), only when both are
// plain days: none when either has no day, is vague or has a second date.
std::optional<int> days_between(const models::PartialDate& first,
                                const models::PartialDate& second) noexcept;

// The anomalies of one person alone, in the order the rules find them.
std::vector<Anomaly> person_anomalies(const models::Person& person,
                                      std::span<const models::PersonEvent> events,
                                      const models::PartialDate& today);
// The anomalies of one filiation link (at most two).
std::vector<Anomaly> parent_anomalies(const models::Person& parent, const models::Person& child,
                                      models::ParentLinkKind kind);
// The anomalies of one union, the first partner's, then the second's.
std::vector<Anomaly> union_anomalies(const models::Union& union_record, const models::Person& first,
                                     const models::Person& second);
// Births of one mother too close together: one anomaly at most per pair of
// neighbouring births.
std::vector<Anomaly> sibling_anomalies(const models::Person& mother,
                                       std::span<const models::Person* const> children);
// A probable duplicate as an anomaly about (first, second), naming `first`
// (the record of duplicate.first) with the evidence beyond the two names.
Anomaly duplicate_anomaly(const matching::Duplicate& duplicate, const models::Person& first);

}  // namespace detail
}  // namespace corvanthel::domain::anomalies
