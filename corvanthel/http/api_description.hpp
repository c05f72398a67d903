// The API description (OpenAPI 3.1) built from the route declarations, inside
// the HTTP layer: one operation per route, its parameters and request body,
// its documented answer and, for every route that validates something, the
// 422 answer of the fixed shape; the schemas of every record met, sorted by
// name. A pure function of the declarations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/http/router.hpp"

namespace corvanthel::http {

// The description's JSON text, operations in the order of `routes` (the
// methods of one path under one path item, in that order too).
std::string describe_api(const std::vector<const Route*>& routes, std::string_view title,
                         std::string_view version);

}  // namespace corvanthel::http
