// Copies and deletions of profiles that survive a crash, and the finishing at
// start of what a crash interrupted.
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
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/system_errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::profiles {

namespace fs = std::filesystem;
using domain::models::DomainError;
using support::NotFoundError;
using detail::create_fresh_directory;
using detail::entry_exists;
using detail::sync_entry;

namespace {

// The stored files that the rows of a profile database name. A plain
// connection: closed, it leaves no log beside the database.
std::vector<std::string> stored_file_names(const fs::path& database) {
  sqlite::Connection reader = sqlite::Connection::open(database.string(), false);
  auto statement = reader.prepare_uncached(
      "SELECT photo_file_name FROM persons WHERE typeof(photo_file_name) = 'text' "
      "UNION SELECT file_name FROM documents WHERE typeof(file_name) = 'text'");
  std::vector<std::string> names;
  while (statement.step()) names.push_back(statement.text(0));
  return names;
}

void sync_tree(const fs::path& path, bool directory) {
  if (directory) {
    std::vector<std::pair<fs::path, bool>> children;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
      const fs::file_status status = entry.symlink_status();
      if (fs::is_directory(status) || fs::is_regular_file(status)) {
        children.emplace_back(entry.path(), fs::is_directory(status));
      }
    }
    for (const auto& [child, is_directory] : children) sync_tree(child, is_directory);
  }
  sync_entry(path, directory);
}

// The identifier that follows `prefix` in a directory name, when the rest is
// of the identifier form.
std::optional<std::string> identifier_after(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string identifier = name.substr(prefix.size());
  if (!domain::models::matches_identifier_pattern(identifier)) return std::nullopt;
  return identifier;
}

}  // namespace

namespace detail {

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// An exclusive mkdir: a directory that already exists is an error, never
// shared with another profile.
void create_fresh_directory(const fs::path& path) {
  if (!fs::create_directory(path)) {
    throw fs::filesystem_error("le dossier du profil existe déjà", path,
                               std::make_error_code(std::errc::file_exists));
  }
}

// Flushes one file or directory to the disk. A file system that cannot
// flush a directory (EINVAL) has nothing more to give.
void sync_entry(const fs::path& path, bool directory) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (descriptor < 0) {
    throw fs::filesystem_error("ouverture pour l'écriture sur le disque", path,
                               std::error_code(errno, std::generic_category()));
  }
  const int result = ::fsync(descriptor);
  const int error = errno;
  ::close(descriptor);
  if (result != 0 && error != EINVAL) {
    throw fs::filesystem_error("écriture sur le disque", path,
                               std::error_code(error, std::generic_category()));
  }
}

void remove_tree_ignoring_errors(const fs::path& path) noexcept {
  try {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) return;
    if (fs::is_directory(status)) {
      std::vector<fs::path> children;
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        children.push_back(it->path());
      }
      for (const fs::path& child : children) remove_tree_ignoring_errors(child);
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  } catch (...) {
    // Out of memory while listing: what is left stays on disk.
  }
}

