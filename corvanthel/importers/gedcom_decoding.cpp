#include "corvanthel/importers/gedcom.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace corvanthel::importers::gedcom {

namespace models = corvanthel::domain::models;

// ---------------------------------------------------------------------------
// Decoding

namespace {

constexpr std::string_view LATIN_1_WARNING =
    "Fichier non UTF-8 : lu en Latin-1, des accents peuvent être altérés.";

// Strict UTF-8: no stray continuation byte, no truncation, no overlong form,
// no encoded surrogate, nothing above U+10FFFF.
bool is_strict_utf8(std::string_view content) {
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const auto* end = p + content.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

// The characters that bytes 0x80-0x9F stand for in the 8-bit files that are
// not UTF-8 (the Windows Western European code page); the five bytes that it
// leaves undefined keep their ISO 8859-1 control characters.
constexpr char32_t WINDOWS_1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void append_code_point(std::string& text, char32_t code_point) {
  if (code_point < 0x80) {
    text.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    text.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// One character per byte; with `windows_1252`, bytes 0x80-0x9F are read as
// that code page's characters instead of control characters.
std::string eight_bit_to_utf8(std::string_view content, bool windows_1252) {
  std::size_t high = 0;
  for (char c : content) high += static_cast<unsigned char>(c) >= 0x80;
  std::string text;
  text.reserve(content.size() + 2 * high);
  for (char c : content) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else if (windows_1252 && byte < 0xA0) {
      append_code_point(text, WINDOWS_1252_HIGH[byte - 0x80]);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

DecodedGedcom decode_gedcom(std::string_view content) {
  if (is_strict_utf8(content)) {
    if (content.starts_with(BYTE_ORDER_MARK)) content.remove_prefix(BYTE_ORDER_MARK.size());
    return {std::string(content), {}, false};
  }
  // A byte order mark in front of a file that is not UTF-8 after all is a
  // mark all the same, not three characters of the text.
  if (content.starts_with(BYTE_ORDER_MARK)) content.remove_prefix(BYTE_ORDER_MARK.size());
  return {eight_bit_to_utf8(content, true), {std::string(LATIN_1_WARNING)}, true};
}

DecodedGedcom decode_gedcom(std::string&& content) {
  if (is_strict_utf8(content)) {
    if (std::string_view(content).starts_with(BYTE_ORDER_MARK))
      content.erase(0, BYTE_ORDER_MARK.size());
    return {std::move(content), {}, false};
  }
  DecodedGedcom decoded = decode_gedcom(std::string_view(content));
  std::string().swap(content);
  return decoded;
}

std::string decode_latin_1(std::string_view content) { return eight_bit_to_utf8(content, false); }

}  // namespace corvanthel::importers::gedcom
