// A key that a fixed table of the program does not hold (a suggestion field,
// a kind of reviewable piece). It is a fault of the caller, never a missing
// record of the tree: distinct from the storage's NotFoundError, so that the
// HTTP layer answers it as an internal error rather than 404.
#pragma once

#include <stdexcept>
#include <string>

namespace corvanthel::support {

class LookupError : public std::logic_error {
 public:
  explicit LookupError(const std::string& key) : std::logic_error(key) {}
};

}  // namespace corvanthel::support
