// The registry of profiles: its schema, the names of the profiles, their
// creation and renaming.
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

const std::string REGISTRY_SCHEMA =
    "CREATE TABLE IF NOT EXISTS profiles (\n"
    "    identifier TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL UNIQUE COLLATE NOCASE,\n"
    "    description TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");\n";

namespace {

const std::string PROFILE_COLUMNS = "identifier, name, description, created_at";

// The registry connection, opened after the directories exist (the member
// initialisers of the manager run in order, and this one comes third).
sqlite::Connection open_registry(const fs::path& data_directory, const fs::path& profiles_directory) {
  fs::create_directories(profiles_directory);
  sqlite::Connection registry =
      sqlite::Connection::open((data_directory / REGISTRY_FILE_NAME).string());
  // A second process starting on the same data directory may hold the write
  // lock for a moment.
  registry.set_busy_timeout(5000);
  registry.execute_script(REGISTRY_SCHEMA);
  return registry;
}

}  // namespace

namespace detail {

std::string clean_name(std::string_view name) {
  std::string cleaned;
  for (const std::string& piece : support::split_whitespace(support::sanitize_utf8(name))) {
    if (!cleaned.empty()) cleaned.push_back(' ');
    cleaned += piece;
  }
  if (cleaned.empty()) throw DomainError("Le nom du profil est obligatoire.");
  if (support::code_point_count(cleaned) > MAXIMUM_NAME_LENGTH) {
    throw DomainError("Le nom du profil dépasse " + std::to_string(MAXIMUM_NAME_LENGTH) +
                      " caractères.");
  }
  return cleaned;
}

std::optional<std::string> normalised_description(const std::optional<std::string>& description) {
  std::string trimmed = support::strip(support::sanitize_utf8(description.value_or("")));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Construction and the registry

ProfileManager::ProfileManager(fs::path data_directory, OpenProfileLimits limits)
    : data_directory_(std::move(data_directory)),
      profiles_directory_(data_directory_ / PROFILES_DIRECTORY_NAME),
      registry_(open_registry(data_directory_, profiles_directory_)),
      use_(data_directory_),
      limits_(detail::sized_to_descriptors(limits)) {
  std::lock_guard guard(lock_);
  // What a crash left, and a tree from before profiles, are dealt with only
  // where no other launcher runs: they could be its work in progress.
  use_.sweep_alone([this] {
    finish_interrupted_work();
    migrate_legacy_data();
  });
  if (list_profiles().empty()) {
    try {
      create_profile(DEFAULT_PROFILE_NAME);
    } catch (...) {
      // Made meanwhile by another launcher starting at the same moment.
      if (list_profiles().empty()) throw;
    }
  }
}

ProfileManager::~ProfileManager() = default;

Profile ProfileManager::profile_from_row(const sqlite::Statement& row) {
  return Profile{row.text("identifier"), row.text("name"), row.optional_text("description"),
                 row.text("created_at")};
}

std::vector<Profile> ProfileManager::list_profiles() {
  std::lock_guard guard(lock_);
  auto statement =
      registry_.prepare("SELECT " + PROFILE_COLUMNS + " FROM profiles ORDER BY created_at, rowid");
  std::vector<Profile> profiles;
  while (statement.step()) profiles.push_back(profile_from_row(statement));
  return profiles;
}

Profile ProfileManager::get_profile(std::string_view identifier) {
  std::optional<Profile> profile;
  {
    std::lock_guard guard(lock_);
    auto statement =
        registry_.prepare("SELECT " + PROFILE_COLUMNS + " FROM profiles WHERE identifier = ?");
    statement.bind(1, identifier);
    if (statement.step()) profile = profile_from_row(statement);
  }
  if (!profile) throw support::NotFoundError(std::string(identifier));
  return std::move(*profile);
}

bool ProfileManager::name_taken(std::string_view name, const std::optional<std::string>& excluded) {
  // NOCASE folds the 26 ASCII letters only: "Émile" and "émile" may coexist.
  auto statement = registry_.prepare(
      "SELECT identifier FROM profiles WHERE name = ? COLLATE NOCASE AND identifier IS NOT ?");
  statement.bind(1, name);
  statement.bind(2, excluded);
  return statement.step();
}

Profile ProfileManager::create_profile(std::string_view name,
                                       const std::optional<std::string>& description) {
  const std::string cleaned = detail::clean_name(name);
  std::lock_guard guard(lock_);
  if (name_taken(cleaned)) throw DomainError("Un profil s'appelle déjà \"" + cleaned + "\".");
  const std::string identifier = domain::models::generate_identifier();
  fs::create_directories(profiles_directory_);
  // Made under its unfinished name, so that a creation that fails or is
  // interrupted leaves no directory that could be taken for a profile's.
  const fs::path unfinished = unfinished_directory(identifier);
  create_fresh_directory(unfinished);
  try {
    // Its database is made here, so that a kill while its schema is written
    // leaves only an unfinished directory.
    detail::make_database(unfinished);
    detail::make_durable(unfinished);
  } catch (...) {
    detail::remove_tree_ignoring_errors(unfinished);
    throw;
  }
  return register_profile(identifier, cleaned, detail::normalised_description(description));
}

fs::path ProfileManager::unfinished_directory(const std::string& identifier) const {
  return profiles_directory_ / (std::string(UNFINISHED_PROFILE_PREFIX) + identifier);
}

bool ProfileManager::registered(std::string_view identifier) {
  std::lock_guard guard(lock_);
  auto statement = registry_.prepare("SELECT identifier FROM profiles WHERE identifier = ?");
  statement.bind(1, identifier);
  return statement.step();
}

Profile ProfileManager::register_profile(const std::string& identifier, const std::string& cleaned_name,
                                         const std::optional<std::string>& description,
                                         const std::optional<std::string>& source) {
  std::lock_guard guard(lock_);
  const fs::path unfinished = unfinished_directory(identifier);
  const fs::path directory = profiles_directory_ / identifier;
  try {
    // Under the lock a deletion of the source is either not begun (it holds
    // the lock to its end) or done: a copy registered here was made whole
    // before any of the source's files went away.
    if (source && !registered(*source)) throw NotFoundError(*source);
    if (name_taken(cleaned_name)) {
      throw DomainError("Un profil s'appelle déjà \"" + cleaned_name + "\".");
    }
    auto statement =
        registry_.prepare("INSERT INTO profiles (identifier, name, description) VALUES (?, ?, ?)");
    statement.bind(1, identifier);
    statement.bind(2, cleaned_name);
    statement.bind(3, description);
    statement.run();
  } catch (...) {
    detail::remove_tree_ignoring_errors(unfinished);
    throw;
  }
  // The row is committed: from here a crash leaves the whole directory under
  // its unfinished name, and the next start moves it into place.
  std::error_code error;
  fs::rename(unfinished, directory, error);
  // Refused (the copy is still under its unfinished name): not registered,
  // and the refusal reaches the caller.
  if (error && entry_exists(unfinished)) {
    auto statement = registry_.prepare("DELETE FROM profiles WHERE identifier = ?");
    statement.bind(1, identifier);
    statement.run();
    detail::remove_tree_ignoring_errors(unfinished);
    throw fs::filesystem_error("mise en place du profil", unfinished, directory, error);
  }
  // Read back under the same hold of the lock: a deletion from another
  // thread cannot come between the write and the answer.
  return get_profile(identifier);
}

Profile ProfileManager::update_profile(std::string_view identifier, std::string_view name,
                                       const std::optional<std::string>& description) {
  const std::string cleaned = detail::clean_name(name);
  {
    std::lock_guard guard(lock_);
    const Profile profile = get_profile(identifier);
    if (name_taken(cleaned, profile.identifier)) {
      throw DomainError("Un profil s'appelle déjà \"" + cleaned + "\".");
    }
    auto statement =
        registry_.prepare("UPDATE profiles SET name = ?, description = ? WHERE identifier = ?");
    statement.bind(1, cleaned);
    statement.bind(2, detail::normalised_description(description));
    statement.bind(3, profile.identifier);
    statement.run();
    return get_profile(identifier);
  }
}

}  // namespace corvanthel::storage::profiles
