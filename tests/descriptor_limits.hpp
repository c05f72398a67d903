// The process's file descriptors, for the tests that run it short of them:
// a lower soft limit for a while, and the taking of every descriptor left.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace corvanthel::testing {

// The undefined-behaviour checks of the address lane test an object's dynamic
// type by probing its memory through a pipe: with no descriptor left every
// such check fails, a false report. The tests that take every descriptor are
// skipped there; the plain and thread builds run them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool EXHAUSTION_MISLEADS_THE_SANITIZER = true;
#else
inline constexpr bool EXHAUSTION_MISLEADS_THE_SANITIZER = false;
#endif

// The descriptors the process holds now, by number.
inline std::vector<int> open_descriptors() {
  std::vector<int> numbers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    numbers.push_back(std::stoi(entry.path().filename().string()));
  }
  if (error) throw std::system_error(error, "/proc/self/fd");
  // The listing's own descriptor is gone once it ends.
  std::vector<int> open;
  for (const int number : numbers) {
    if (::fcntl(number, F_GETFD) != -1) open.push_back(number);
  }
  std::sort(open.begin(), open.end());
  return open;
}

// Sets the soft limit of open files for its lifetime (RLIMIT_NOFILE: no new
// descriptor numbered `limit` or more), then puts the former one back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(limit, saved_.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      throw std::system_error(errno, std::generic_category(), "setrlimit");
    }
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  // Lets `count` more descriptors be opened.
  void raise(rlim_t count) {
    rlimit raised{};
    if (::getrlimit(RLIMIT_NOFILE, &raised) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
    raised.rlim_cur = std::min(raised.rlim_cur + count, raised.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      throw std::system_error(errno, std::generic_category(), "setrlimit");
    }
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Takes every descriptor the process may still open: the soft limit goes
// just above the highest descriptor in use and the numbers free below it are
// taken by copies of /dev/null, so that the next open() fails with EMFILE.
// give_back lets some be opened again (the copies first, then a higher
// limit where no number below it was free); the end gives back all, and the
// former limit.
class ExhaustedDescriptors {
 public:
  ExhaustedDescriptors() : limit_(static_cast<rlim_t>(open_descriptors().back() + 1)) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) {
      if (errno == EMFILE) return;  // nothing was left
      throw std::system_error(errno, std::generic_category(), "/dev/null");
    }
    held_.push_back(null);
    for (int copy; (copy = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(copy);
    if (errno != EMFILE) throw std::system_error(errno, std::generic_category(), "dup");
  }
  ~ExhaustedDescriptors() {
    for (const int copy : held_) ::close(copy);
  }
  ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
  ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;

  void give_back(std::size_t count) {
    for (; count > 0 && !held_.empty(); --count) {
      ::close(held_.back());
      held_.pop_back();
    }
    if (count > 0) limit_.raise(count);
  }

 private:
  DescriptorLimit limit_;
  std::vector<int> held_;
};

}  // namespace corvanthel::testing
