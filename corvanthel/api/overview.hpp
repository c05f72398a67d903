// The dashboard of a profile: how many persons, living persons, families,
// generations, unions, events and documents its tree holds, the period its
// birth and death dates cover, how complete the births are, how many places
// it cites and how many of them are on the map, the most frequent family
// names and places, and the persons changed last.
//
// The figures come from the domain's compute_overview over the cached
// persons and graph, the generation rows of the graph module, and a few
// counting queries of the store. The whole answer is kept as its JSON bytes
// in the repository's cache under "overview:" followed by the profile's URL
// prefix, computed once per database state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::api::overview {

using storage::repository::FamilyRepository;

// How many recently changed persons the dashboard shows.
inline constexpr std::int64_t RECENT_LIMIT = 6;

struct NameCountSchema {
  std::string label;
  std::int64_t count = 0;

  static const http::Record<NameCountSchema>& record();
};

struct RecentPerson {
  schemas::PersonSummary person;
  std::string updated_at;  // as stored: "YYYY-MM-DD HH:MM:SS", UTC

  static const http::Record<RecentPerson>& record();
};

struct OverviewResponse {
  std::int64_t person_count = 0;
  std::int64_t living_count = 0;
  std::int64_t family_count = 0;
  std::int64_t generation_count = 0;
  std::int64_t union_count = 0;
  std::int64_t event_count = 0;
  std::int64_t document_count = 0;
  std::optional<std::int64_t> first_year;
  std::optional<std::int64_t> last_year;
  std::int64_t with_birth_date = 0;
  std::int64_t with_birth_place = 0;
  std::int64_t with_parents = 0;
  std::int64_t place_count = 0;
  std::int64_t located_place_count = 0;
  std::vector<NameCountSchema> family_names;
  std::vector<NameCountSchema> places;
  std::vector<RecentPerson> recent;

  static const http::Record<OverviewResponse>& record();
};

// The dashboard, from the repository's cache when nothing changed.
http::Response read_overview(FamilyRepository& repository, const std::string& base_url,
                             const http::Request& request);

// The router of the module: GET "/api/profiles/{profile_identifier}/overview",
// tag "tableau de bord". The state must outlive it.
http::Router router(const dependencies::ApplicationState& state);

namespace detail {

// The dashboard of the profile, built anew.
OverviewResponse build_overview(FamilyRepository& repository, std::string_view base_url);

}  // namespace detail

}  // namespace corvanthel::api::overview
