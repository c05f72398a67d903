// The registry of profiles, their opening, duplication and deletion, and the
// migration of a data directory from before profiles.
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
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/system_errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::profiles {

namespace fs = std::filesystem;
using domain::models::DomainError;
using support::NotFoundError;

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

// The figures of a profile that is not open, read on a read connection of
// its own that never creates the database.
PersonCounts counts_of_database(const fs::path& database) {
  std::error_code error;
  if (!fs::exists(database, error)) {
    if (error) throw fs::filesystem_error("the profile's database cannot be looked at", database, error);
    return PersonCounts{};
  }
  sqlite::Connection reader = sqlite::Connection::open_reader(database.string());
  reader.set_busy_timeout(5000);
  // One read transaction: both figures of one state.
  reader.execute_script("BEGIN");
  PersonCounts counts;
  {
    auto statement = reader.prepare_uncached("SELECT COUNT(*), MAX(updated_at) FROM persons");
    statement.step();
    counts.person_count = statement.integer(0);
    counts.updated_at = statement.optional_text(1);
  }
  reader.rollback_if_open();
  return counts;
}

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
// Construction and the registry

ProfileManager::ProfileManager(fs::path data_directory, OpenProfileLimits limits)
    : data_directory_(std::move(data_directory)),
      profiles_directory_(data_directory_ / PROFILES_DIRECTORY_NAME),
      registry_(open_registry(data_directory_, profiles_directory_)),
      limits_(detail::sized_to_descriptors(limits)) {
  finish_interrupted_work();
  migrate_legacy_data();
  if (list_profiles().empty()) create_profile(DEFAULT_PROFILE_NAME);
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
  if (error && !entry_exists(directory)) {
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

PersonCounts ProfileManager::person_counts(const Profile& profile) {
  // The identifier is the registry's own; still, only one of the identifier
  // form becomes a path.
  const std::string identifier = domain::models::validate_identifier(profile.identifier);
  // Open or not, the profile is neither asked for nor waited for: its files
  // are read on a connection of the moment, beside its repository (whose
  // lock a long computation may hold), and listing it counts as no use.
  try {
    // The figures change only with the database: read again only when its
    // files moved since they were last read.
    bool settled = false;
    std::string state = files_state(identifier, settled);
    // No database: never opened, or removed with its profile.
    if (state.starts_with("files none") && !profile_registered(identifier)) throw NotFoundError(identifier);
    {
      std::lock_guard known(counts_mutex_);
      if (auto found = known_counts_.find(identifier); found != known_counts_.end() && found->second.state == state) {
        return found->second.counts;
      }
    }
    PersonCounts counts = read_counts(identifier);
    // Files changed a moment ago may change again within the resolution of
    // their times, without a change of size: their figures are not kept.
    if (settled) {
      std::lock_guard known(counts_mutex_);
      known_counts_.insert_or_assign(identifier, KnownCounts{std::move(state), counts});
    }
    return counts;
  } catch (...) {
    // Deleted meanwhile: its database removed under the reads.
    if (!profile_registered(identifier)) {
      std::lock_guard known(counts_mutex_);
      known_counts_.erase(identifier);
      throw NotFoundError(identifier);
    }
    throw;
  }
}

std::string ProfileManager::files_state(const std::string& identifier, bool& settled) const {
  // A commit changes the log (or, after a checkpoint, the database): its
  // size or its time of change at least.
  constexpr std::chrono::seconds SETTLING_TIME{1};
  const fs::path database = profiles_directory_ / identifier / LEGACY_DATABASE_NAME;
  const auto now = std::chrono::system_clock::now();
  settled = true;
  std::string state = "files";
  for (const std::string& path : {database.string(), database.string() + "-wal"}) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) {
        throw fs::filesystem_error("the profile's database cannot be looked at", path,
                                   std::error_code(errno, std::generic_category()));
      }
      state += " none";
      continue;
    }
    state += " " + std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
             std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ino);
    const auto changed = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    if (now - changed < SETTLING_TIME) settled = false;
  }
  return state;
}

PersonCounts ProfileManager::read_counts(const std::string& identifier) {
  try {
    return with_descriptors(
        [&] { return counts_of_database(profiles_directory_ / identifier / LEGACY_DATABASE_NAME); });
  } catch (const sqlite::DatabaseError& error) {
    if (error.code() != SQLITE_ERROR) throw;
    // A database from an older version, whose columns the opening brings up
    // to date: counted once opened.
    const std::shared_ptr<FamilyRepository> repository = opened(identifier).repository;
    return PersonCounts{repository->count_persons(), repository->last_modified()};
  }
}

bool ProfileManager::profile_registered(const std::string& identifier) {
  try {
    (void)get_profile(identifier);
    return true;
  } catch (const NotFoundError&) {
    return false;
  }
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
  // The directory is marked before the row goes, so that a deletion
  // interrupted at any moment is finished at the next start, never left as
  // a directory that no row names.
  fs::path removed;
  if (domain::models::matches_identifier_pattern(profile.identifier)) {
    removed = mark_for_deletion(profile.identifier);
  }
  try {
    auto statement = registry_.prepare("DELETE FROM profiles WHERE identifier = ?");
    statement.bind(1, profile.identifier);
    statement.run();
  } catch (...) {
    // Still registered: its directory goes back to its place.
    if (!removed.empty() && removed.filename() != profile.identifier) {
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
  std::error_code error;
  fs::rename(directory, marked, error);
  // One that cannot be renamed is removed in place, as far as it can be.
  if (error) return directory;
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
        std::error_code moved;
        fs::rename(entry, directory, moved);
        if (!moved) continue;
      }
      detail::remove_tree_ignoring_errors(entry);
    } else if (const auto marked = identifier_after(name, DELETED_PROFILE_PREFIX)) {
      if (!entry_exists(profiles_directory_ / *marked)) {
        auto statement = registry_.prepare("DELETE FROM profiles WHERE identifier = ?");
        statement.bind(1, *marked);
        statement.run();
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
