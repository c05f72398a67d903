// Speed of the file store and of the photo check at the upload limits: a photo
// of 10 MiB is recognised by walking its structure (every PNG chunk's CRC),
// never by decoding it, and a document of 50 MiB is copied in 1 MiB chunks.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "corvanthel/storage/files.hpp"
#include "tests/storage/image_samples.hpp"

namespace files = corvanthel::storage::files;
namespace images = corvanthel::testing::images;
namespace fs = std::filesystem;

namespace {

// A PNG of nearly 10 MiB: a small picture followed by a large ancillary chunk
// whose CRC must still be checked.
std::string large_png() {
  std::string png = images::png(64, 64);
  std::string filler(files::MAXIMUM_PHOTO_BYTES - png.size() - 64, '\x5a');
  png.insert(png.size() - 12, images::png_chunk("teXt", "Comment" + std::string(1, '\0') + filler));
  return png;
}

void DetectPhotoSuffixOfTenMebibytePng(benchmark::State& state) {
  const std::string png = large_png();
  if (files::detect_photo_suffix(png) != ".png") state.SkipWithError("the sample is not accepted");
  for (auto _ : state) benchmark::DoNotOptimize(files::detect_photo_suffix(png));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(DetectPhotoSuffixOfTenMebibytePng)->Unit(benchmark::kMillisecond);

void DetectPhotoSuffixOfJpegHeaderClaimingHugeSize(benchmark::State& state) {
  const std::string jpeg = images::jpeg_with_size(65535, 65535);
  for (auto _ : state) benchmark::DoNotOptimize(files::detect_photo_suffix(jpeg));
}
BENCHMARK(DetectPhotoSuffixOfJpegHeaderClaimingHugeSize);

void SaveFiftyMebibyteDocument(benchmark::State& state) {
  const fs::path directory =
      fs::temp_directory_path() / ("corvanthel-files-bench-" + std::to_string(std::random_device{}()));
  files::FileStore store(directory);
  const std::string content(files::MAXIMUM_DOCUMENT_BYTES, 'd');
  for (auto _ : state) {
    std::istringstream source(content);
    const std::string name = store.save(source, ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
    state.PauseTiming();
    store.remove(name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
  fs::remove_all(directory);
}
BENCHMARK(SaveFiftyMebibyteDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
