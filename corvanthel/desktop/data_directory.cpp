/*
 * Settles where the launcher keeps its data and makes sure the place can be used. The first source
 * present wins: the requested directory, the environment variable, then the system's usual place.
 * The choice then goes through "~" expansion, is made absolute, created if missing and tested for
 * writing, in that order. A directory that cannot be used ends in a LaunchError with the system's
 * reason; a home directory that cannot be found is a std::runtime_error.
 */
#include "corvanthel/desktop/data_directory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "corvanthel/desktop/report.hpp"
#include "corvanthel/desktop/window_settings.hpp"
#include "corvanthel/support/environment.hpp"
#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::desktop {
namespace fs = std::filesystem;

namespace detail {

// An empty HOME counts as unset; the password database entry of the real user id is then the
// fallback.
fs::path home_directory() {
  if (support::is_set_and_not_empty("HOME")) return fs::path(support::environment_variable("HOME"));
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A return of 0 with found still null means that the user has no entry, so both are tested. The
  // entry's strings live in buffer, and the path copies pw_dir before it goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return fs::path(found->pw_dir);
  }
  throw std::runtime_error("Dossier personnel introuvable.");
}

fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~') return path;
  const std::size_t separator = text.find('/');
  // For "~user/x" the separator is at 5, so 4 characters are taken: "user". For "~/x" it is at 1
  // and the name is empty, which means the current user.
  const std::string user = text.substr(1, separator == std::string::npos ? std::string::npos : separator - 1);
  fs::path home;
  if (user.empty()) {
    home = home_directory();
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return path;  // an unknown user: the text stays as written
    }
    home = found->pw_dir;
  }
  if (separator == std::string::npos) return home;
  // The leading slashes must go: joining home with an absolute "/x" would give "/x" and lose home.
  std::string rest = text.substr(separator);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest.empty() ? home : home / rest;
}

}  // namespace detail

fs::path get_default_data_directory(HostSystem system) {
  switch (system) {
    case HostSystem::LINUX: {
      const fs::path base = support::is_set_and_not_empty("XDG_DATA_HOME")
                                ? fs::path(support::environment_variable("XDG_DATA_HOME"))
                                : detail::home_directory() / ".local" / "share";
      return base / "corvanthel";
    }
    case HostSystem::MACOS:
      return detail::home_directory() / "Library" / "Application Support" / std::string(APPLICATION_NAME);
    case HostSystem::WINDOWS: {
      const fs::path base = support::is_set_and_not_empty("APPDATA")
                                ? fs::path(support::environment_variable("APPDATA"))
                                : detail::home_directory() / "AppData" / "Roaming";
      return base / std::string(APPLICATION_NAME);
    }
  }
  throw std::logic_error("unknown host system");
}

fs::path resolve_data_directory(const std::optional<fs::path>& requested_directory, HostSystem system) {
  fs::path directory;
  // A requested directory counts even when empty, whereas an empty environment variable is passed
  // over. So "--data-dir=" ends as "." below, the current directory.
  if (requested_directory) {
    directory = *requested_directory;
  } else if (support::is_set_and_not_empty(DATA_DIRECTORY_VARIABLE)) {
    directory = fs::path(support::environment_variable(DATA_DIRECTORY_VARIABLE));
  } else {
    directory = get_default_data_directory(system);
  }
  directory = detail::expand_user(directory);
  if (directory.empty()) directory = ".";
  const auto refuse = [&](const std::error_code& reason) {
    throw LaunchError("Impossible d'utiliser le répertoire de données " + directory.string() + " : " +
                      support::french_reason(reason) + ".");
  };
  std::error_code error;
  directory = fs::absolute(directory, error);
  // Resolves the links of the part that exists and only normalizes the rest, so the directory need
  // not exist yet.
  if (!error) directory = fs::weakly_canonical(directory, error);
  if (error) refuse(error);
  while (!directory.has_filename() && directory != directory.root_path()) directory = directory.parent_path();
  const fs::file_status status = fs::status(directory, error);
  // Something other than a directory already has this name; it is refused before any creation is
  // tried.
  if (fs::exists(status) && !fs::is_directory(status)) refuse(std::make_error_code(std::errc::file_exists));
  // An existing directory is no error here, so the error code is tested and not the returned bool.
  fs::create_directories(directory, error);
  if (error) refuse(error);
  // The profiles are written there: a directory that exists on a read-only
  // file system, or without the permission to write, is refused now.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) refuse(std::error_code(errno, std::generic_category()));
  return directory;
}

}  // namespace corvanthel::desktop
