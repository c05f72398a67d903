// The steps on the profiles' directories shared by the registry, the copies
// and deletions, and the migration.
#pragma once

#include <filesystem>

namespace corvanthel::storage::profiles::detail {

// Whether anything (a link included, never followed) is at the path.
bool entry_exists(const std::filesystem::path& path);
// An exclusive mkdir: a directory that already exists is an error, never
// shared with another profile.
void create_fresh_directory(const std::filesystem::path& path);
// Flushes one file or directory to the disk. A file system that cannot
// flush a directory (EINVAL) has nothing more to give.
void sync_entry(const std::filesystem::path& path, bool directory);

}  // namespace corvanthel::storage::profiles::detail