void make_durable(const fs::path& directory) {
  sync_tree(directory, true);
  sync_entry(directory.parent_path(), true);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Duplication and deletion

Profile ProfileManager::duplicate_profile(std::string_view source, std::string_view name,
                                          const std::optional<std::string>& description) {
  const OpenProfile original = opened(source);
  const std::string cleaned = detail::clean_name(name);
  std::string identifier;
  {
    std::lock_guard guard(lock_);
    if (name_taken(cleaned)) throw DomainError("Un profil s'appelle déjà \"" + cleaned + "\".");
    identifier = domain::models::generate_identifier();
    fs::create_directories(profiles_directory_);
  }
  // The copy is written under no lock of the manager, in a directory that no
  // row names, and listed only once it is whole and on the disk.
  const fs::path unfinished = unfinished_directory(identifier);
  create_fresh_directory(unfinished);
  try {
    {
      // The files of the state copied stay until they are copied, and only
      // those its rows name are (see StoredFilesHold).
      const files::StoredFilesHold hold(*original.file_store);
      original.repository->backup_to(unfinished / LEGACY_DATABASE_NAME);
      original.file_store->copy_files(stored_file_names(unfinished / LEGACY_DATABASE_NAME),
                                      unfinished / LEGACY_FILES_DIRECTORY);
    }
    detail::make_durable(unfinished);
  } catch (...) {
    // Whatever stopped the copy, nothing of it stays. A source deleted
    // meanwhile (its database closed, its files removed under the copy) is
    // the reason, whatever the copy met.
    detail::remove_tree_ignoring_errors(unfinished);
    if (!registered(source)) throw NotFoundError(std::string(source));
    throw;
  }
  return register_profile(identifier, cleaned, detail::normalised_description(description),
                          std::string(source));
}

void ProfileManager::delete_profile(std::string_view identifier) {
  std::lock_guard guard(lock_);
  // Only an identifier the registry holds ever becomes a path to remove.
  const Profile profile = get_profile(identifier);
  if (list_profiles().size() == 1) throw DomainError("Impossible de supprimer le dernier profil.");
  if (OpenProfile* open = open_.get(profile.identifier)) {
    std::shared_ptr<FamilyRepository> repository = open->repository;
    open_.erase(profile.identifier);
    // Waits for the operation running on it; requests still holding the
    // repository get a clean failure from now on.
    repository->close();
  }
  // Every identifier the system writes has the identifier form; a row of any
  // other form (a registry edited by hand) never becomes a path to remove.
  // The row's removal is made first in a transaction that holds the
  // registry's write lock, then the directory is marked, then the removal
  // committed: what refuses the removal mostly refuses it before anything
  // moved, a kill before the commit leaves the profile registered and
  // marked (put back in place at the next start) and one after leaves it
  // unregistered and marked (removed at the next start), never a directory
  // that no row names.
  registry_.execute_script("BEGIN IMMEDIATE");
  fs::path removed;
  try {
    auto statement = registry_.prepare("DELETE FROM profiles WHERE identifier = ?");
    statement.bind(1, profile.identifier);
    statement.run();
    if (domain::models::matches_identifier_pattern(profile.identifier)) {
      removed = mark_for_deletion(profile.identifier);
    }
    registry_.execute_script("COMMIT");
  } catch (...) {
    // Still registered: its directory goes back to its place. When that is
    // refused too, the mark stays and the next start puts it back; the
    // refusal of the deletion reaches the caller either way.
    registry_.rollback_if_open();
    if (!removed.empty()) {
      std::error_code ignored;
      fs::rename(removed, profiles_directory_ / profile.identifier, ignored);
    }
    throw;
  }
  if (!removed.empty()) detail::remove_tree_ignoring_errors(removed);
}

fs::path ProfileManager::mark_for_deletion(const std::string& identifier) {
  const fs::path directory = profiles_directory_ / identifier;
  if (!entry_exists(directory)) return {};
  const fs::path marked = profiles_directory_ / (std::string(DELETED_PROFILE_PREFIX) + identifier);
  // One that cannot be marked is not deleted: the refusal reaches the caller.
  fs::rename(directory, marked);
  try {
    sync_entry(profiles_directory_, true);
  } catch (const fs::filesystem_error&) {
    // The mark is made; only its place on the disk after a power cut is in
    // doubt, and a tree that comes back then is still registered.
  }
  return marked;
}

void ProfileManager::finish_interrupted_work() {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(profiles_directory_, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Only the names that the manager gives its own unfinished and marked
  // directories are touched; the others may hold a user's tree.
  for (const std::string& name : names) {
    const fs::path entry = profiles_directory_ / name;
    if (const auto identifier = identifier_after(name, UNFINISHED_PROFILE_PREFIX)) {
      // A row is committed only once its copy is whole: that copy was
      // interrupted just before it took its place.
      const fs::path directory = profiles_directory_ / *identifier;
      if (registered(*identifier) && !entry_exists(directory)) {
        // Refused, it stays (the profile unknown meanwhile) and is tried
        // again at the next start, never removed.
        std::error_code refused;
        fs::rename(entry, directory, refused);
        continue;
      }
      detail::remove_tree_ignoring_errors(entry);
    } else if (const auto marked = identifier_after(name, DELETED_PROFILE_PREFIX)) {
      // Still registered: its deletion was not committed (killed before it,
      // or refused and not put back). The tree goes back where its row
      // finds it.
      const fs::path directory = profiles_directory_ / *marked;
      if (registered(*marked) && !entry_exists(directory)) {
        // Refused, it stays marked (the profile unknown meanwhile) and is
        // tried again at the next start, never removed.
        std::error_code refused;
        fs::rename(entry, directory, refused);
        continue;
      }
      detail::remove_tree_ignoring_errors(entry);
    }
  }
}

void ProfileManager::discard_profile(const std::string& identifier) {
  std::lock_guard guard(lock_);
  auto statement = registry_.prepare("DELETE FROM profiles WHERE identifier = ?");
  statement.bind(1, identifier);
  statement.run();
  detail::remove_tree_ignoring_errors(profiles_directory_ / identifier);
}

}  // namespace corvanthel::storage::profiles
