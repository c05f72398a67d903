// The open profiles and the descriptors they hold.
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

namespace detail {

OpenProfileLimits sized_to_descriptors(OpenProfileLimits limits) noexcept {
  constexpr std::size_t FEWEST_OPEN_PROFILES = 2;
  const std::size_t affordable = support::store_descriptor_budget() / DESCRIPTORS_PER_OPEN_PROFILE;
  limits.maximum_open = std::min(limits.maximum_open, std::max(affordable, FEWEST_OPEN_PROFILES));
  return limits;
}

void make_database(const fs::path& profile_directory) {
  const fs::path database = profile_directory / LEGACY_DATABASE_NAME;
  if (entry_exists(database) || !fs::is_directory(profile_directory)) return;
  const fs::path made =
      profile_directory / (std::string(NEW_DATABASE_PREFIX) + domain::models::generate_identifier());
  try {
    {
      sqlite::Connection connection = database::open_database(made);
      // Left with a rollback journal until its first opening, so that the
      // short read-only connections of the list read it without leaving a
      // log beside it.
      connection.execute_script("PRAGMA journal_mode = DELETE");
      connection.close();
    }
    sync_entry(made, false);
    // A link never replaces: a database made meanwhile by another is kept.
    if (::link(made.c_str(), database.c_str()) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("mise en place de la base du profil", made, database,
                                 std::error_code(errno, std::generic_category()));
    }
    sync_entry(profile_directory, true);
  } catch (...) {
    remove_new_databases(profile_directory, made.filename().string());
    throw;
  }
  remove_new_databases(profile_directory, made.filename().string());
}

void remove_new_databases(const fs::path& profile_directory, const std::string& only) noexcept {
  try {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(profile_directory, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(NEW_DATABASE_PREFIX) && (only.empty() || name.starts_with(only))) {
        found.push_back(it->path());
      }
    }
    for (const fs::path& path : found) ::unlink(path.c_str());
  } catch (...) {
    // Out of memory while listing: what is left goes at a later opening.
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Open profiles

ProfileManager::OpenProfile ProfileManager::opened(std::string_view identifier) {
  // The form first, outside the lock: ".." or capitals are refused as
  // invalid, never looked up, and never reach a path.
  const std::string checked = domain::models::validate_identifier(identifier);
  std::lock_guard guard(lock_);
  OpenProfile result;
  OpenProfile* open = open_.get(checked);
  if (open != nullptr && !in_place(checked, *open)) {
    // Deleted by another launcher (or its database replaced): what this
    // one holds is no longer the profile's. Requests holding it finish on
    // it; the profile is looked up again.
    open_.erase(checked);
    open = nullptr;
  }
  if (open != nullptr) {
    open->last_used = std::chrono::steady_clock::now();
    result = *open;
  } else {
    // Without descriptors, those of the profiles nobody uses and of idle
    // readers are given back, and the opening tried once more; a second
    // refusal goes to the caller.
    result = with_descriptors([&] { return open_profile(checked); });
    result.last_used = std::chrono::steady_clock::now();
    open_.assign(checked, result);
  }
  // The copy held here keeps the profile asked for open.
  close_unused(checked, false);
  release_idle_readers();
  return result;
}

void ProfileManager::release_idle_readers() {
  constexpr std::chrono::seconds SWEEP_INTERVAL{1};
  const auto now = std::chrono::steady_clock::now();
  if (now - readers_swept_ < SWEEP_INTERVAL) return;
  readers_swept_ = now;
  for (const auto& [identifier, open] : open_) open.repository->release_idle_readers(IDLE_READER_TIME);
}

void ProfileManager::release_unused() noexcept {
  std::unique_lock<std::recursive_mutex> guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return;
  try {
    close_unused(std::string(), true);
  } catch (...) {
    // A repository that fails to close stays open.
  }
  for (const auto& [identifier, open] : open_) open.repository->release_idle_readers({});
}
ProfileManager::OpenProfile ProfileManager::open_profile(const std::string& identifier) {
  const Profile profile = get_profile(identifier);
  const fs::path directory = profiles_directory_ / profile.identifier;
  if (being_deleted(profile.identifier)) throw NotFoundError(profile.identifier);
  fs::create_directories(directory);
  detail::make_database(directory);
  const fs::path database = directory / LEGACY_DATABASE_NAME;
  // Should the file store fail, the repository made here goes with this
  // frame and its connection is closed.
  auto repository = std::make_shared<FamilyRepository>(database::open_database(database));
  auto file_store = std::make_shared<FileStore>(directory / LEGACY_FILES_DIRECTORY);
  OpenProfile open{std::move(repository), std::move(file_store)};
  struct stat status {};
  if (::stat(database.c_str(), &status) == 0) {
    open.device = status.st_dev;
    open.inode = status.st_ino;
  }
  // What a crash left half made: another launcher's work in progress while
  // one runs, so settled only where none does.
  use_.sweep_alone([&] {
    open.file_store->settle_unfinished(
        [&open](const std::string& name) { return open.repository->names_stored_file(name); });
    detail::remove_new_databases(directory);
  });
  return open;
}

bool ProfileManager::being_deleted(const std::string& identifier) const {
  if (entry_exists(profiles_directory_ / identifier)) return false;
  for (std::string_view prefix : {DELETED_PROFILE_PREFIX, UNFINISHED_PROFILE_PREFIX}) {
    if (entry_exists(profiles_directory_ / (std::string(prefix) + identifier))) return true;
  }
  return false;
}

bool ProfileManager::in_place(const std::string& identifier, const OpenProfile& open) const {
  if (open.inode == 0) return true;
  const fs::path database = profiles_directory_ / identifier / LEGACY_DATABASE_NAME;
  struct stat status {};
  if (::stat(database.c_str(), &status) != 0) return errno != ENOENT && errno != ENOTDIR;
  return status.st_dev == open.device && status.st_ino == open.inode;
}

bool ProfileManager::serves(std::string_view identifier) {
  if (!domain::models::matches_identifier_pattern(identifier)) return true;
  const std::string checked(identifier);
  std::lock_guard guard(lock_);
  try {
    if (!registered(checked)) return false;
  } catch (...) {
    return true;
  }
  const OpenProfile* open = open_.get(checked);
  return open == nullptr || in_place(checked, *open);
}

void ProfileManager::close_unused(const std::string& kept, bool all) {
  // Under the manager's lock nobody can take a new copy of a repository, so
  // one that only this map holds is used by no caller, and stays so.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> unused;
  for (const auto& [identifier, open] : open_) {
    if (identifier != kept && open.repository.use_count() == 1) {
      unused.emplace_back(open.last_used, identifier);
    }
  }
  std::sort(unused.begin(), unused.end());
  for (const auto& [last_used, identifier] : unused) {
    const bool idle = now - last_used >= limits_.idle_time;
    if (!all && !idle && open_.size() <= limits_.maximum_open) continue;
    const std::shared_ptr<FamilyRepository> repository = open_.at(identifier).repository;
    if (all) {
      // Descriptors are released while other locks may be held (a caller
      // holding a repository's lock that ran short of them): a repository
      // is closed here only if that can be done without waiting.
      if (!repository->close_if_free()) continue;
      open_.erase(identifier);
      continue;
    }
    open_.erase(identifier);
    repository->close();
  }
}

std::shared_ptr<ProfileManager::FamilyRepository> ProfileManager::repository(
    std::string_view identifier) {
  return opened(identifier).repository;
}

std::shared_ptr<ProfileManager::FileStore> ProfileManager::file_store(std::string_view identifier) {
  return opened(identifier).file_store;
}

std::vector<std::string> ProfileManager::open_profiles() {
  std::lock_guard guard(lock_);
  return open_.keys();
}

void ProfileManager::close() {
  std::lock_guard guard(lock_);
  for (auto& [identifier, open] : open_) open.repository->close();
  open_.clear();
  registry_.close();
}

}  // namespace corvanthel::storage::profiles
