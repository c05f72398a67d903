// Splits a range of independent items into contiguous chunks worked on by a
// few threads at once. For pure conversions of many rows (reading a whole
// tree), where each item touches only its own input and output.
//
// Errors: every chunk stops at its first failing item; once all threads are
// done, the error of the earliest failing chunk is thrown again, which is the
// error a single loop over the items in order would have met first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace corvanthel::support {

// Below this many items a single thread does the work: starting threads
// costs more than it saves.
inline constexpr std::size_t PARALLEL_MINIMUM_ITEMS = 20000;
inline constexpr unsigned PARALLEL_MAXIMUM_THREADS = 8;

// The number of chunks for `count` items (1 when too few to share out).
inline std::size_t parallel_chunk_count(std::size_t count) {
  if (count < PARALLEL_MINIMUM_ITEMS) return 1;
  unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>({std::min(hardware, PARALLEL_MAXIMUM_THREADS),
                                count / (PARALLEL_MINIMUM_ITEMS / 2)});
}

// Calls body(chunk, begin, end) for chunks 0..chunks-1 covering [0, count)
// in order, each on a thread of its own (the first on the calling thread).
template <class Body>
void for_each_chunk(std::size_t count, std::size_t chunks, Body&& body) {
  chunks = std::max<std::size_t>(1, std::min(chunks, std::max<std::size_t>(count, 1)));
  std::vector<std::exception_ptr> errors(chunks);
  auto run = [&](std::size_t chunk) {
    const std::size_t begin = count * chunk / chunks;
    const std::size_t end = count * (chunk + 1) / chunks;
    try {
      body(chunk, begin, end);
    } catch (...) {
      errors[chunk] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(chunks - 1);
  for (std::size_t chunk = 1; chunk < chunks; ++chunk) threads.emplace_back(run, chunk);
  run(0);
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace corvanthel::support
