// The reason of a failure of the operating system, said in French for the
// user (the launcher's refusals, the server's bind error).
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace corvanthel::support {

// A short French phrase for the error, without a capital or a final point
// ("permission refusée", "système de fichiers en lecture seule"); an error
// without a phrase of its own gives "erreur du système n° <code>".
std::string french_reason(const std::error_code& error);

// Whether the error is the system's refusal to open one more file for lack
// of descriptors: EMFILE (this process) or ENFILE (the whole system).
bool lacks_descriptors(int error_number) noexcept;
bool lacks_descriptors(const std::error_code& error) noexcept;

// A failure of a library that knows the operating system's error behind it
// (SQLite's database error, for one), beside std::system_error.
class SystemCause {
 public:
  // The system's error, empty when the library gave none.
  virtual std::error_code system_cause() const noexcept = 0;

 protected:
  SystemCause() = default;
  SystemCause(const SystemCause&) = default;
  SystemCause& operator=(const SystemCause&) = default;
  ~SystemCause() = default;
};

// The system's error behind a failure: the code of a std::system_error
// (std::filesystem::filesystem_error included), the cause of a SystemCause;
// empty for any other failure.
std::error_code system_cause_of(const std::exception& failure) noexcept;
std::error_code system_cause_of(const std::exception_ptr& failure) noexcept;

// Whether that error is the lack of descriptors.
bool lacks_descriptors(const std::exception& failure) noexcept;
bool lacks_descriptors(const std::exception_ptr& failure) noexcept;

}  // namespace corvanthel::support
