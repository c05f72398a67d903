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

std::string latin_1_to_utf8(std::string_view content) {
  std::size_t high = 0;
  for (char c : content) high += static_cast<unsigned char>(c) >= 0x80;
  std::string text;
  text.reserve(content.size() + high);
  for (char c : content) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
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
    return {std::string(content), {}};
  }
  return {latin_1_to_utf8(content), {std::string(LATIN_1_WARNING)}};
}

DecodedGedcom decode_gedcom(std::string&& content) {
  if (is_strict_utf8(content)) {
    if (std::string_view(content).starts_with(BYTE_ORDER_MARK))
      content.erase(0, BYTE_ORDER_MARK.size());
    return {std::move(content), {}};
  }
  std::string text = latin_1_to_utf8(content);
  std::string().swap(content);
  return {std::move(text), {std::string(LATIN_1_WARNING)}};
}

}  // namespace corvanthel::importers::gedcom
