/*
 * Raises and reads the process's descriptor limit, derives a budget from it, and keeps a registry
 * of callbacks that give descriptors back. A DescriptorReleaser registers its callback when
 * constructed and removes it when destroyed; release_descriptors runs those registered, under the
 * same mutex. open_input_file runs its opening step through with_descriptors and reports failure
 * as a std::system_error.
 */
#include "corvanthel/support/file_descriptors.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::support {

namespace {

// The registered releasers. The mutex is re-entrant: a releaser whose work
// needs a descriptor may come back here through a failing step.
struct Releasers {
  std::recursive_mutex mutex;
  std::vector<const std::function<void()>*> functions;
};

Releasers& releasers() {
  static Releasers* registry = new Releasers();  // lives past every static destructor
  return *registry;
}

}  // namespace

bool write_all(int descriptor, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes, so the loop goes on with the rest; after a false
    // return, a beginning may already be written.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > std::numeric_limits<std::size_t>::max() / 2) {
    return std::numeric_limits<std::size_t>::max() / 2;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t store_descriptor_budget() noexcept {
  const std::size_t limit = descriptor_limit();
  // A quarter of the limit is the floor: 1024 gives at least 256. The comparison keeps the
  // unsigned subtraction from wrapping when the limit is below the reserve.
  return std::max(limit / 4, limit > RESERVED_DESCRIPTORS ? limit - RESERVED_DESCRIPTORS : 0);
}

DescriptorReleaser::DescriptorReleaser(std::function<void()> release) : release_(std::move(release)) {
  Releasers& registry = releasers();
  std::lock_guard guard(registry.mutex);
  // The registry holds this member's address, so the object must stay in place until its
  // destructor erases it.
  registry.functions.push_back(&release_);
}

DescriptorReleaser::~DescriptorReleaser() {
  Releasers& registry = releasers();
  std::lock_guard guard(registry.mutex);
  std::erase(registry.functions, &release_);
}

std::string lacking_descriptors_message(const std::error_code& reason) {
  return "Impossible d'ouvrir un fichier de plus : " + french_reason(reason) + ". Réessayez dans un instant.";
}

void release_descriptors() noexcept {
  Releasers& registry = releasers();
  // Held through the calls, so a DescriptorReleaser being destroyed on another thread waits until
  // they finish.
  std::lock_guard guard(registry.mutex);
  for (const std::function<void()>* release : registry.functions) {
    try {
      (*release)();
    } catch (...) {
      // What could not be given back stays open; the step fails as it would.
    }
  }
}

std::ifstream open_input_file(const std::filesystem::path& path) {
  return with_descriptors([&] {
    // Cleared so that an error left by an earlier call is not taken for the cause.
    errno = 0;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
      // The stream opens the file with open(2), whose errno it leaves.
      const int error = errno != 0 ? errno : EIO;
      throw std::system_error(error, std::generic_category(), "cannot open " + path.string());
    }
    return stream;
  });
}

}  // namespace corvanthel::support
