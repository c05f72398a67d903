// libFuzzer target for the photo recognition: any bytes, never a crash, an
// out-of-bounds read or a hang; and the answer is coherent: one of the four
// suffixes or none, the same on a second look, and a picture accepted under
// the limit is accepted without it.
//
// Build: configure with clang, -DCORVANTHEL_BUILD_FUZZERS=ON and
// -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fsanitize=fuzzer-no-link";
// run: photo_suffix_fuzz -max_len=65536 fuzz/corpus/photo_suffix
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanthel/storage/files.hpp"

// The image library's header readers compiled into the target itself, so that
// the sanitizers watch them too: the definitions of the program take the place
// of those of the shared library, which is not instrumented.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace files = corvanthel::storage::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const auto suffix = files::detect_photo_suffix(content);
  if (suffix && *suffix != ".jpg" && *suffix != ".png" && *suffix != ".webp" && *suffix != ".gif") {
    std::abort();
  }
  if (files::detect_photo_suffix(content) != suffix) std::abort();
  const auto unlimited = files::detect_photo_suffix(content, std::nullopt);
  if (suffix && unlimited != suffix) std::abort();
  return 0;
}
