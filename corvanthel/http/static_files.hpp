// Static-file serving: the answer of a mounted directory, and its pieces:
// confinement of a request path to the directory, the fixed media-type table,
// entity tags and HTTP dates, and the Range header of file answers. Pure
// functions (they read the file system), thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/http/message.hpp"

namespace corvanthel::http {

struct StaticMountOptions {
  std::string name{};                          // "static", "assets"
  std::optional<std::string> cache_control{};  // set on 200 and 304 when given
};

// The answer of a directory mounted at `root` (canonical) for the path
// `relative` below its prefix: 405 with Allow "GET, HEAD" for other methods;
// 404 {"detail": "Not Found"} (as an HttpError) for what resolve_inside
// refuses; else the file with its entity tag, Last-Modified and, unless the
// request's If-None-Match (or else If-Modified-Since) says the client has it
// (304 without body), Accept-Ranges.
Response serve_static_file(const std::filesystem::path& root, const StaticMountOptions& options,
                           const Request& request, std::string_view relative);

// The regular file that `relative` (already percent-decoded, "/"-separated)
// names inside `root` (a canonical directory), after resolving "..", "." and
// symbolic links; nothing when it escapes the root, is not a regular file,
// does not exist or holds a NUL byte.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root,
                                                    std::string_view relative);

// By extension, case-insensitive; text types carry "; charset=utf-8";
// unknown extensions give "application/octet-stream".
std::string media_type_for(const std::filesystem::path& path);

// A strong entity tag from the modification time and the size: "\"...\"".
std::string entity_tag(std::int64_t modified_nanoseconds, std::uint64_t size);
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::time_t seconds);
// Reads an IMF-fixdate; nothing for any other form.
std::optional<std::time_t> parse_http_date(std::string_view text);

// If-None-Match holds the tag (a list, weak comparison, "*" matches).
bool if_none_match_matches(std::string_view header, std::string_view tag);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeVerdict { Ignore, Satisfiable, Unsatisfiable };
// One "bytes=" range of a file of `size` bytes. Several ranges or a malformed
// header are ignored (the whole file is sent).
RangeVerdict parse_range(std::string_view header, std::uint64_t size, ByteRange& range);

// Applies a request's Range header to a 200 file answer: 206 with
// Content-Range, or 416 for an unsatisfiable range. Other answers unchanged.
void apply_range(const Request& request, Response& response);

}  // namespace corvanthel::http
