// The completeness report of one profile: for each category of gap, how many
// gaps the persons examined have and how many of them have one, and the list
// of the persons with at least one gap, the most important first. The whole
// tree is examined, or only the root person and its ancestors.
//
// Which gaps a person has, and the order of the persons, belong to the
// completeness search (domain::completeness::find_gaps); this module chooses
// the persons examined, counts, caps the list and converts the result. It
// keeps no state of its own: the search runs over the cached persons, graph
// and events of the current database state, judged at the current day, and
// its report is kept in the repository's cache for that state and that day,
// so that asking again before any write, on the same day, gives the same
// answer without running the search again. With the report the cache keeps
// the order of every person examined with a gap (a GapRanking): after this
// repository's own writes, only the persons whose gaps the write can change
// are examined again and put in their places, the others keeping theirs
// and their entries in the report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/http/record.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::api::completeness {

using storage::repository::FamilyRepository;

// The most persons listed in one report; every count covers all the persons
// examined.
inline constexpr std::size_t MAXIMUM_PERSONS = 5000;

struct GapSchema {
  std::string category;
  std::string code;
  std::string label;

  static const http::Record<GapSchema>& record();
};

struct IncompletePerson {
  std::string identifier;
  // First name, a blank and last name as stored, trimmed; "?" when nothing
  // is left.
  std::string display_name;
  // The year of the (first) date of the birth or death; null without a date.
  std::optional<std::int64_t> birth_year;
  std::optional<std::int64_t> death_year;
  std::vector<GapSchema> gaps;

  static const http::Record<IncompletePerson>& record();
};

struct CategoryCount {
  std::string id;
  std::int64_t gaps = 0;
  std::int64_t persons = 0;

  static const http::Record<CategoryCount>& record();
};

struct CompletenessReport {
  std::string scope;
  bool root_missing = false;
  std::int64_t examined = 0;
  std::int64_t complete = 0;
  std::int64_t gaps = 0;
  std::vector<CategoryCount> categories;
  std::vector<IncompletePerson> persons;

  static const http::Record<CompletenessReport>& record();
};

// `scope` is "all" or "ancestors" (the route refuses any other text); gaps
// are judged at `today` (none: the machine's local date).
CompletenessReport read_completeness(FamilyRepository& repository, std::string_view scope,
                                     std::optional<std::chrono::year_month_day> today = std::nullopt);

// The router: prefix PROFILE_PREFIX, tag "complétude"; GET "/completeness"
// with the query parameter scope ("all" by default). The state must outlive it.
http::Router router(const dependencies::ApplicationState& state);

namespace detail {

// The names of the kept reports begin with this.
inline constexpr std::string_view CACHE_PREFIX = "completeness:";

// The report the route answers: read_completeness at the current day, kept in
// the repository's cache for the database state it was computed in and for
// that day (everything it reads belongs to the state, but the day), shared
// read-only.
std::shared_ptr<const CompletenessReport> shared_completeness(FamilyRepository& repository,
                                                              std::string_view scope);

}  // namespace detail

}  // namespace corvanthel::api::completeness
