// The migration of a data directory from before profiles.
#include "corvanthel/storage/profiles.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles_paths.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/system_errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::profiles {

namespace fs = std::filesystem;
using domain::models::DomainError;
using support::NotFoundError;
using detail::create_fresh_directory;
using detail::entry_exists;
using detail::sync_entry;

// ---------------------------------------------------------------------------
// Migration of a data directory from before profiles

std::string ProfileManager::free_imported_name() {
  std::string name(IMPORTED_PROFILE_NAME);
  for (int number = 2; name_taken(name); ++number) {
    name = std::string(IMPORTED_PROFILE_NAME) + " " + std::to_string(number);
  }
  return name;
}

void ProfileManager::migrate_legacy_data() {
  if (!entry_exists(data_directory_ / LEGACY_DATABASE_NAME)) return;
  std::string name(DEFAULT_PROFILE_NAME);
  {
    std::lock_guard guard(lock_);
    if (name_taken(name)) name = free_imported_name();
  }
  const Profile profile = create_profile(name);
  const fs::path target = profiles_directory_ / profile.identifier;

  // The database moves with its companions: the write-ahead log and its
  // index, and a rollback journal left by a crash, without which the moved
  // file would lose committed transactions or keep a torn one.
  std::vector<std::pair<fs::path, fs::path>> moved;
  try {
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string entry = std::string(LEGACY_DATABASE_NAME) + std::string(suffix);
      const fs::path from = data_directory_ / entry;
      if (!entry_exists(from)) continue;
      fs::rename(from, target / entry);
      moved.emplace_back(from, target / entry);
    }
    const fs::path files = data_directory_ / LEGACY_FILES_DIRECTORY;
    if (fs::is_directory(files)) {
      detail::remove_tree_ignoring_errors(target / LEGACY_FILES_DIRECTORY);
      fs::rename(files, target / LEGACY_FILES_DIRECTORY);
    }
  } catch (...) {
    // All or nothing: put back what moved, so that the next start finds the
    // whole tree where it was. Only when everything is back is the new
    // profile removed; otherwise it keeps what it holds.
    bool restored = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code error;
      fs::rename(it->second, it->first, error);
      if (error) restored = false;
    }
    if (restored) discard_profile(profile.identifier);
    throw;
  }
}

}  // namespace corvanthel::storage::profiles
