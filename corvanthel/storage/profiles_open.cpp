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

bool lacks_descriptors(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const sqlite::DatabaseError& error) {
    return support::lacks_descriptors(error.system_error());
  } catch (const std::system_error& error) {
    return support::lacks_descriptors(error.code());
  } catch (...) {
    return false;
  }
}

OpenProfileLimits sized_to_descriptors(OpenProfileLimits limits) noexcept {
  constexpr std::size_t FEWEST_OPEN_PROFILES = 2;
  const std::size_t affordable = support::store_descriptor_budget() / DESCRIPTORS_PER_OPEN_PROFILE;
  limits.maximum_open = std::min(limits.maximum_open, std::max(affordable, FEWEST_OPEN_PROFILES));
  return limits;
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
  if (OpenProfile* open = open_.get(checked)) {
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
  // Should the file store fail, the repository made here goes with this
  // frame and its connection is closed.
  auto repository = std::make_shared<FamilyRepository>(
      database::open_database(directory / LEGACY_DATABASE_NAME));
  auto file_store = std::make_shared<FileStore>(directory / LEGACY_FILES_DIRECTORY);
  // What a crash left half stored: kept when a row names it, removed if not.
  file_store->settle_unfinished(
      [&repository](const std::string& name) { return repository->names_stored_file(name); });
  return OpenProfile{std::move(repository), std::move(file_store)};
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
