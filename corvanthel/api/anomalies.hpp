// The anomaly report of one profile: every impossible or unlikely date or link
// and every probable duplicate that the anomaly search finds, counted by
// severity and listed, split into the anomalies still reported and those the
// user marked as correct; and the two actions that mark an anomaly (ignore)
// and report it again (restore).
//
// A mark is the anomaly's key (its rule's code and the identifiers of its
// persons, joined by ":") stored in the table ignored_anomalies of the profile
// database. It survives restarts, holds while the rule and the persons stay
// the same whatever else changes in their data, and is removed only by
// restore: a key stored before any anomaly has it hides that anomaly from its
// first appearance.
//
// The search runs at most once per database state, in the repository's cache
// entry "anomalies", and keeps the day of its computation until the next
// write. The report and the person page (through the split by the marks,
// split_anomalies) share it.
// A change of marks alone cannot change what the search finds (it reads
// persons, links, unions, events and the day, never the marks), so ignore and
// restore carry the search's result, the persons, graph and events it was
// computed from, and the other values that marks cannot change (the name
// search index, suggestions, completeness reports, review list) over to the
// state after their write, unless another connection wrote meanwhile or (for
// the search) the day changed since the computation; the next answer is then
// the one a new search would give, without running it.
//
// Every function takes the repository's lock only for its own reads (the
// cached values are shared read-only between threads); ignore and restore
// hold it from their write to the carry-over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/domain/anomalies.hpp"
#include "corvanthel/http/record.hpp"
#include "corvanthel/http/router.hpp"

// Severity travels as its value text.
template <>
struct corvanthel::http::EnumNames<corvanthel::domain::anomalies::Severity> {
  static constexpr std::string_view name = "Severity";
  static const std::vector<std::pair<corvanthel::domain::anomalies::Severity, std::string_view>>& values();
};

namespace corvanthel::api::anomalies {

using domain::anomalies::Anomaly;
using domain::anomalies::Severity;
using storage::repository::FamilyRepository;

// The most anomalies listed in each of the two lists of the report; the
// counts are never capped.
inline constexpr std::size_t MAXIMUM_ANOMALIES = 500;
// The form of a key that ignore and restore accept: a rule code of 1 to 40
// lowercase ASCII letters or underscores, then one to three person
// identifiers, each after ":". The whole text must match.
inline constexpr std::string_view ANOMALY_KEY_REGEX = domain::anomalies::KEY_PATTERN;
const http::Pattern& anomaly_key_pattern();

// The name of the search's entry in the repository's cache.
inline constexpr std::string_view ANOMALIES_CACHE_NAME = "anomalies";

// ---------------------------------------------------------------------------
// Records of the API

// A person involved in an anomaly: "?" as the name when no person of the tree
// has the identifier.
struct AnomalyPerson {
  std::string identifier;
  std::string display_name;

  static const http::Record<AnomalyPerson>& record();
};

struct AnomalySchema {
  std::string key;
  std::string code;
  Severity severity = Severity::ERROR;
  std::string message;
  std::vector<AnomalyPerson> persons;

  static const http::Record<AnomalySchema>& record();
};

// The counts cover every current anomaly; the lists hold the first
// MAXIMUM_ANOMALIES of each kind in the search's order.
struct AnomalyReport {
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::int64_t duplicates = 0;
  std::int64_t ignored = 0;
  std::vector<AnomalySchema> items;
  std::vector<AnomalySchema> ignored_items;

  static const http::Record<AnomalyReport>& record();
};

// The body of ignore and restore; other members are ignored.
struct AnomalyKey {
  std::string key;

  static const http::Record<AnomalyKey>& record();
};

// ---------------------------------------------------------------------------
// Functions

// A list of anomalies of the cached search result: the values themselves are
// the shared, immutable ones of the cache, which the list keeps alive; the
// list is the caller's own. Iterating gives const Anomaly&.
class AnomalyList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Anomaly;
    using difference_type = std::ptrdiff_t;
    using pointer = const Anomaly*;
    using reference = const Anomaly&;

    const_iterator() = default;
    explicit const_iterator(std::vector<const Anomaly*>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { const_iterator was = *this; ++at_; return was; }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { const_iterator was = *this; --at_; return was; }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    std::vector<const Anomaly*>::const_iterator at_{};
  };
  using iterator = const_iterator;
  using value_type = Anomaly;
  using size_type = std::size_t;

