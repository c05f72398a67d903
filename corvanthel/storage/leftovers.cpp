#include "corvanthel/storage/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace corvanthel::storage::leftovers {

namespace {

// A lock of the whole file, owned by the open file description (so that two
// users in one process are two users too).
int set_lock(int descriptor, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  int result = 0;
  do {
    result = ::fcntl(descriptor, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  return result;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

DataDirectoryUse::DataDirectoryUse(const std::filesystem::path& data_directory) noexcept {
  const std::filesystem::path path = data_directory / std::string(LOCK_FILE_NAME);
  descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (descriptor_ < 0) return;
  if (set_lock(descriptor_, F_RDLCK, true) != 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

DataDirectoryUse::~DataDirectoryUse() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool DataDirectoryUse::sweep_alone(const std::function<void()>& sweep) {
  std::lock_guard guard(mutex_);
  if (descriptor_ < 0) return false;
  // A conversion of the own shared lock: refused at once while another
  // holder has one, the shared lock then kept as it was.
  if (set_lock(descriptor_, F_WRLCK, false) != 0) return false;
  struct Shared {
    int descriptor;
    ~Shared() {
      // Made shared again at once (a conversion): never left without a hold.
      if (set_lock(descriptor, F_RDLCK, false) != 0) (void)set_lock(descriptor, F_RDLCK, true);
    }
  } shared{descriptor_};
  sweep();
  return true;
}

std::optional<std::uint64_t> start_time_of(const std::string& process) {
  std::ifstream stat("/proc/" + process + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Fields 3 to 21, then the start time.
  for (int i = 3; i <= 21; ++i) fields >> field;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::string owner_of_this_process() {
  const std::string process = std::to_string(::getpid());
  const std::optional<std::uint64_t> start = start_time_of(process);
  return process + "-" + (start ? std::to_string(*start) : std::string("0"));
}

bool owner_known_dead(std::string_view process, std::string_view start) {
  if (!all_digits(process) || !all_digits(start) || process.size() > 9) return false;
  const pid_t id = static_cast<pid_t>(std::stol(std::string(process)));
  if (id <= 0) return false;
  // No process of that id: whatever its start, the owner has ended.
  if (::kill(id, 0) != 0 && errno == ESRCH) return true;
  if (start.find_first_not_of('0') == std::string_view::npos) return false;
  const std::optional<std::uint64_t> running = start_time_of(std::string(process));
  return running && std::to_string(*running) != start;
}

}  // namespace corvanthel::storage::leftovers
