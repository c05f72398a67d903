// libFuzzer target for what the HTTP server reads from a client before any
// application code: the head reader and the multipart splitter. Any bytes:
// never a crash, an out-of-bounds read or a hang; and the answers are
// coherent: a head read whole respects its caps, and the splitter gives the
// same parts whether the body comes at once or a byte at a time.
//
// Build: configure with clang, -DCORVANTHEL_BUILD_FUZZERS=ON and
// -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fsanitize=fuzzer-no-link";
// run: request_head_fuzz -max_len=70000 fuzz/corpus/request_head
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanthel/http/multipart_stream.hpp"
#include "corvanthel/http/request_head.hpp"

namespace http = corvanthel::http;

namespace {

std::string split(std::string_view body, std::size_t piece) {
  std::string out;
  http::MultipartSplitter splitter(
      "xB",
      [&](const http::MultipartPartHead& head) {
        out += "[" + head.name + "|" + head.filename + "|" + head.content_type + "]";
        return true;
      },
      [&](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
      });
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!splitter.feed(body.data() + at, std::min(piece, body.size() - at))) return out + "!";
  }
  return splitter.finished() ? out : out + "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const http::HeadLimits limits;
  if (const auto end = http::find_head_end(bytes)) {
    if (*end > bytes.size()) std::abort();
    const http::HeadReading reading = http::read_request_head(bytes.substr(0, *end), limits);
    if (reading.status == 0) {
      if (reading.head.headers.size() > limits.max_header_count) std::abort();
      if (reading.head.target.size() > limits.max_target_bytes || reading.head.method.empty()) std::abort();
      for (const auto& [name, value] : reading.head.headers) {
        if (name.empty() || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
          std::abort();
      }
      (void)reading.head.decoded_path();
    } else if (reading.status != 400 && reading.status != 414 && reading.status != 431) {
      std::abort();
    }
  }
  // A piecewise search finds the same end as a whole one.
  std::optional<std::size_t> piecewise;
  for (std::size_t seen = 1; seen <= bytes.size() && !piecewise; ++seen) {
    piecewise = http::find_head_end(bytes.substr(0, seen), seen - 1);
  }
  if (piecewise != http::find_head_end(bytes)) std::abort();

  if (split(bytes, bytes.size() + 1) != split(bytes, 1)) std::abort();
  return 0;
}