  AnomalyList() = default;
  AnomalyList(std::shared_ptr<const void> owner, std::vector<const Anomaly*> items)
      : owner_(std::move(owner)), items_(std::move(items)) {}

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const Anomaly& operator[](std::size_t index) const { return *items_[index]; }
  const Anomaly& front() const { return *items_.front(); }
  const Anomaly& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

 private:
  std::shared_ptr<const void> owner_;
  std::vector<const Anomaly*> items_;
};

// The anomalies of the tree whose key is not marked, in the search's order,
// not capped; the records of the probable duplicates are made for the list
// (the person page reads the split and its index instead).
AnomalyList tree_anomalies(FamilyRepository& repository);

// The report; the two POST handlers answer it after their write.
AnomalyReport read_anomalies(FamilyRepository& repository);
// Store the key (unless stored) or remove it (if stored), whatever anomalies
// exist, then answer the report of the state after the write. The write is
// committed before the answer is computed.
AnomalyReport ignore_anomaly(const AnomalyKey& data, FamilyRepository& repository);
AnomalyReport restore_anomaly(const AnomalyKey& data, FamilyRepository& repository);

// The router: prefix PROFILE_PREFIX, tag "anomalies"; GET "/anomalies", POST
// "/anomalies/ignore" and "/anomalies/restore". The state must outlive it.
http::Router router(const dependencies::ApplicationState& state);

namespace detail {

// Every anomaly of the tree, marked or not, with what the report needs of
// them computed once: the cached search result, shared read-only.
struct SearchResult {
  // The day the search measured future dates and ages against.
  std::chrono::year_month_day day;
  // The anomalies, held compactly by the search that found them (the
  // records of its rules shared with its later results too).
  std::shared_ptr<const domain::anomalies::AnomalySearch::Anomalies> anomalies;
  // The key of the anomaly at `position`, made when asked for.
  std::string key(std::size_t position) const { return anomalies->key(position); }
  // The search kept for the next state: after this repository's own writes
  // it is brought up to date (under the repository's lock) instead of run
  // again, and moves on to the next result.
  std::shared_ptr<domain::anomalies::AnomalySearch> kept;
  // A number no other result of the process bears.
  std::uint64_t serial = 0;
  // For a result brought up to date from an earlier one: that one's serial,
  // and by position among the records (the anomalies before the
  // duplicates) the record's position in it (FRESH for the records it did
  // not hold). Serial 0 and no positions for a search made from nothing.
  static constexpr std::uint32_t FRESH = 0xFFFFFFFFu;
  std::uint64_t earlier_serial = 0;
  std::vector<std::uint32_t> earlier_positions;
};
std::shared_ptr<const SearchResult> all_anomalies(FamilyRepository& repository);

// The keys marked as correct that tree_anomalies leaves out, at the same
// state.
std::shared_ptr<const std::set<std::string>> marked_keys(FamilyRepository& repository);

// The search's result split by the marks of one database state (marks live
// in the database, so the split is a value of that state like the search
// itself): what the report and the person page read, from one search.
struct Split {
  std::shared_ptr<const SearchResult> search;
  // The keys marked as correct that the split was made with.
  std::set<std::string> marked;
  // Positions of the records in the search's list (the duplicates that
  // follow them are not among these).
  std::vector<std::uint32_t> reported;
  std::vector<std::uint32_t> ignored;
  // The duplicates whose key is marked, in the list's order; every other
  // duplicate is reported.
  std::vector<domain::anomalies::DuplicateAnomalies::Entry> ignored_duplicates;
  // Whether the duplicate is marked.
  bool is_ignored(const domain::anomalies::DuplicateAnomalies::Entry& entry) const;
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::int64_t duplicates = 0;
};
// The split of the current state (of the thread's read snapshot), from the
// search of that state; one search however many values a page derives from it.
std::shared_ptr<const Split> split_anomalies(FamilyRepository& repository);

// Where a new search takes its day: the machine's local date, unless a test
// sets another source before serving (not safe while requests run).
using DaySource = std::chrono::year_month_day (*)();
void set_day_source(DaySource source);

// AnomalySchema records of the anomalies, in the same order, the persons named
// from the repository's persons as they are now.
std::vector<AnomalySchema> schemas(FamilyRepository& repository, const AnomalyList& anomalies);

}  // namespace detail

}  // namespace corvanthel::api::anomalies
