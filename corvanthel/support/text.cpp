#include "corvanthel/support/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <stdexcept>

#include "corvanthel/support/errors.hpp"

namespace corvanthel::support {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one code point at `pos`. A byte that does not start a well-formed
// sequence (overlong forms, surrogates and values past U+10FFFF included) is
// read alone as U+FFFD, so that every byte of the input is accounted for and
// decoding never fails.
char32_t next_code_point(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  length = 1;
  if (lead < 0x80) return lead;
  const std::size_t left = text.size() - pos;
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left >= 2 && is_continuation(byte(pos + 1))) {
      length = 2;
      return (char32_t(lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    }
    return kReplacement;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return kReplacement;
    const unsigned char b1 = byte(pos + 1);
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (b1 < low || b1 > high || !is_continuation(byte(pos + 2))) return kReplacement;
    length = 3;
    return (char32_t(lead & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return kReplacement;
    const unsigned char b1 = byte(pos + 1);
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (b1 < low || b1 > high || !is_continuation(byte(pos + 2)) ||
        !is_continuation(byte(pos + 3)))
      return kReplacement;
    length = 4;
    return (char32_t(lead & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
           (char32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
  }
  return kReplacement;
}


// Byte length of the white-space code point that starts at `pos`, or 0.
// Every white-space code point is ASCII or a well-formed sequence opened by a
// lead byte, and a lead byte is never swallowed by the sequence before it, so
// matching the byte patterns gives the same answer as decoding from the start.
std::size_t space_length_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return is_space(b0) ? 1 : 0;
  const std::size_t left = text.size() - pos;
  if (b0 == 0xC2) return left >= 2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  const unsigned char b1 = byte(pos + 1), b2 = byte(pos + 2);
  switch (b0) {
    case 0xE1:  // U+1680
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F
      if (b1 == 0x80)
        return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Byte length of the white-space code point that ends at `end`, or 0.
std::size_t space_length_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  const unsigned char last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return is_space(last) ? 1 : 0;
  if (end >= 2 && space_length_at(text, end - 2) == 2) return 2;
  if (end >= 3 && space_length_at(text.substr(0, end), end - 3) == 3) return 3;
  return 0;
}

std::size_t first_non_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = space_length_at(text, pos);
    if (length == 0) break;
    pos += length;
  }
  return pos;
}

std::size_t end_of_non_space(std::string_view text, std::size_t begin) {
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = space_length_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return end;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t cp = next_code_point(text, pos, length);
    pos += length;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      out.push_back(static_cast<char16_t>(0xD7C0 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
  }
  return out;
}

std::string from_utf16(const char16_t* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    UChar32 cp;
    U16_NEXT(data, i, size, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

std::string from_utf16(const icu::UnicodeString& text) {
  return from_utf16(reinterpret_cast<const char16_t*>(text.getBuffer()),
                    static_cast<std::size_t>(text.length()));
}

// Runs one of ICU's whole-string case mappings, growing the buffer once when
// the mapped text is longer than the source ("ß" becomes "ss").
template <typename Mapping>
std::string map_case(std::string_view text, Mapping mapping) {
  const std::u16string source = to_utf16(text);
  std::u16string target(source.size() + source.size() / 2 + 4, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        mapping(reinterpret_cast<UChar*>(target.data()), static_cast<int32_t>(target.size()),
                reinterpret_cast<const UChar*>(source.data()),
                static_cast<int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      target.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("ICU case mapping failed");
    return from_utf16(target.data(), static_cast<std::size_t>(length));
  }
  throw std::runtime_error("ICU case mapping failed");
}

std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = instance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalizer unavailable");
  const std::u16string source = to_utf16(text);
  const icu::UnicodeString input(false, reinterpret_cast<const UChar*>(source.data()),
                                 static_cast<int32_t>(source.size()));
  const icu::UnicodeString output = normalizer->normalize(input, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  return from_utf16(output);
}

// ICU builds its normalizer singletons on first use, under a once-flag whose
// fast path, taken by every later caller, is an atomic load inside the
// uninstrumented ICU library. ThreadSanitizer cannot see that load order the
// building thread's writes before another thread's first call through the
// normalizer, and it reports a race where there is none. So every normalizer
// the program uses is taken once during static initialisation, before main
// and therefore before any thread of ours exists (a thread's start orders
// everything done before it): NFC, whose data also serves NFD and
// u_getCombiningClass, and NFKD, the same singleton as NFKC, which the
// store's text folding uses too. Static initialisation rather than a call
// from each program's start: every program that reaches the normalizers
// (the server, each test, benchmark and fuzzer) links this file and gets it
// without anyone having to remember the call. A failure is left for the
// first real use to report.
[[maybe_unused]] const bool kNormalizersReady = [] {
  bool ready = true;
  for (const auto instance : {&icu::Normalizer2::getNFCInstance, &icu::Normalizer2::getNFDInstance,
                              &icu::Normalizer2::getNFKDInstance, &icu::Normalizer2::getNFKCInstance}) {
    UErrorCode status = U_ZERO_ERROR;
    instance(status);
    ready = ready && U_SUCCESS(status);
  }
  return ready;
}();

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex_digit(value >> shift));
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    out.push_back(next_code_point(text, pos, length));
    pos += length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    next_code_point(text, pos, length);
    pos += length;
    ++count;
  }
  return count;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t cp = next_code_point(text, pos, length);
    // A real U+FFFD in the input is three bytes long; a bad byte is one.
    if (cp == kReplacement && length == 1) return false;
    pos += length;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  return encode_utf8(decode_utf8(text));
}

std::string strip(std::string_view text) {
  const std::size_t begin = first_non_space(text);
  return std::string(text.substr(begin, end_of_non_space(text, begin) - begin));
}

std::string lstrip(std::string_view text) { return std::string(text.substr(first_non_space(text))); }

std::string rstrip(std::string_view text) {
  return std::string(text.substr(0, end_of_non_space(text, 0)));
}

bool is_blank(std::string_view text) { return first_non_space(text) == text.size(); }

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = space_length_at(text, pos);
    if (length != 0) {
      pos += length;
      continue;
    }
    const std::size_t start = pos;
    // Stepping byte by byte is safe: a space always starts at a lead byte.
    while (pos < text.size() && (length = space_length_at(text, pos)) == 0) ++pos;
    pieces.emplace_back(text.substr(start, pos - start));
  }
  return pieces;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  if (separator.empty()) throw ValueError("empty separator");
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) break;
    pieces.emplace_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

bool is_word_character(char32_t cp) { return cp == U'_' || is_alphanumeric(cp); }

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= U'0' && cp <= U'9';
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80)
    return (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp > 0x10FFFF) return false;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  constexpr uint32_t kNotPrintable = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK |
                                     U_GC_CN_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
  return (mask & kNotPrintable) == 0;
}

int combining_class(char32_t cp) {
  if (cp < 0x300 || cp > 0x10FFFF) return 0;
  return u_getCombiningClass(static_cast<UChar32>(cp));
}

std::string casefold(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return map_case(text, [](UChar* dest, int32_t capacity, const UChar* src, int32_t length,
                           UErrorCode* status) {
    return u_strFoldCase(dest, capacity, src, length, U_FOLD_CASE_DEFAULT, status);
  });
}

std::string nfkd(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  return normalize(text, &icu::Normalizer2::getNFKDInstance);
}

std::string nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  return normalize(text, &icu::Normalizer2::getNFCInstance);
}

