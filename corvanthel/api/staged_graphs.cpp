/*
 * Keeps the release callbacks in staging order and runs them at close(). Each method takes the
 * same non-recursive mutex, held through the whole of close(), so a release that calls back into
 * the table would deadlock.
 */
#include "corvanthel/api/staged_graphs.hpp"

#include <exception>

namespace corvanthel::api::staged_graphs {

void StagedGraphs::stage(std::string identifier, Release release) {
  std::lock_guard guard(lock_);
  staged_.emplace_back(std::move(identifier), std::move(release));
}

std::size_t StagedGraphs::size() const {
  std::lock_guard guard(lock_);
  return staged_.size();
}

bool StagedGraphs::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

void StagedGraphs::close() {
  std::lock_guard guard(lock_);
  std::exception_ptr first_failure;
  for (auto& [identifier, release] : staged_) {
    try {
      // Calling an empty std::function throws, so an entry staged without a release is skipped.
      if (release) release();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  staged_.clear();
  closed_ = true;
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace corvanthel::api::staged_graphs
