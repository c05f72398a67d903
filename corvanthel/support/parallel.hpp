// Work split over a few threads: the range [0, count) cut into consecutive
// parts, each given to one thread, the calling thread taking the first. For
// large whole-profile computations whose parts share nothing they write
// (each part fills its own output slot).
//
// The first exception of a part (in part order) is thrown again once every
// part has ended; no thread outlives the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace corvanthel::support {

// How many parts run_in_parts makes of `count` items with at least
// `minimum_per_part` items a part: at most the machine's threads and
// `maximum_parts`, at least 1.
inline std::size_t part_count(std::size_t count, std::size_t minimum_per_part, std::size_t maximum_parts = 8) {
  const std::size_t machine = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t wanted = count / std::max<std::size_t>(minimum_per_part, 1);
  return std::max<std::size_t>(1, std::min({wanted, machine, maximum_parts}));
}

// Calls work(part, begin, end) for each of `parts` consecutive slices of
// [0, count), on `parts` threads at once.
template <class Work>
void run_in_parts(std::size_t count, std::size_t parts, Work&& work) {
  parts = std::max<std::size_t>(parts, 1);
  std::vector<std::exception_ptr> errors(parts);
  const auto run = [&](std::size_t part) {
    try {
      work(part, part * count / parts, (part + 1) * count / parts);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(parts - 1);
  try {
    for (std::size_t part = 1; part < parts; ++part) workers.emplace_back(run, part);
  } catch (...) {
    // No thread could be started: the parts left run here.
    for (std::size_t part = workers.size() + 1; part < parts; ++part) run(part);
  }
  run(0);
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace corvanthel::support
