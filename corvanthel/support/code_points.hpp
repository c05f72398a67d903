// Inline code-point access for hand-written scanners on hot paths: decoding
// one code point at a byte offset (the white-space test they use is is_space
// of text.hpp, inline too). Invalid UTF-8 is read leniently, each bad byte as one U+FFFD, so a
// scanner never stops inside a sequence and never reads past the end.
#pragma once

#include <cstddef>
#include <string_view>

#include "corvanthel/support/text.hpp"

namespace corvanthel::support {

// Decodes the code point at byte offset `at` (< text.size()) into
// `code_point` and gives the number of bytes it takes (1 for a bad byte).
inline std::size_t decode_at(std::string_view text, std::size_t at, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    code_point = 0xFFFD;
    return 1;
  }
  if (text.size() - at < length) {
    code_point = 0xFFFD;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) {
      code_point = 0xFFFD;
      return 1;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  code_point = value;
  return length;
}

}  // namespace corvanthel::support
