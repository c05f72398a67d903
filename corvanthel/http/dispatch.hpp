// Running one matched route for one request, inside the HTTP layer: the body,
// the form, the dependencies, the parameters, then the handler, in the fixed
// order router.hpp describes. Reads only the route's declaration, which is
// shared and never changed; everything it builds belongs to the request.
#pragma once

#include "corvanthel/http/message.hpp"
#include "corvanthel/http/path_template.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::http {

// The route's answer. Throws RequestValidationError with every issue found,
// the errors of the multipart reading, and whatever a dependency or the
// handler throws.
Response dispatch(const Route& route, const Request& request, const PathValues& path_values);

}  // namespace corvanthel::http
