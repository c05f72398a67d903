// Whole-profile answers kept as bytes: the JSON text of an answer that covers
// a whole profile (the graph, the map, the dashboard), computed once per
// database state in the repository's cache, with its gzip form made at the
// first request that accepts gzip and kept beside it.
//
// Such answers run to tens of megabytes for a large tree: writing the JSON
// and compressing it again at every request would cost seconds, so the route
// hands out the kept bytes as they are. The web layer's gzip leaves a body
// that already has a Content-Encoding alone, and the choice between the two
// forms follows the web layer's own rule (http::accepts_gzip), so a client
// sees exactly what the layer would have sent.
//
// Thread safety: the JSON text is a cached value of the repository, shared
// read-only. The gzip form is made under a lock of the kept answer, never
// under the repository's lock, so other requests on the profile go on while
// a large answer is compressed; two first requests compress once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corvanthel/http/message.hpp"

namespace corvanthel::storage::repository {
class FamilyRepository;
}

namespace corvanthel::api::cached_answer {

// The answer kept under `name` in the repository's cache (built with
// `write_json` when the state changed), as a 200 JSON answer; gzip-encoded,
// with "Vary: Accept-Encoding", when the request accepts gzip and the text
// has at least `gzip_minimum_size` bytes.
http::Response cached_json_answer(storage::repository::FamilyRepository& repository, std::string_view name,
                                  const std::function<std::string()>& write_json, const http::Request& request,
                                  std::size_t gzip_minimum_size = 1000);

}  // namespace corvanthel::api::cached_answer
