// UTF-8 primitives the HTTP layer needs on untrusted bytes: validation,
// code-point counting and lenient repair (each invalid byte becomes U+FFFD).
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanthel::http::utf8 {

// Length of the well-formed sequence starting at text[at], or 0 when the bytes
// there do not start one (overlong forms, surrogates and > U+10FFFF refused).
std::size_t sequence_length(std::string_view text, std::size_t at);
bool is_valid(std::string_view text);
// Code points of the text; each invalid byte counts as one.
std::size_t count(std::string_view text);
// The text with each invalid byte replaced by U+FFFD.
std::string repair(std::string_view text);
void append(std::string& out, char32_t code_point);

}  // namespace corvanthel::http::utf8
