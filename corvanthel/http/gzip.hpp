// gzip of answer bodies (zlib, gzip wrapper). Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::http {

// The gzip member of `data` at `level` (1-9); nothing when zlib fails. The
// result grows with the compressed bytes: no output buffer of the worst-case
// size, no copy of `data`.
std::optional<std::string> gzip_compress(std::string_view data, int level = 6);
// The inflated bytes of a gzip member, at most `limit` bytes; nothing when
// the data is not gzip or inflates beyond the limit (used by tests and clients).
std::optional<std::string> gzip_decompress(std::string_view data, std::size_t limit = 1u << 30);

// Whether a request's Accept-Encoding value lets the answer be gzip-encoded:
// the one rule of the gzip layer, also used by routes that keep answers
// already compressed.
bool accepts_gzip(std::string_view accept_encoding);

// Media types whose bodies are already compressed and never gzipped again
// (images other than SVG, archives, woff2, audio, video).
bool is_compressed_media_type(std::string_view media_type);

}  // namespace corvanthel::http
