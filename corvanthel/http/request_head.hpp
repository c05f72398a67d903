// Reading the head of an HTTP/1.1 request (request line and header fields)
// strictly: anything a client and an intermediary could read two ways is
// refused rather than guessed. Pure functions, thread-safe.
//
// Refused with 400: a request line that is not "METHOD SP target SP
// HTTP/1.0|1.1", a line not ended by CRLF, a header line without a colon or
// with blanks before it, a folded line (starting with a blank), a name that
// is not a token, a control character in a value. Too many header lines or a
// head over its byte cap: 431. A target over its cap: 414.
//
// Conflicts that only the server's framing cares about (two Host headers, two
// different Content-Length values, a Transfer-Encoding) leave the head
// readable: they are reported beside it, so that the application's own
// refusals (an unknown host first) can still answer before them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/http/message.hpp"

namespace corvanthel::http {

struct HeadLimits {
  std::size_t max_head_bytes = 64u << 10;  // request line, header lines and the empty line
  std::size_t max_header_count = 100;
  std::size_t max_target_bytes = 8192;
};

enum class HeadConflict {
  None,
  DuplicateHost,      // 400
  ConflictingLength,  // 400: two different or malformed Content-Length values
  TransferEncoding,   // 411: a body whose length is not declared
};

struct RequestHead {
  std::string method;
  std::string target;     // as sent: path and query, undecoded
  int minor_version = 1;  // HTTP/1.minor_version
  HeaderList headers;     // names as sent, values without surrounding blanks
  std::uint64_t content_length = 0;
  HeadConflict conflict = HeadConflict::None;
  bool keep_alive = true;         // HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive"
  bool expects_continue = false;  // Expect: 100-continue

  // The path (the target up to the first "?", percent-decoded as UTF-8 with
  // U+FFFD for bad bytes, "+" kept) and the raw query after it.
  std::string decoded_path() const;
  std::string raw_query() const;
};

struct HeadReading {
  int status = 0;  // 0: read; otherwise 400, 414 or 431
  RequestHead head;
};

// The length of the head at the start of `bytes` (up to and including its
// empty line), scanning from `from` (a position already known to hold no end);
// nothing while the head is incomplete. Empty lines before a request line are
// part of the head.
std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t from = 0);

// Reads a complete head (as delimited by find_head_end).
HeadReading read_request_head(std::string_view head, const HeadLimits& limits = {});

}  // namespace corvanthel::http
