// Character-level scanning shared by the GEDCOM line reader, the line writer
// and the value parsers: line boundaries, white space and decimal digits, on
// UTF-8 text. Internal to corvanthel/importers.
#pragma once

#include <unicode/uchar.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "corvanthel/support/code_points.hpp"

namespace corvanthel::importers::gedcom::detail {

using support::decode_at;
using support::is_space;

// Bytes that may start a line boundary: LF, VT, FF, CR, U+001C-U+001E, and the
// lead bytes of U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9).
constexpr bool is_boundary_lead(unsigned char byte) {
  return (byte >= 0x0A && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x1E) || byte == 0xC2 ||
         byte == 0xE2;
}

struct BoundaryTable {
  bool lead[256];
  constexpr BoundaryTable() : lead() {
    for (int b = 0; b < 256; ++b) lead[b] = is_boundary_lead(static_cast<unsigned char>(b));
  }
};
inline constexpr BoundaryTable BOUNDARIES;

// Length of the line boundary at `at`, or 0 when there is none.
inline std::size_t boundary_length(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte == 0x0D) return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (byte == 0xC2)
    return at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85 ? 2 : 0;
  if (byte == 0xE2) {
    if (at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[at + 2]);
      if (third == 0xA8 || third == 0xA9) return 3;
    }
    return 0;
  }
  return 1;
}

// Decimal value of a Unicode decimal digit (category Nd), or -1.
inline int digit_value(char32_t code_point) {
  if (code_point >= '0' && code_point <= '9') return static_cast<int>(code_point - '0');
  if (code_point < 0x80) return -1;
  if (u_charType(static_cast<UChar32>(code_point)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(code_point));
}

// The first position at or after `at` that is not white space.
inline std::size_t skip_white_space(std::string_view line, std::size_t at) {
  while (at < line.size()) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte < 0x80) {
      if (byte != ' ' && !(byte >= 0x09 && byte <= 0x0D) && !(byte >= 0x1C && byte <= 0x1F)) break;
      ++at;
      continue;
    }
    char32_t code_point;
    const std::size_t length = decode_at(line, at, code_point);
    if (!is_space(code_point)) break;
    at += length;
  }
  return at;
}

// The text with every run of white space made one blank and none at the ends.
std::string collapse(std::string_view value);

}  // namespace corvanthel::importers::gedcom::detail
