// Suggestions while typing a place, a first name or a last name: the values
// the tree already holds that match what is typed, the closest and the most
// used first. The route only chooses which stored values are searched and
// passes the request on unchanged: matching, order and cap are those of
// FamilyRepository::suggest. No state, nothing cached here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::api::suggestions {

using storage::repository::FamilyRepository;

// The largest limit a request may ask for.
inline constexpr std::int64_t MAXIMUM_SUGGESTIONS = 30;
inline constexpr std::int64_t DEFAULT_SUGGESTIONS = 10;
inline constexpr std::size_t MAXIMUM_QUERY_LENGTH = 200;

// The kind named in the path to the field the repository searches.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> FIELDS = {{
    {"places", "place"},
    {"first-names", "first_name"},
    {"last-names", "last_name"},
}};

// What FamilyRepository::suggest returns for the field of `kind` (one of
// FIELDS; the route refuses any other, support::LookupError here), the query
// passed as received.
std::vector<std::string> suggestions(std::string_view kind, FamilyRepository& repository,
                                     std::string_view query, std::int64_t limit);

// The router: prefix PROFILE_PREFIX, tag "suggestions"; GET
// "/suggestions/{kind}". The state must outlive it.
http::Router router(const dependencies::ApplicationState& state);

}  // namespace corvanthel::api::suggestions
