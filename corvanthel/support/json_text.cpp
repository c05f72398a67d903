/*
 * Turns arbitrary bytes into a quoted JSON literal in one pass from left to right. Runs of plain
 * ASCII are copied whole, other ASCII bytes are escaped one at a time, and a byte from 0x80 up
 * goes to sequence_length, whose answer decides between copying a whole sequence and writing a
 * replacement. Every branch moves the position forward, so the loop ends on malformed input too.
 */
#include "corvanthel/support/json_text.hpp"

#include <cstddef>

namespace corvanthel::support {

namespace {

// Length of the well-formed UTF-8 sequence at text[at], or 0 when the bytes
// there do not start one (overlong forms, surrogates and > U+10FFFF refused).
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - at;
  // The lead byte is read unchecked, so at must be less than text.size().
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2; a stray
  // continuation byte matches no range and reaches the final 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return left >= 2 && continuation(at + 1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(at + 1) || !continuation(at + 2)) return 0;
    const unsigned char second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(at + 1) || !continuation(at + 2) || !continuation(at + 3)) {
      return 0;
    }
    const unsigned char second = byte(at + 1);
    if (lead == 0xF0 && second < 0x90) return 0;   // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static const char* const hex = "0123456789abcdef";
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    // A run of printable ASCII other than the quote and the backslash is
    // written as it is, at once.
    std::size_t plain = at;
    while (plain < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain != at) {
      out.append(text.data() + at, plain - at);
      at = plain;
      continue;
    }
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(text, at);
    // Only one byte is consumed, so decoding resumes at the very next one: E2 82 followed by A
    // gives two U+FFFD, then A.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  out += '"';
}

}  // namespace corvanthel::support
