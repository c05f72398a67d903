// Sorting a large vector on a few threads: consecutive slices sorted at once
// (run_in_parts), then merged pairwise, the merges of one level at once, each
// writing its own range of a second buffer.
//
// The result is the vector sorted by `less`; for keys that `less` orders
// totally (no two items equivalent) it is the one std::sort gives. Items that
// compare equivalent keep no particular order, as with std::sort.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "corvanthel/support/parallel.hpp"

namespace corvanthel::support {

template <class T, class Less>
void sort_in_parts(std::vector<T>& items, Less less, std::size_t minimum_per_part = 16384) {
  const std::size_t count = items.size();
  const std::size_t parts = part_count(count, minimum_per_part);
  if (parts <= 1) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  // Bounds of the slices, as run_in_parts cuts them.
  std::vector<std::size_t> bounds(parts + 1);
  for (std::size_t part = 0; part <= parts; ++part) bounds[part] = part * count / parts;
  run_in_parts(count, parts, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(begin), items.begin() + static_cast<std::ptrdiff_t>(end),
              less);
  });
  std::vector<T> other(count);
  std::vector<T>* from = &items;
  std::vector<T>* to = &other;
  while (bounds.size() > 2) {
    const std::size_t runs = bounds.size() - 1;
    const std::size_t merges = (runs + 1) / 2;
    run_in_parts(merges, merges, [&](std::size_t merge, std::size_t, std::size_t) {
      const std::size_t first = bounds[2 * merge];
      const std::size_t middle = bounds[std::min(2 * merge + 1, runs)];
      const std::size_t last = bounds[std::min(2 * merge + 2, runs)];
      const auto source = from->begin();
      std::merge(source + static_cast<std::ptrdiff_t>(first), source + static_cast<std::ptrdiff_t>(middle),
                 source + static_cast<std::ptrdiff_t>(middle), source + static_cast<std::ptrdiff_t>(last),
                 to->begin() + static_cast<std::ptrdiff_t>(first), less);
    });
    std::vector<std::size_t> merged;
    for (std::size_t i = 0; i < bounds.size(); i += 2) merged.push_back(bounds[i]);
    if (merged.back() != count) merged.push_back(count);
    bounds = std::move(merged);
    std::swap(from, to);
  }
  if (from != &items) items = std::move(*from);
}

}  // namespace corvanthel::support
