/*
 * Encodes and decodes percent escapes and form data, and turns raw bytes into UTF-8. Decoding goes
 * from escapes to bytes, then from bytes to text, with U+FFFD put in place of malformed sequences.
 * Form decoding cuts the query at its separators first and decodes each name and value afterwards,
 * so an escaped "&" or "=" stays part of the content. Encoding works byte by byte, so a character
 * outside ASCII becomes several escapes.
 */
#include "corvanthel/support/url_encoding.hpp"

#include <cstddef>

#include "corvanthel/support/text.hpp"

namespace corvanthel::support {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_bytes(std::string_view text, bool plus_is_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. "%41" gives byte 0x41, while a cut "%4" or a malformed
    // "%zz" keeps its percent sign and is copied as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // Only a literal plus becomes a blank here; "%2B" has already been handled above and yields a
    // real plus.
    bytes.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
  }
  return bytes;
}

namespace {

void append_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// Length of the UTF-8 sequence a lead byte opens, and the allowed range of
// its second byte (the later ones are always 0x80-0xBF); 0 for a byte that
// opens nothing.
struct LeadRule {
  int length;
  unsigned char second_low;
  unsigned char second_high;
};

// The narrowed second bytes keep out forms that UTF-8 forbids: 0xA0 after E0 and 0x90 after F0
// exclude overlong forms, 0x9F after ED excludes surrogates, and 0x8F after F4 stops at U+10FFFF.
// C0, C1 and F5 upwards open nothing.
LeadRule lead_rule(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The cast matters where char is signed: 0xE9 would otherwise turn into a huge code point and
  // come out as U+FFFD instead of the bytes C3 A9.
  for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string decode_utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const LeadRule rule = lead_rule(b);
    if (rule.length == 0) {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    // Consume continuation bytes while they fit; a sequence cut short is one
    // replacement character covering what was consumed.
    std::size_t consumed = 1;
    bool complete = true;
    for (int k = 1; k < rule.length; ++k) {
      if (i + consumed >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i + consumed]);
      const unsigned char low = k == 1 ? rule.second_low : 0x80;
      const unsigned char high = k == 1 ? rule.second_high : 0xBF;
      // The byte that breaks the sequence is not consumed, so the outer loop reads it afresh: E2
      // 82 41 gives one U+FFFD, then "A".
      if (next < low || next > high) {
        complete = false;
        break;
      }
      ++consumed;
    }
    if (complete)
      out.append(bytes.substr(i, consumed));
    else
      append_utf8(out, kReplacement);
    i += consumed;
  }
  return out;
}

// Decodes each ASCII run by itself and copies the bytes from 0x80 up unchanged, without checking
// them. An escaped byte therefore never joins a raw one: "%C3" followed by a raw A9 gives U+FFFD
// and then that A9, not "é".
std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end > i) {
      out += decode_utf8_replacing(percent_decode_bytes(text.substr(i, end - i)));
      i = end;
    }
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are escaped even if listed in safe, which keeps the output pure ASCII.
    if (is_unreserved(byte) || (byte < 0x80 && safe.find(c) != std::string_view::npos))
      out.push_back(c);
    else
      append_escape(out, byte);
  }
  return out;
}

std::string form_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte))
      out.push_back(c);
    else if (c == ' ')
      out.push_back('+');
    else
      append_escape(out, byte);
  }
  return out;
}

std::string form_encode(const std::vector<FormPair>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so out is empty only before the first pair, even when
    // names and values are empty.
    if (!out.empty()) out.push_back('&');
    out += form_encode_component(name);
    out.push_back('=');
    out += form_encode_component(value);
  }
  return out;
}

std::vector<FormPair> form_decode(std::string_view query) {
  std::vector<FormPair> pairs;
  const auto decode = [](std::string_view part) {
    std::string plus_as_blank(part);
    // Plus signs must be replaced before the escapes are decoded, or the plus that "%2B" stands
    // for would become a blank too.
    for (char& c : plus_as_blank)
      if (c == '+') c = ' ';
    return percent_decode(plus_as_blank);
  };
  std::size_t begin = 0;
  // The last field sets begin to size + 1, which ends the loop. Empty fields are skipped, so
  // "a=1&&b" gives (a, 1) and (b, empty).
  while (begin <= query.size()) {
    std::size_t end = query.find('&', begin);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view field = query.substr(begin, end - begin);
    if (!field.empty()) {
      // Only the first "=" separates: "a=b=c" gives the name "a" and the value "b=c".
      const std::size_t equals = field.find('=');
      if (equals == std::string_view::npos)
        pairs.emplace_back(decode(field), std::string());
      else
        pairs.emplace_back(decode(field.substr(0, equals)), decode(field.substr(equals + 1)));
    }
    begin = end + 1;
  }
  return pairs;
}

}  // namespace corvanthel::support
