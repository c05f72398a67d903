// The shared error types of the program, each with one base. Every subsystem
// throws these (or a type derived from one of them) for the faults they name;
// the HTTP application turns each into its answer:
//
//   ValueError         an invalid value. domain::models::DomainError derives
//                      from it (a French sentence for the user, answered
//                      422); other ValueErrors (an unknown enumeration text,
//                      a programming misuse) never become 422.
//   NotFoundError      a record that a caller names does not exist (404
//                      "Élément introuvable.").
//   LookupError        a key that a fixed table of the program does not hold:
//                      a fault of the caller, answered as an internal error.
//   FileNotFoundError  a stored file that a caller names does not exist (404
//                      "Fichier introuvable.").
//
// Errors of one subsystem alone stay beside it: sqlite::DatabaseError,
// geocoding's errors, the HTTP layer's HttpError and RequestValidationError,
// desktop::TimeoutError.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvanthel::support {

// The plain invalid-value error.
class ValueError : public std::invalid_argument {
 public:
  explicit ValueError(const std::string& message) : std::invalid_argument(message) {}
};

// A requested record does not exist. Its text is the identifier asked for, as
// the caller gave it ("parent -> child" for a missing parent link); the HTTP
// layer answers 404 "Élément introuvable." without showing it.
class NotFoundError : public std::out_of_range {
 public:
  explicit NotFoundError(const std::string& identifier) : std::out_of_range(identifier) {}
};

// A key that a fixed table of the program does not hold (a suggestion field,
// a kind of reviewable piece). It is a fault of the caller, never a missing
// record of the tree: distinct from NotFoundError, so that the HTTP layer
// answers it as an internal error rather than 404.
class LookupError : public std::logic_error {
 public:
  explicit LookupError(const std::string& key) : std::logic_error(key) {}
};

// A stored file that a caller names does not exist, or the name given is not
// one that could designate a stored file. It is a
// std::filesystem::filesystem_error with the code ENOENT, so that one
// translation (404 "Fichier introuvable.") serves it and the platform's own
// missing-file errors alike; what() is exactly the name asked for, never a
// path of this machine.
class FileNotFoundError : public std::filesystem::filesystem_error {
 public:
  explicit FileNotFoundError(const std::string& file_name)
      : std::filesystem::filesystem_error(
            file_name, std::make_error_code(std::errc::no_such_file_or_directory)),
        file_name_(file_name) {}

  const char* what() const noexcept override { return file_name_.c_str(); }
  const std::string& file_name() const noexcept { return file_name_; }

 private:
  std::string file_name_;
};

}  // namespace corvanthel::support
