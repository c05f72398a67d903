// Who may remove what a crash left behind. Every sweep of leftovers rests on
// one of two rules, both here:
//
// - In a data directory, which several launchers (one falling back to
//   another port, the outside assistant) may use at once: every user holds a
//   shared lock on DataDirectoryUse::LOCK_FILE_NAME for as long as it runs,
//   and a sweep runs only when the lock can be made exclusive, that is when
//   no other user runs. While it runs, a user that starts waits for it. Where
//   the file system holds no lock (or the lock file cannot be made), nothing
//   is ever swept: a leftover stays rather than another writer's file going.
// - In the system's directory for temporary files, shared by every process:
//   a leftover's name carries its owner (the process id and start time,
//   owner_of_this_process) and is removed only once that owner is known to
//   have ended (owner_known_dead).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::storage::leftovers {

class DataDirectoryUse {
 public:
  // In the data directory, beside the registry.
  static constexpr std::string_view LOCK_FILE_NAME = "profiles.lock";

  // Takes the shared hold on the directory's lock file (made when missing),
  // waiting while another user sweeps. Never fails: without a lock, sweeps
  // never run.
  explicit DataDirectoryUse(const std::filesystem::path& data_directory) noexcept;
  ~DataDirectoryUse();
  DataDirectoryUse(const DataDirectoryUse&) = delete;
  DataDirectoryUse& operator=(const DataDirectoryUse&) = delete;

  // Runs `sweep` when no other user holds the directory, the hold made
  // exclusive meanwhile; whether it ran. What the sweep throws passes on,
  // the hold shared again.
  bool sweep_alone(const std::function<void()>& sweep);

 private:
  int descriptor_ = -1;
  std::mutex mutex_;
};

// The start time of a running process (clock ticks since the boot, field 22
// of /proc/PID/stat), which tells it from a later one given the same id;
// none when it cannot be read (no such process, or no /proc).
std::optional<std::uint64_t> start_time_of(const std::string& process);
// "PID-START" of this process, asked each time (a forked child is another
// owner); START is 0 when the start time cannot be read.
std::string owner_of_this_process();
// Whether the owner named "PID" and "START" (digits) has ended: no process of
// that id exists, or the one that has it started at another time. A start of
// 0 (unknown when named) or one that cannot be read now is never taken for
// an end while a process of that id exists.
bool owner_known_dead(std::string_view process, std::string_view start);

}  // namespace corvanthel::storage::leftovers
