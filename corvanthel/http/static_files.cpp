/*
 * Turns a path below a mounted directory into a file answer, and can then cut that answer down to
 * one byte range. serve_static_file confines the path with resolve_inside, derives the validators
 * from a single stat result, and checks the request's conditional headers against them to choose
 * between 304 and the file. apply_range is a separate step on a finished answer: it needs the etag
 * set there for If-Range, and it passes over a 304 because it acts on status 200 alone. The
 * functions share no mutable state; failures of the lookup or the method leave as HttpError.
 */
#include "corvanthel/http/static_files.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "corvanthel/support/text.hpp"

namespace corvanthel::http {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
  // System calls take NUL-terminated names, so a path with an embedded NUL would be checked as one
  // name and opened as a shorter one.
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return std::nullopt;
  std::error_code error;
  // Leading slashes had to go first, because operator/ drops the root when its right side is
  // absolute. weakly_canonical also accepts a path whose tail does not exist, so a missing file
  // gets past this call and is refused by the status check below.
  const fs::path candidate = fs::weakly_canonical(root / fs::path(std::string(relative)), error);
  if (error) return std::nullopt;
  // Compare whole components: "/srv/static-other" is not inside "/srv/static".
  auto root_it = root.begin();
  auto candidate_it = candidate.begin();
  for (; root_it != root.end(); ++root_it, ++candidate_it) {
    if (root_it->empty()) continue;  // a trailing separator of the root
    // With root "/srv/static", "../secret" resolves to "/srv/secret" and fails at the second name;
    // ".." resolves to "/srv" and fails because the candidate runs out of components.
    if (candidate_it == candidate.end() || *root_it != *candidate_it) return std::nullopt;
  }
  if (candidate == root) return std::nullopt;
  const fs::file_status status = fs::status(candidate, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  return candidate;
}

std::string media_type_for(const fs::path& path) {
  // Only the last suffix counts: "app.js.map" gives ".map". A name such as ".html" has no
  // extension for std::filesystem and gets the fallback type.
  const std::string extension = support::ascii_lower(path.extension().string());
  // Keep the array size equal to the number of rows: a spare element would have an empty key,
  // which a file without an extension would match, giving it an empty type.
  static const std::array<std::pair<std::string_view, std::string_view>, 19> table{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [known, type] : table) {
    if (known == extension) return std::string(type);
  }
  return "application/octet-stream";
}

std::string entity_tag(std::int64_t modified_nanoseconds, std::uint64_t size) {
  char buffer[64];
  // Two 64-bit values take at most 16 hexadecimal digits each, so with the dash, quotes and
  // terminator 36 bytes are enough.
  std::snprintf(buffer, sizeof buffer, "\"%llx-%llx\"", static_cast<unsigned long long>(modified_nanoseconds),
                static_cast<unsigned long long>(size));
  return buffer;
}

namespace {
// Fixed English names, indexed by tm_wday and tm_mon (both from 0), keep the dates independent of
// the process locale.
const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string http_date(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday], utc.tm_mday,
                MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters exactly.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  // Reads exactly `length` digits, with no sign or space allowed. The indexes are in bounds only
  // because the text was already found to be 29 characters long.
  const auto number = [&](std::size_t at, std::size_t length, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm utc{};
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == MONTHS[i]) month = i;
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (month < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
      !number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hour) || !number(20, 2, minute) ||
      !number(23, 2, second)) {
    return std::nullopt;
  }
  utc.tm_mday = day;
  utc.tm_mon = month;
  utc.tm_year = year - 1900;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm reads the fields as UTC whatever the local time zone, which makes this the inverse of
  // http_date. The weekday name is not compared with the date.
  return timegm(&utc);
}

bool if_none_match_matches(std::string_view header, std::string_view tag) {
  std::string_view bare = tag;
  std::size_t at = 0;
  // The last item has no comma after it: `comma` becomes the header's size, and `at` then passes
  // it and ends the loop. An empty header yields one empty item, which matches no quoted tag.
  while (at <= header.size()) {
    std::size_t comma = header.find(',', at);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = trim_optional_white_space(header.substr(at, comma - at));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == bare) return true;
    at = comma + 1;
  }
  return false;
}

