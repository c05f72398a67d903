// The text rules of the system: UTF-8 and code points, white space (the set
// U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), full case folding, NFKD, combining
// marks, full lower/upper case (root locale, final sigma), and the quoting of
// a text inside a message. All functions are pure and thread-safe. Invalid UTF-8 input is read
// leniently: each bad byte counts as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::support {

// UTF-8 and code points. Lengths and positions that the system's rules count
// are in code points, never bytes.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);
std::size_t code_point_count(std::string_view text);
bool is_valid_utf8(std::string_view text);
// The text with each invalid byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Whether a code point is white space (the set above). The one white-space
// test of the text rules; inline, for the scanners on hot paths.
constexpr bool is_space(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
// ASCII space of the C locale: blank, tab, line feed, vertical tab, form feed,
// carriage return (the trimming of number and boolean texts in requests).
constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// A blank or a tab: the optional white space around the items of an HTTP
// header value.
constexpr bool is_blank_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
// True when the text is empty or only white space.
bool is_blank(std::string_view text);
// The words of a text: runs of white space separate, empty pieces dropped.
std::vector<std::string> split_whitespace(std::string_view text);
// The pieces between each occurrence of an exact separator, empty pieces
// kept ("a,,b" gives 3).
std::vector<std::string> split(std::string_view text, std::string_view separator);

// Character classes (Unicode general categories).
bool is_word_character(char32_t code_point);  // L*, Nd, Nl, No, or "_" (regex \w)
bool is_decimal_digit(char32_t code_point);   // Nd (regex \d)
bool is_alphanumeric(char32_t code_point);    // L*, Nd, Nl, No
bool is_printable(char32_t code_point);       // not C*, Z* but the space U+0020
// Unicode combining class of a code point (0 for starters).
int combining_class(char32_t code_point);

// Whole-text Unicode transforms.
std::string casefold(std::string_view text);           // full case folding ("ß" -> "ss")
std::string nfkd(std::string_view text);               // compatibility decomposition
std::string nfc(std::string_view text);                // canonical composition
std::string drop_combining_marks(std::string_view text);  // removes combining class != 0
std::string to_lower(std::string_view text);           // full, root locale, final sigma
std::string to_upper(std::string_view text);           // full, root locale
// Upper case: at least one cased character and no lowercase or titlecase one.
bool is_upper(std::string_view text);

// A text quoted for a message: in single quotes unless the text holds a
// single quote and no double quote; backslash escapes for \\, the chosen
// quote, \t \n \r, and \xNN, \uNNNN or \UNNNNNNNN for the other
// non-printable code points.
std::string quoted_text(std::string_view text);

// Whether every byte of the text is ASCII (below 0x80).
bool is_ascii(std::string_view text) noexcept;

// ASCII lower-casing of the letters A-Z only.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal texts once A-Z are lower-cased on both sides.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) noexcept;
// Whether the text begins with the prefix, A-Z lower-cased on both sides.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) noexcept;

}  // namespace corvanthel::support
