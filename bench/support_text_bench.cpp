// The text helpers run once or more per person and per place on trees of a
// million persons: keep the common ASCII texts off the ICU path.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvanthel/support/text.hpp"

namespace support = corvanthel::support;

namespace {

// Edge spaces, capitals, digits and punctuation, but no byte above 127: one accented letter here
// would blur the comparison with the other list.
const std::vector<std::string>& ascii_places() {
  static const std::vector<std::string> places = {"  Saint-Malo, Ille-et-Vilaine ", "PARIS 75001",
                                                  "Montpellier", "Le Puy-en-Velay (43)"};
  return places;
}

// Each entry holds at least one non-ASCII letter.
const std::vector<std::string>& accented_places() {
  static const std::vector<std::string> places = {" Saint-Étienne, Loire ", "Besançon",
                                                  "Châlons-en-Champagne", "Œuilly"};
  return places;
}

// The steps run from the inside out. The decomposition must come before the marks are dropped: it
// splits "é" into "e" and a combining accent, which can then be removed. The item count is in
// places, not rounds.
void place_key(benchmark::State& state, const std::vector<std::string>& places) {
  for (auto _ : state)
    for (const auto& place : places)
      benchmark::DoNotOptimize(
          support::drop_combining_marks(support::nfkd(support::casefold(support::strip(place)))));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(places.size()));
}

void BM_PlaceKeyAscii(benchmark::State& state) { place_key(state, ascii_places()); }
void BM_PlaceKeyAccented(benchmark::State& state) { place_key(state, accented_places()); }

void BM_LowerAndSplit(benchmark::State& state) {
  // The double space and the mixed case give both helpers work to do.
  const std::string name = "Jean-Baptiste  Marie DE LA FONTAINE";
  for (auto _ : state) benchmark::DoNotOptimize(support::split_whitespace(support::to_lower(name)));
}

}  // namespace

BENCHMARK(BM_PlaceKeyAscii);
BENCHMARK(BM_PlaceKeyAccented);
BENCHMARK(BM_LowerAndSplit);
BENCHMARK_MAIN();