std::string drop_combining_marks(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t cp = next_code_point(text, pos, length);
    pos += length;
    if (combining_class(cp) == 0) append_utf8(out, cp);
  }
  return out;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  // The root locale: the user's locale must never change the result
  // (a Turkish locale would turn "I" into a dotless "ı").
  return map_case(text, [](UChar* dest, int32_t capacity, const UChar* src, int32_t length,
                           UErrorCode* status) {
    return u_strToLower(dest, capacity, src, length, "", status);
  });
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_case(text, [](UChar* dest, int32_t capacity, const UChar* src, int32_t length,
                           UErrorCode* status) {
    return u_strToUpper(dest, capacity, src, length, "", status);
  });
}

bool is_upper(std::string_view text) {
  bool cased = false;
  if (is_ascii(text)) {
    for (const char c : text) {
      if (c >= 'a' && c <= 'z') return false;
      if (c >= 'A' && c <= 'Z') cased = true;
    }
    return cased;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const UChar32 cp = static_cast<UChar32>(next_code_point(text, pos, length));
    pos += length;
    if (u_hasBinaryProperty(cp, UCHAR_LOWERCASE) || u_charType(cp) == U_TITLECASE_LETTER)
      return false;
    if (!cased && u_hasBinaryProperty(cp, UCHAR_UPPERCASE)) cased = true;
  }
  return cased;
}

std::string quoted_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t cp = next_code_point(text, pos, length);
    pos += length;
    if (cp == U'\\' || cp == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (!is_printable(cp)) {
      if (cp < 0x100) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else if (cp < 0x10000) {
        out += "\\u";
        append_hex(out, cp, 4);
      } else {
        out += "\\U";
        append_hex(out, cp, 8);
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back(quote);
  return out;
}

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) noexcept {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (ascii_lower(left[i]) != ascii_lower(right[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace corvanthel::support
