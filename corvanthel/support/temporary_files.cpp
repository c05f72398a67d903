/*
 * Builds paths in the temporary directory and opens files there that have no name on disk. An
 * unnamed file is first asked for with O_TMPFILE, and only when that is unsupported is a named one
 * created and unlinked. Failures travel as -1 with errno, so errno must survive any cleanup on the
 * way out.
 */
#include "corvanthel/support/temporary_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"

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

namespace {

int open_unnamed_once(std::string_view prefix) {
  const std::string directory = temporary_directory().string();
  int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor >= 0) return descriptor;
  // EISDIR or EOPNOTSUPP: a kernel or file system without O_TMPFILE. Any
  // other failure (a missing directory, no space) would fail below too.
  if (errno != EISDIR && errno != EOPNOTSUPP) return -1;
  std::string pattern = temporary_name_pattern(prefix);
  // mkostemp writes the chosen name over the six X in the buffer, hence the mutable data(); the
  // unlink below relies on that rewritten name.
  descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor < 0) return -1;
  if (::unlink(pattern.c_str()) != 0) {
    // close() may overwrite errno, and the caller needs the reason unlink failed.
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return -1;
  }
  return descriptor;
}

}  // namespace

int open_unnamed_temporary_file(std::string_view prefix) {
  return with_descriptors_or_errno([&] { return open_unnamed_once(prefix); });
}

std::filesystem::path descriptor_path(int descriptor) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(descriptor);
}

}  // namespace corvanthel::support
