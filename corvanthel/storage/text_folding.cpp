#include "corvanthel/storage/text_folding.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <mutex>
#include <vector>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::text_folding {

namespace {

const icu::Normalizer2& nfkd_normalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    throw std::runtime_error(std::string("ICU NFKD indisponible : ") + u_errorName(status));
  }
  return *normalizer;
}

[[noreturn]] void refuse_invalid_utf8() {
  throw support::ValueError("Texte UTF-8 invalide.");
}

// Case folding, the two ligatures, NFKD and the removal of combining marks
// each work code point by code point (NFKD only reorders marks, which are
// all removed), so the folding of a text is the concatenation of the
// foldings of its code points. The Latin, Greek and Cyrillic blocks, where
// nearly every name lives, are folded once into a table.
constexpr char32_t TABLE_END = 0x0530;
constexpr char32_t EXTENDED_BEGIN = 0x1E00;
constexpr char32_t EXTENDED_END = 0x1F00;

struct FoldTable {
  std::vector<std::string> low;       // U+0000 .. TABLE_END-1
  std::vector<std::string> extended;  // EXTENDED_BEGIN .. EXTENDED_END-1
  const std::string* find(char32_t code_point) const {
    if (code_point < TABLE_END) return &low[code_point];
    if (code_point >= EXTENDED_BEGIN && code_point < EXTENDED_END) {
      return &extended[code_point - EXTENDED_BEGIN];
    }
    return nullptr;
  }
};

std::string encode(char32_t code_point) {
  char buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, 4, static_cast<UChar32>(code_point), error);
  (void)error;  // the table holds no surrogates: nothing fails to encode
  return std::string(buffer, static_cast<std::size_t>(length));
}

const FoldTable& fold_table() {
  static const FoldTable table = [] {
    FoldTable built;
    built.low.reserve(TABLE_END);
    for (char32_t c = 0; c < TABLE_END; ++c) built.low.push_back(detail::fold_text_with_icu(encode(c)));
    for (char32_t c = EXTENDED_BEGIN; c < EXTENDED_END; ++c) {
      built.extended.push_back(detail::fold_text_with_icu(encode(c)));
    }
    return built;
  }();
  return table;
}

}  // namespace

namespace detail {

std::string fold_text_with_icu(std::string_view value) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, value.data(), static_cast<int32_t>(value.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) refuse_invalid_utf8();
  std::u16string utf16(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), length, nullptr, value.data(), static_cast<int32_t>(value.size()),
                &status);
  if (U_FAILURE(status)) refuse_invalid_utf8();

  icu::UnicodeString text(false, utf16.data(), length);
  text.foldCase(U_FOLD_CASE_DEFAULT);
  text.findAndReplace(icu::UnicodeString(u"\u0153"), icu::UnicodeString(u"oe"));
  text.findAndReplace(icu::UnicodeString(u"\u00e6"), icu::UnicodeString(u"ae"));
  status = U_ZERO_ERROR;
  icu::UnicodeString decomposed = nfkd_normalizer().normalize(text, status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU NFKD : ") + u_errorName(status));
  }

  std::string result;
  result.reserve(value.size());
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_getCombiningClass(c) == 0) result += encode(static_cast<char32_t>(c));
  }
  return result;
}

}  // namespace detail

std::string fold_text(std::string_view value) {
  std::string result;
  result.reserve(value.size());
  // Names are mostly ASCII: lower-casing A-Z is all that folding does there.
  std::size_t i = 0;
  for (; i < value.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x80) break;
    result.push_back(support::ascii_lower(static_cast<char>(byte)));
  }
  if (i == value.size()) return result;

  const FoldTable& table = fold_table();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto size = static_cast<int32_t>(value.size());
  auto position = static_cast<int32_t>(i);
  while (position < size) {
    std::uint8_t byte = bytes[position];
    if (byte < 0x80) {
      result.push_back(support::ascii_lower(static_cast<char>(byte)));
      ++position;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, position, size, c);
    if (c < 0) refuse_invalid_utf8();
    const std::string* folded = table.find(static_cast<char32_t>(c));
    if (folded == nullptr) {
      // Outside the table: let ICU fold the rest of the text in one go.
      int32_t start = position - U8_LENGTH(c);
      result += detail::fold_text_with_icu(value.substr(static_cast<std::size_t>(start)));
      return result;
    }
    result += *folded;
  }
  return result;
}

std::optional<std::string> fold_optional_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return fold_text(*value);
}

std::string escape_like(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') result += LIKE_ESCAPE_CHARACTER;
    result.push_back(c);
  }
  return result;
}

}  // namespace corvanthel::storage::text_folding
