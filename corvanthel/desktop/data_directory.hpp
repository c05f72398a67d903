// Where the launcher keeps the profiles: the directory asked for on the
// command line, in CORVANTHEL_DATA_DIRECTORY, or the system's per-user
// default; made absolute and created.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvanthel/host_system.hpp"

namespace corvanthel::desktop {

using host_system::HostSystem;

inline constexpr std::string_view DATA_DIRECTORY_VARIABLE = "CORVANTHEL_DATA_DIRECTORY";

// --data-dir when given (an empty one is the current directory), else
// CORVANTHEL_DATA_DIRECTORY when set and not empty, else the system's default;
// "~" expanded, made absolute with symbolic links resolved, created with its
// parents, and checked to be writable. A directory that cannot be made or
// used (a file in the way, a read-only file system, no permission) is a
// LaunchError "Impossible d'utiliser le répertoire de données <directory> :
// <reason>." naming the directory as resolved and the system's reason in
// French.
std::filesystem::path resolve_data_directory(const std::optional<std::filesystem::path>& requested_directory,
                                             HostSystem system);
// The per-user default; neither created nor made absolute.
std::filesystem::path get_default_data_directory(HostSystem system);

namespace detail {

// A leading "~" or "~user" expanded to that home directory.
std::filesystem::path expand_user(const std::filesystem::path& path);
std::filesystem::path home_directory();

}  // namespace detail

}  // namespace corvanthel::desktop
