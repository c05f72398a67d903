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

// What the route's dependencies say from the request's head alone, before any
// byte of its body is read: its leading dependencies whose parameters all
// travel in the head (path, query, header) run in order, so that what they
// refuse (a profile or a person that does not exist) is answered without
// reading the upload. It stops at the first one that needs the body or whose
// parameters are faulty: the whole request then tells every issue together.
// What they throw goes on; what they provide is dropped, as they run again
// with the whole request. A route with a JSON body is left alone: a body that
// is not JSON is refused before any dependency runs.
void resolve_from_head(const Route& route, const Request& head, const PathValues& path_values);

}  // namespace corvanthel::http
