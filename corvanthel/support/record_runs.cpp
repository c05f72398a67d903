/*
 * Cuts a list of record hashes into runs and matches them against the runs of an earlier list.
 * run_lengths decides each cut from the hash at hand and the length so far; kept_runs takes such
 * lengths for both lists, finds each run's start by summing them, and pairs runs through the hash
 * of their last record.
 */
#include "corvanthel/support/record_runs.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace corvanthel::support {

std::vector<std::size_t> run_lengths(const std::vector<std::size_t>& hashes) {
  std::vector<std::size_t> lengths;
  std::size_t length = 0;
  for (const std::size_t hash : hashes) {
    ++length;
    // The record that triggers a cut belongs to the run it closes, so no length is 0.
    if ((hash >> 20) % RUN_SPACING == 0 || length == MOST_PER_RUN) {
      lengths.push_back(length);
      length = 0;
    }
  }
  if (length != 0) lengths.push_back(length);
  return lengths;
}

std::vector<std::optional<std::size_t>> kept_runs(
    const std::vector<std::size_t>& hashes, const std::vector<std::size_t>& lengths,
    const std::vector<std::size_t>& earlier_hashes, const std::vector<std::size_t>& earlier_lengths,
    const std::vector<std::size_t>& changed,
    const std::function<bool(std::size_t, std::size_t, std::size_t, std::size_t)>& also) {
  // The earlier runs by the hash of their last record: run, first record.
  std::unordered_map<std::size_t, std::pair<std::size_t, std::size_t>> earlier;
  std::size_t first = 0;
  for (std::size_t r = 0; r < earlier_lengths.size(); ++r) {
    // With lengths 3 and 2, the second run's last record is at 3 + 2 - 1 = 4. When two earlier
    // runs end on the same hash, emplace keeps the first.
    earlier.emplace(earlier_hashes[first + earlier_lengths[r] - 1], std::pair{r, first});
    first += earlier_lengths[r];
  }
  std::vector<std::optional<std::size_t>> kept(lengths.size());
  first = 0;
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    const std::size_t length = lengths[r];
    const auto found = earlier.find(hashes[first + length - 1]);
    if (found != earlier.end()) {
      const auto [run, before] = found->second;
      // Lengths are compared first because std::equal reads that many earlier hashes with no end
      // bound of its own.
      bool same = earlier_lengths[run] == length &&
                  std::equal(hashes.begin() + static_cast<std::ptrdiff_t>(first),
                             hashes.begin() + static_cast<std::ptrdiff_t>(first + length),
                             earlier_hashes.begin() + static_cast<std::ptrdiff_t>(before)) &&
                  (!also || also(r, first, run, before));
      for (std::size_t i = first; same && i < first + length; ++i) {
        same = !std::binary_search(changed.begin(), changed.end(), hashes[i]);
      }
      if (same) kept[r] = run;
    }
    first += length;
  }
  return kept;
}

}  // namespace corvanthel::support
