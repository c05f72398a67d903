// The file-not-found error of the system: a stored file that a caller names
// does not exist, or the name given is not one that could designate a stored
// file. It is a std::filesystem::filesystem_error with the code ENOENT, so that
// one translation (404 "Fichier introuvable.") serves it and the platform's own
// missing-file errors alike; what() is exactly the name asked for, never a
// path of this machine.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace corvanthel::support {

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
