/*
 * Maps the kind in the path to a repository field through the FIELDS table and returns what the
 * repository suggests for it. The router builds its accepted literals from the same table, so a
 * pair added there extends both the route and the lookup. The bounds on query and limit are
 * declared on the route's parameters; suggestions() applies none itself, so a direct caller must
 * respect them.
 */
#include "corvanthel/api/suggestions.hpp"

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"

namespace corvanthel::api::suggestions {

std::vector<std::string> suggestions(std::string_view kind, FamilyRepository& repository,
                                     std::string_view query, std::int64_t limit) {
  // Exact, case-sensitive match: "first-names" searches the field "first_name", while "first_name"
  // as a kind matches nothing and ends in the throw.
  for (const auto& [name, field] : FIELDS) {
    if (name == kind) return repository.suggest(field, query, limit);
  }
  throw support::LookupError(std::string(kind));
}

http::Router router(const dependencies::ApplicationState& state) {
  std::vector<std::string> kinds;
  for (const auto& entry : FIELDS) kinds.emplace_back(entry.first);
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"suggestions"});
  result
      .add({.method = "GET",
            .path = "/suggestions/{kind}",
            .name = "suggestions",
            .description = "Places or names already in the tree that match what is typed, most used first.",
            .parameters = {http::Parameter::path("kind", {.literals = kinds}),
                           http::Parameter::query("query", http::ParameterType::Text,
                                                  {.required = false, .max_length = MAXIMUM_QUERY_LENGTH},
                                                  http::JsonValue("")),
                           http::Parameter::query(
                               "limit", http::ParameterType::Integer,
                               {.required = false, .ge = 1, .le = static_cast<double>(MAXIMUM_SUGGESTIONS)},
                               http::JsonValue(DEFAULT_SUGGESTIONS))},
            .handler =
                [](http::RequestContext& context) {
                  // The repository taken from the context relies on the dependency requested below
                  // with .repository = true.
                  return http::json_response(suggestions(context.text("kind"), dependencies::repository(context),
                                                         context.text("query"), context.integer("limit")));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true})})
      .answer<std::vector<std::string>>();
  return result;
}

}  // namespace corvanthel::api::suggestions
