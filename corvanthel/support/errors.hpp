// The plain invalid-value error. DomainError (a French sentence for the user,
// answered 422) derives from it; other invalid values (an unknown enumeration
// text, a programming misuse) are plain ValueErrors and never become 422.
#pragma once

#include <stdexcept>
#include <string>

namespace corvanthel::support {

class ValueError : public std::invalid_argument {
 public:
  explicit ValueError(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace corvanthel::support
