// Text folding for name search: case, accents and ligatures are ignored.
//
// fold_text makes stored names and typed queries comparable: full Unicode
// case folding ("Strauß" gives "strauss"), "œ" and "æ" spelled out, NFKD,
// then every character whose canonical combining class is not 0 removed.
// Nothing is trimmed or collapsed. The profile databases register it as the
// SQL function fold. escape_like makes a typed text match literally inside a
// LIKE pattern used with ESCAPE '\'. Both are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::storage::text_folding {

// The escape character of every LIKE pattern that the repository builds.
inline constexpr std::string_view LIKE_ESCAPE_CHARACTER = "\\";

// The folded text. Invalid UTF-8 is refused with support::ValueError.
std::string fold_text(std::string_view value);
// The folded text, or none for none.
std::optional<std::string> fold_optional_text(const std::optional<std::string>& value);

// The text with "\", "%" and "_" each preceded by the escape character.
std::string escape_like(std::string_view text);

namespace detail {
// The same folding done on the whole text by ICU, without the shortcuts that
// fold_text takes for common characters; the two always agree.
std::string fold_text_with_icu(std::string_view value);
}  // namespace detail

}  // namespace corvanthel::storage::text_folding
