/*
 * Locates the end of a request head in a buffer, then parses that head in a single pass over its
 * lines. The length from find_head_end delimits what read_request_head takes, and the latter
 * slices views of the input and copies into strings only what it keeps. A syntax error or an
 * exceeded limit ends the parse with a nonzero status. A framing conflict is only recorded and
 * parsing goes on, so status 0 does not mean the conflict field is None.
 */
#include "corvanthel/http/request_head.hpp"

#include "corvanthel/http/router.hpp"

namespace corvanthel::http {
namespace {

bool is_token_character(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view leaves out the literal's terminating NUL, so a zero byte is not a token character;
  // bytes from 0x80 up match nothing either.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_character(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Calls `take` with each item of a comma-separated header value, blanks
// around it removed, until it returns false; false then.
template <class Take>
bool each_list_item(std::string_view value, Take take) {
  std::size_t at = 0;
  // The bound is inclusive so that an empty value or a trailing comma still yields an empty item:
  // "5," gives "5", then "" at position 2, and position 3 ends the loop.
  while (at <= value.size()) {
    std::size_t comma = value.find(',', at);
    if (comma == std::string_view::npos) comma = value.size();
    if (!take(trim_optional_white_space(value.substr(at, comma - at)))) return false;
    at = comma + 1;
  }
  return true;
}

// Whether a comma-separated header value holds `option` (ASCII case ignored).
bool lists_option(std::string_view value, std::string_view option) {
  // The callback stops at a match, so a false result from the walk means the option was found.
  return !each_list_item(value, [&](std::string_view item) { return !same_header_name(item, option); });
}

// A Content-Length value: digits only, or a list of equal digit strings.
std::optional<std::uint64_t> read_length(std::string_view value) {
  std::optional<std::uint64_t> result;
  const bool valid = each_list_item(value, [&](std::string_view item) {
    // Nineteen digits stay below 2^64, so the sum below cannot overflow. Leading zeros count
    // towards the nineteen.
    if (item.empty() || item.size() > 19) return false;
    std::uint64_t number = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Numbers are compared, not text: "5, 05" reads as 5.
    if (result && *result != number) return false;
    result = number;
    return true;
  });
  // A later item can fail after an earlier one set the result, as in "5, 6", so the stored number
  // counts only if the whole list passed.
  return valid ? result : std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t from) {
  // Leading empty lines (a client's CRLF after a previous body) are skipped.
  std::size_t start = 0;
  while (start + 1 < bytes.size() && bytes[start] == '\r' && bytes[start + 1] == '\n') start += 2;
  // A `from` inside the skipped empty lines moves up to the request line. Otherwise the search
  // backs up: 100 bytes already searched means resuming at 97.
  std::size_t scan = from > start ? from : start;
  if (scan >= 3) scan -= 3;  // the empty line may straddle the previous scan
  if (scan < start) scan = start;
  const std::size_t end = bytes.find("\r\n\r\n", scan);
  if (end == std::string_view::npos) return std::nullopt;
  // The length counts from the start of `bytes`, skipped lines included: CRLF, then "GET /
  // HTTP/1.0" and its empty line, finds the end at 16 and returns 20.
  return end + 4;
}

HeadReading read_request_head(std::string_view head, const HeadLimits& limits) {
  HeadReading reading;
  RequestHead& out = reading.head;
  // Checked before the leading empty lines are dropped, so they count towards the cap.
  if (head.size() > limits.max_head_bytes) {
    reading.status = 431;
    return reading;
  }
  while (head.size() >= 2 && head[0] == '\r' && head[1] == '\n') head.remove_prefix(2);
  // Returns a copy of the reading, whose head keeps whatever was filled in before the failure.
  const auto fail = [&](int status) {
    reading.status = status;
    return reading;
  };
  // Every line ends with CRLF; a bare CR or LF anywhere is refused.
  std::size_t at = 0;
  bool first = true;
  bool seen_host = false;
  bool seen_length = false;
  std::size_t count = 0;
  while (at < head.size()) {
    const std::size_t line_end = head.find("\r\n", at);
    if (line_end == std::string_view::npos) return fail(400);
    const std::string_view line = head.substr(at, line_end - at);
    at = line_end + 2;
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
      return fail(400);
    if (first) {
      first = false;
      // Cutting at the first and last space puts extra spaces into the target, where the byte
      // check below refuses them: "GET /a b HTTP/1.1" has the target "/a b". A single space leaves
      // no version.
      const std::size_t space = line.find(' ');
      const std::size_t last_space = line.rfind(' ');
      if (space == std::string_view::npos || last_space == space) return fail(400);
      const std::string_view method = line.substr(0, space);
      const std::string_view target = line.substr(space + 1, last_space - space - 1);
      const std::string_view version = line.substr(last_space + 1);
      if (!is_token(method)) return fail(400);
      // Length comes before content, so an overlong target gets 414 even if it also holds
      // forbidden bytes.
      if (target.size() > limits.max_target_bytes) return fail(414);
      if (target.empty()) return fail(400);
      for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return fail(400);
      }
      if (version == "HTTP/1.1") {
        out.minor_version = 1;
      } else if (version == "HTTP/1.0") {
        out.minor_version = 0;
      } else {
        return fail(400);
      }
      out.method = std::string(method);
      out.target = std::string(target);
      continue;
    }
    if (line.empty()) break;  // the empty line that ends the head
    // With a limit of 100 the 101st line fails. Lines are counted before they are checked, and the
    // empty line was handled above, which also makes front() below valid.
    if (++count > limits.max_header_count) return fail(431);
    if (line.front() == ' ' || line.front() == '\t') return fail(400);  // obsolete line folding
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(400);
    const std::string_view name = line.substr(0, colon);
    // The name is not trimmed, so "Host : a" fails on the space before the colon.
    if (!is_token(name)) return fail(400);
    const std::string_view value = trim_optional_white_space(line.substr(colon + 1));
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7f) return fail(400);
    }
    if (same_header_name(name, "host")) {
      // The first conflict found is kept, except that Transfer-Encoding overwrites it below. Two
      // identical Host lines conflict too.
      if (seen_host && out.conflict == HeadConflict::None) out.conflict = HeadConflict::DuplicateHost;
      seen_host = true;
    } else if (same_header_name(name, "content-length")) {
      const std::optional<std::uint64_t> length = read_length(value);
      // content_length is compared only once a length line was seen, since its initial 0 is not a
      // sent value. Lines "5" and "5" agree; "5" then "6" keeps 5 and records the conflict.
      if (!length || (seen_length && *length != out.content_length)) {
        if (out.conflict == HeadConflict::None) out.conflict = HeadConflict::ConflictingLength;
      } else {
        out.content_length = *length;
      }
      seen_length = true;
    } else if (same_header_name(name, "transfer-encoding")) {
      out.conflict = HeadConflict::TransferEncoding;
    } else if (same_header_name(name, "expect")) {
      if (same_header_name(value, "100-continue")) out.expects_continue = true;
    } else if (same_header_name(name, "connection")) {
      if (lists_option(value, "close")) out.keep_alive = false;
    }
    // Fields interpreted above are stored as well, repeated ones included.
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  // Still true only if nothing was left after the leading empty lines.
  if (first) return fail(400);
  // Waits for the complete header list and replaces what the loop set for keep_alive.
  if (out.minor_version == 0) {
    const std::string* connection = find_header(out.headers, "connection");
    out.keep_alive = connection != nullptr && lists_option(*connection, "keep-alive");
  }
  // A Transfer-Encoding takes precedence over any Content-Length.
  if (out.conflict == HeadConflict::TransferEncoding) out.content_length = 0;
  return reading;
}

std::string RequestHead::decoded_path() const {
  const std::size_t question = target.find('?');
  // Without a "?", npos as the length takes the whole target. Splitting before decoding keeps an
  // escaped "?" in the path: "/a%3Fb?x=1" gives "/a?b".
  return percent_decode(std::string_view(target).substr(0, question), false);
}

std::string RequestHead::raw_query() const {
  const std::size_t question = target.find('?');
  // npos needs its own case, because npos + 1 wraps to 0 and would return the whole target.
  return question == std::string::npos ? std::string() : target.substr(question + 1);
}

}  // namespace corvanthel::http
