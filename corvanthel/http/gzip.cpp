/*
 * Compresses and inflates gzip data in memory with zlib, and holds the rules that say when
 * compression applies. Both directions run zlib in a loop over a fixed output piece and append
 * what each round produced to the result. Any zlib failure gives an empty optional, never partial
 * data, and the stream is ended on each of those paths once it has been set up.
 */
#include "corvanthel/http/gzip.hpp"

#include <zlib.h>

#include <memory>

#include "corvanthel/http/message.hpp"

namespace corvanthel::http {

namespace {

constexpr std::size_t OUTPUT_PIECE_BYTES = 256u << 10;
constexpr std::size_t INPUT_PIECE_BYTES = 1u << 30;  // zlib counts in 32 bits

}  // namespace

std::optional<std::string> gzip_compress(std::string_view data, int level) {
  z_stream stream{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // zlib writes into a piece of this thread's own, allocated once and never
  // cleared; the answer grows by what each piece holds. Nothing is sized to
  // the worst case up front, and no byte is written twice but the compressed ones.
  thread_local const std::unique_ptr<char[]> piece(new char[OUTPUT_PIECE_BYTES]);
  std::string out;
  out.reserve(data.size() / 4 + 64);
  const char* next = data.data();
  std::size_t left = data.size();
  int result = Z_OK;
  do {
    // New input is handed over only once zlib has used up the last piece; a full output piece can
    // leave some behind. An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    if (stream.avail_in == 0 && left > 0) {
      const std::size_t size = left < INPUT_PIECE_BYTES ? left : INPUT_PIECE_BYTES;
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
      stream.avail_in = static_cast<uInt>(size);
      next += size;
      left -= size;
    }
    stream.next_out = reinterpret_cast<Bytef*>(piece.get());
    stream.avail_out = static_cast<uInt>(OUTPUT_PIECE_BYTES);
    // Z_FINISH starts with the last input piece and, as left stays 0, is repeated until
    // Z_STREAM_END, as zlib requires. Empty data starts with it at once and still gives a complete
    // gzip member.
    result = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_ERROR) break;
    out.append(piece.get(), OUTPUT_PIECE_BYTES - stream.avail_out);
  } while (result != Z_STREAM_END);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> gzip_decompress(std::string_view data, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR lands here too, so empty data gives nothing.
    if (result != Z_OK && result != Z_STREAM_END) {
      inflateEnd(&stream);
      return std::nullopt;
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
    // Checked after each piece, so the output passes the limit by at most 65536 bytes before it is
    // refused. A result of exactly the limit is accepted.
    if (out.size() > limit) {
      inflateEnd(&stream);
      return std::nullopt;
    }
    // Input used up with room left in the buffer means no more output can come. A full buffer may
    // still have output waiting inside zlib, so that case goes another round.
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      return std::nullopt;  // truncated
    }
  }
  inflateEnd(&stream);
  return out;
}

bool accepts_gzip(std::string_view accept_encoding) { return accept_encoding.find("gzip") != std::string_view::npos; }

bool is_compressed_media_type(std::string_view media_type) {
  const std::string type = media_type_essence(media_type);
  if (type.starts_with("image/")) return type != "image/svg+xml";
  if (type.starts_with("audio/") || type.starts_with("video/")) return true;
  return type == "application/zip" || type == "application/gzip" || type == "application/x-gzip" ||
         type == "font/woff2" || type == "font/woff" || type == "application/x-7z-compressed" ||
         type == "application/pdf";
}

}  // namespace corvanthel::http