RangeVerdict parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  if (!header.starts_with("bytes=")) return RangeVerdict::Ignore;
  if (header.find(',') != std::string_view::npos) return RangeVerdict::Ignore;
  const std::string_view spec = trim_optional_white_space(header.substr(6));
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::Ignore;
  const auto number = [](std::string_view digits, std::uint64_t& out) {
    // Nineteen digits at most keep the value below 2^64, so the sum cannot wrap.
    if (digits.empty() || digits.size() > 19) return false;
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  std::uint64_t first = 0, last = 0;
  const std::string_view left = spec.substr(0, dash);
  const std::string_view right = spec.substr(dash + 1);
  if (left.empty()) {
    std::uint64_t suffix = 0;
    if (!number(right, suffix)) return RangeVerdict::Ignore;
    if (suffix == 0 || size == 0) return RangeVerdict::Unsatisfiable;
    // For 1000 bytes, "bytes=-200" gives 800 to 999; a suffix of 5000 is longer than the file and
    // gives all of it, 0 to 999.
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!number(left, first)) return RangeVerdict::Ignore;
    if (right.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!number(right, last)) return RangeVerdict::Ignore;
      if (last < first) return RangeVerdict::Ignore;
      // An end past the file is cut back, not refused: "bytes=900-5000" of 1000 bytes gives 900 to
      // 999. For an empty file the 0 merely avoids wrapping below zero, since the next check on
      // `first` refuses every start.
      if (last >= size) last = size == 0 ? 0 : size - 1;
    }
    if (first >= size) return RangeVerdict::Unsatisfiable;
  }
  range = ByteRange{first, last};
  return RangeVerdict::Satisfiable;
}

void apply_range(const Request& request, Response& response) {
  if (!response.accepts_ranges() || response.status() != 200) return;
  const std::string* header = request.header("range");
  FileBody& file = *response.file_body();
  if (header == nullptr) return;
  if (const std::string* if_range = request.header("if-range")) {
    const std::string* tag = response.header("etag");
    // The comparison is exact, so a client holding another version gets the whole new file instead
    // of a piece that would not fit its copy. A date in If-Range does not equal the quoted tag
    // either, and also gets the whole file.
    if (tag == nullptr || *if_range != *tag) return;
  }
  ByteRange range;
  switch (parse_range(*header, file.length, range)) {
    case RangeVerdict::Ignore:
      return;
    case RangeVerdict::Unsatisfiable: {
      // The size and the headers are copied before `response` is replaced, because `file` refers
      // into the old answer.
      const std::uint64_t size = file.length;
      HeaderList kept = response.headers();
      response = Response::empty(416);
      for (auto& header_pair : kept) {
        if (header_pair.first != "content-type") response.add_header(header_pair.first, header_pair.second);
      }
      response.set_header("content-range", "bytes */" + std::to_string(size));
      return;
    }
    case RangeVerdict::Satisfiable: {
      const std::uint64_t size = file.length;
      // The range is relative to the part the answer already covers, hence the addition.
      // "bytes=100-199" moves the offset by 100 and sets the length to 100, as `last` is
      // inclusive.
      file.offset += range.first;
      file.length = range.last - range.first + 1;
      response.set_status(206);
      response.set_header("content-range", "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.last) + "/" + std::to_string(size));
      return;
    }
  }
}

Response serve_static_file(const fs::path& root, const StaticMountOptions& options, const Request& request,
                           std::string_view relative) {
  if (request.method != "GET" && request.method != "HEAD") {
    throw HttpError(405, "Method Not Allowed", {{"allow", "GET, HEAD"}});
  }
  const std::optional<fs::path> found = resolve_inside(root, relative);
  if (!found) throw HttpError(404, "Not Found");
  struct stat info {};
  // The file can vanish or be replaced after resolve_inside looked at it, so its type is checked
  // again on the result that supplies the size and time.
  if (::stat(found->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw HttpError(404, "Not Found");
  const std::int64_t modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  const std::string tag = entity_tag(modified_ns, static_cast<std::uint64_t>(info.st_size));
  const std::string modified = http_date(info.st_mtim.tv_sec);

  bool not_modified = false;
  if (const std::string* none_match = request.header("if-none-match")) {
    // When If-None-Match is present it decides alone: If-Modified-Since is not consulted, even if
    // no tag matches.
    not_modified = if_none_match_matches(*none_match, tag);
  } else if (const std::string* since = request.header("if-modified-since")) {
    const std::optional<std::time_t> when = parse_http_date(*since);
    // HTTP dates hold whole seconds, so the nanoseconds stay out of the comparison. An unreadable
    // date leaves `when` empty and the file is sent.
    not_modified = when && *when >= info.st_mtim.tv_sec;
  }
  Response response = not_modified ? Response::empty(304) : Response::file(*found, media_type_for(*found));
  response.set_header("etag", tag);
  response.set_header("last-modified", modified);
  if (!not_modified) response.set_header("accept-ranges", "bytes");
  if (options.cache_control) response.set_header("cache-control", *options.cache_control);
  return response;
}

}  // namespace corvanthel::http
