#include "corvanthel/support/temporary_files.hpp"

#include <system_error>

namespace corvanthel::support {

std::filesystem::path temporary_directory() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  if (error) directory = "/tmp";
  return directory;
}

std::string temporary_name_pattern(std::string_view prefix, std::string_view suffix) {
  std::string name(prefix);
  name += "XXXXXX";
  name += suffix;
  return (temporary_directory() / name).string();
}

}  // namespace corvanthel::support
