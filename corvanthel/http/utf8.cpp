/*
 * Decides where well-formed UTF-8 sequences lie, and builds checking, counting and repair on that
 * decision. sequence_length judges one position; is_valid, count and repair walk a text with it
 * from the start and differ in what a result of 0 makes them do: give up, or step over one byte.
 * append goes the other way and encodes a code point.
 */
#include "corvanthel/http/utf8.hpp"

namespace corvanthel::http::utf8 {

// The caller must keep at below text.size(): the lead byte is read before any length is checked.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only encode values below 0x80, which one byte
  // already holds.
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

bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::size_t count(std::string_view text) {
  std::size_t result = 0;
  for (std::size_t at = 0; at < text.size(); ++result) {
    const std::size_t length = sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return result;
}

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at);
    // Stepping over one byte keeps a good character that follows a broken lead: E2 41 becomes
    // U+FFFD and then "A".
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

// U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace corvanthel::http::utf8
