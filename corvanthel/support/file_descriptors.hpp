// Writing to a file descriptor of the operating system (a pipe, standard
// error, a spooled upload file), and the process's budget of descriptors.
//
// The budget: the launcher raises the soft limit of open files to the hard
// one at start, as servers do; the stores size what they keep open (open
// profiles, their read connections) to that limit, less what the program
// keeps for itself (RESERVED_DESCRIPTORS). When the system refuses a
// descriptor all the same (EMFILE, ENFILE), the step that needed it runs
// through with_descriptors(): release_descriptors() has every registered
// releaser (the profile manager's) give back what nobody uses, and the step
// is tried once more. A second refusal reaches the caller as a failure whose
// system cause (support/system_errors.hpp) is EMFILE or ENFILE, which the
// server answers 503.
//
// Threads: every function may be called from any thread. A releaser is
// called with no lock of this module held but the registry's own, and must
// never wait for a lock (it may be called by a thread that holds any lock of
// the program): it gives back what it can take at once and skips the rest.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::support {

// Writes every byte, going on after a short write and after an interrupted
// one (EINTR). False when the system refuses a write (errno tells why);
// what was written before stays written.
bool write_all(int descriptor, std::string_view bytes) noexcept;

// The descriptors the program needs beside its stores: the server's
// sockets, spooled uploads and bodies, export archives, the registry.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 64;

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard limit;
// an unlimited hard limit leaves the soft one as it is. Never fails: a
// refusal keeps the limit in force.
void raise_descriptor_limit() noexcept;

// The soft limit of open files in force now; a very large number when
// unlimited or unknown.
std::size_t descriptor_limit() noexcept;

// What the stores may keep open: descriptor_limit() less
// RESERVED_DESCRIPTORS, and at least a quarter of the limit.
std::size_t store_descriptor_budget() noexcept;

// A function that gives back descriptors nobody uses, called by
// release_descriptors() for as long as this object lives. Its destructor
// waits for a call in progress.
class DescriptorReleaser {
 public:
  explicit DescriptorReleaser(std::function<void()> release);
  ~DescriptorReleaser();
  DescriptorReleaser(const DescriptorReleaser&) = delete;
  DescriptorReleaser& operator=(const DescriptorReleaser&) = delete;

 private:
  std::function<void()> release_;
};

// The French answer to a request that found no descriptor left (answered
// 503): "Impossible d'ouvrir un fichier de plus : <reason>. Réessayez dans
// un instant.".
std::string lacking_descriptors_message(const std::error_code& reason);

// Calls every registered releaser, one at a time; their failures are
// swallowed.
void release_descriptors() noexcept;

// Runs the step; when it fails for lack of descriptors (lacks_descriptors()
// of its exception), what nobody uses is given back (release_descriptors())
// and the step runs once more. Any other failure, and the second one, go to
// the caller.
template <class Step>
decltype(auto) with_descriptors(Step&& step) {
  try {
    return step();
  } catch (...) {
    if (!lacks_descriptors(std::current_exception())) throw;
  }
  release_descriptors();
  return step();
}

// The same for a call that fails as the system's do: a negative result with
// errno. The call's result, or -1 with errno set.
template <class Call>
int with_descriptors_or_errno(Call&& call) noexcept {
  try {
    return with_descriptors([&] {
      const int result = call();
      if (result < 0 && lacks_descriptors(errno)) throw std::system_error(errno, std::generic_category());
      return result;
    });
  } catch (const std::system_error& error) {
    errno = error.code().value();
    return -1;
  }
}

// Opens a file for reading in binary mode, through with_descriptors(): a
// file that cannot be opened is a std::system_error with the system's
// reason (EMFILE, ENFILE after the second try; ENOENT, EACCES...).
std::ifstream open_input_file(const std::filesystem::path& path);

}  // namespace corvanthel::support
