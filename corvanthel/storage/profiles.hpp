// The profiles of the data directory: several family trees side by side, each
// in a directory of its own (profiles/<identifier>, holding its database and
// its stored files), listed in the registry database profiles.sqlite3.
// ProfileManager is the only code that lists, creates, renames, duplicates or
// deletes a profile, and the only way to a profile's FamilyRepository and
// FileStore: it opens both on the first use of a profile and hands the same two
// objects to every later caller while the profile stays open. Building it
// moves a data directory from before profiles into a profile of its own, and
// makes the profile "Mon arbre" when the registry is empty, so a built manager
// always holds at least one profile.
//
// Copies and deletions survive a crash at any moment. A copy is written under
// a name that no registry row can hold (UNFINISHED_PROFILE_PREFIX and the new
// identifier), flushed to the disk, then registered: its row is committed,
// and only then is the directory renamed to the identifier, so that a row
// never names a copy that is not whole. A deletion removes the row in a
// transaction, renames the directory to DELETED_PROFILE_PREFIX and the
// identifier, commits, then removes the directory. Building the manager
// finishes what a crash interrupted: an unfinished copy whose row was
// committed is moved into place, any other one removed; a directory marked
// for deletion is removed once no row names it, and put back in place while
// one does (its deletion never committed). No other directory is ever removed at start: one named
// by an identifier without a row (a registry restored from a backup) may
// hold a user's tree, and is kept.
//
// Several launchers on one data directory (one that fell back to another
// port): what the finishing at start and the settling of a profile's files
// at its opening remove may be another launcher's work in progress, so both
// run only where no other launcher runs (leftovers::DataDirectoryUse, held by
// every manager from its building to its end). A profile that another
// launcher deleted is no longer served: its database is not the one in place
// any more (ProfileManager::serves), and its opening is refused as unknown
// while its directory is marked for deletion.
//
// A profile's database is made with its schema before its row is committed
// (so that a kill while it is made leaves an unfinished directory, removed at
// the next start); one that a registered profile lacks is made under a
// name of its own beside it, then linked into place, by its opening or by
// the list.
//
// Open profiles and file descriptors: an open profile holds its database
// files open (the main connection's, and those of the read connections it
// opens for large reads and read snapshots), up to DESCRIPTORS_PER_OPEN_PROFILE.
// So that a data directory of thousands of profiles never runs the process
// out of them, a profile that no caller holds is closed again (its
// repository with every connection and statement, and its cached values)
// when it has not been asked for during OpenProfileLimits::idle_time, and the
// least recently used of them when more than OpenProfileLimits::maximum_open
// profiles are open (no more than the process's descriptor budget holds);
// the next call opens it again. The read connections of the open profiles
// unused for IDLE_READER_TIME are closed too. This runs whenever a profile is
// asked for (listing profiles is no use of them: it opens and closes none).
// A profile whose repository some caller still holds (a request in flight)
// is never closed for this. When the system refuses more descriptors all the
// same (EMFILE, ENFILE) to any step of the program, support::release_descriptors
// closes every profile that no caller holds and every idle read connection,
// and the step is tried once more; a second refusal reaches the caller (the
// application answers it 503 in French) and holds nothing, so later requests
// are served as soon as descriptors are free.
//
// Ownership and threads: one manager per application, shared by every worker
// thread. One re-entrant lock guards the registry connection and the map of
// open profiles; it is always taken before a repository's own lock, never
// after. Repositories and file stores are handed out as shared_ptr: a request
// that still holds the repository of a profile being deleted keeps a valid
// object, whose operations fail cleanly once its database is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanthel/storage/leftovers.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::storage::repository {
class FamilyRepository;
}
namespace corvanthel::storage::files {
class FileStore;
}

namespace corvanthel::storage::profiles {

// The one table of the registry.
extern const std::string REGISTRY_SCHEMA;
inline constexpr std::string_view REGISTRY_FILE_NAME = "profiles.sqlite3";
inline constexpr std::string_view PROFILES_DIRECTORY_NAME = "profiles";
inline constexpr std::string_view DEFAULT_PROFILE_NAME = "Mon arbre";
// Made beside a profile's database while it is made, before it takes its name.
inline constexpr std::string_view NEW_DATABASE_PREFIX = ".corvanthel-new-";
// The name of a migrated tree when DEFAULT_PROFILE_NAME is taken; then
// "Arbre importé 2", "Arbre importé 3"... when that one is taken too.
inline constexpr std::string_view IMPORTED_PROFILE_NAME = "Arbre importé";
// The names of every profile's database and stored-files directory. They were
// first those of the single tree of a data directory from before profiles,
// hence "legacy"; every profile directory keeps them so that such a tree moves
// in without renaming.
inline constexpr std::string_view LEGACY_DATABASE_NAME = "corvanthel.sqlite3";
inline constexpr std::string_view LEGACY_FILES_DIRECTORY = "files";
// The directory of a profile being made (created or copied) is this prefix
// followed by its identifier until it is registered; that of a profile being
// deleted, once its deletion has begun. Neither is the form of an identifier.
inline constexpr std::string_view UNFINISHED_PROFILE_PREFIX = ".unfinished-";
inline constexpr std::string_view DELETED_PROFILE_PREFIX = ".deleted-";
// Most characters (code points) in a profile name, after cleaning.
inline constexpr std::size_t MAXIMUM_NAME_LENGTH = 100;
// Most profiles kept open (about twenty descriptors each at most), and how
// long one that nobody uses stays open.
inline constexpr std::size_t MAXIMUM_OPEN_PROFILES = 16;
inline constexpr std::chrono::seconds IDLE_PROFILE_TIME{300};
// The descriptors one open profile may hold at most: its database, log and
// shared-memory index, its parallel readers and its pool of idle readers
// (two each). The open profiles are as many as the process's budget holds
// (support::store_descriptor_budget), at least two, at most the limit given.
inline constexpr std::size_t DESCRIPTORS_PER_OPEN_PROFILE = 48;
// How long a read connection that no read uses stays open.
inline constexpr std::chrono::seconds IDLE_READER_TIME{5};

// When the manager closes the profiles that no caller holds.
struct OpenProfileLimits {
  // Beyond this many open profiles, the least recently used ones are closed.
  std::size_t maximum_open = MAXIMUM_OPEN_PROFILES;
  // One not asked for during this long is closed.
  std::chrono::steady_clock::duration idle_time = IDLE_PROFILE_TIME;
};

// The two figures of a profile that its list shows.
struct PersonCounts {
  std::int64_t person_count = 0;
  std::optional<std::string> updated_at;  // the latest created_at or change of a person
};

// One family tree of the registry.
struct Profile {
  std::string identifier;  // also the name of the profile's directory
  std::string name;        // cleaned; unique without regard to ASCII case
  std::optional<std::string> description;
  std::string created_at;  // UTC, "YYYY-MM-DD HH:MM:SS", written by the registry
  friend bool operator==(const Profile&, const Profile&) = default;
};

namespace detail {
// The name as stored: every run of white space made one blank, none at either
// end. DomainError "Le nom du profil est obligatoire." when nothing is left,
// "Le nom du profil dépasse 100 caractères." when more than
// MAXIMUM_NAME_LENGTH code points are left. Invalid UTF-8 bytes become U+FFFD,
// so that the registry never holds a text it cannot read back.
std::string clean_name(std::string_view name);
// The description as stored: trimmed, none when blank.
std::optional<std::string> normalised_description(const std::optional<std::string>& description);
// Removes a directory with everything in it, going on past every failure;
// links are removed, never followed.
void remove_tree_ignoring_errors(const std::filesystem::path& path) noexcept;
// Makes the database of the profile directory with its schema when it has
// none: made under NEW_DATABASE_PREFIX and a random name with a rollback
// journal (its first opening gives it the log), closed, then linked into
// place (one made meanwhile by another is kept). Nothing when the directory
// is missing.
void make_database(const std::filesystem::path& profile_directory);
// Removes the databases left half made beside a profile's (with their
// journals): every one, or the one whose name `only` is.
void remove_new_databases(const std::filesystem::path& profile_directory, const std::string& only = {}) noexcept;
// Flushes to the disk every file and directory under `directory`, the
// directory itself and its entry in its parent; links are not followed.
// filesystem_error when one cannot be flushed.
void make_durable(const std::filesystem::path& directory);
// The open-profile limit sized to the process's descriptor budget.
OpenProfileLimits sized_to_descriptors(OpenProfileLimits limits) noexcept;
}  // namespace detail

// Runs the step; when it fails for lack of descriptors, what nobody uses is
// given back (support::release_descriptors) and the step runs once more.
// A second failure goes to the caller.
template <class Step>
decltype(auto) with_descriptors(Step&& step) {
  return support::with_descriptors(std::forward<Step>(step));
}

class ProfileManager {
 public:
  using FamilyRepository = repository::FamilyRepository;
  using FileStore = files::FileStore;

  // Creates the data directory's "profiles" directory (with the data directory
  // itself when missing), opens or creates the registry, migrates a tree from
  // before profiles, and creates "Mon arbre" when no profile is registered.
  // File-system and database errors propagate, and no manager is built.
  explicit ProfileManager(std::filesystem::path data_directory, OpenProfileLimits limits = {});
  ~ProfileManager();
  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;

  // Every profile, oldest first (ties in creation order).
  std::vector<Profile> list_profiles();
  // NotFoundError carrying the identifier when the registry does not hold it
  // (an identifier of any other form is simply not found).
  Profile get_profile(std::string_view identifier);
  // DomainError for a bad name or a name already used ("Un profil s'appelle
  // déjà \"<name>\"."); returns the profile as stored. A creation that fails
  // leaves no directory behind.
  Profile create_profile(std::string_view name,
                         const std::optional<std::string>& description = std::nullopt);
  // Renames and sets (or clears) the description. A bad name is reported
  // before an unknown identifier, and that before a name already used by
  // another profile.
  Profile update_profile(std::string_view identifier, std::string_view name,
                         const std::optional<std::string>& description);

  // A new profile holding a copy of the source's database (as of one moment,
  // while it stays in use) and of its stored files. DomainError for a source
  // identifier of the wrong form or a bad name, NotFoundError for an unknown
  // source. The new profile is listed only once its copy is whole; when the
  // copy fails nothing of it stays and the copy's error goes on, or
  // NotFoundError when the source was deleted during the copy.
  Profile duplicate_profile(std::string_view source, std::string_view name,
                            const std::optional<std::string>& description = std::nullopt);
  // Closes the profile's database when it is open, marks its directory for
  // deletion, unregisters it and removes the directory (what cannot be
  // removed stays under its mark, the deletion counts as done, and the next
  // start removes it). When the mark or the unregistering is refused, the
  // refusal passes on and the profile stays, in its place.
  // NotFoundError for an unknown identifier; DomainError "Impossible de
  // supprimer le dernier profil." for the only one.
  void delete_profile(std::string_view identifier);

  // The profile's repository and file store, both opened on the first use of
  // either (and again after the profile was closed for lack of use).
  // DomainError "Identifiant invalide : ..." for an identifier that is not 32
  // lowercase hexadecimal digits (before anything is looked up),
  // NotFoundError for one that the registry does not hold.
  std::shared_ptr<FamilyRepository> repository(std::string_view identifier);
  std::shared_ptr<FileStore> file_store(std::string_view identifier);

  // The number of persons of a listed profile and the latest change of one,
  // read without opening the profile (which counts as no use of it) on a
  // read connection of the moment, or kept from the last call while its
  // database files have not changed; a database that this connection cannot
  // read (a hot journal, a missing log) is counted on a connection of the
  // moment that may write, which recovers it, and one that cannot be read
  // at all holds no person. A profile whose database was never made gets it
  // (detail::make_database). NotFoundError when the profile is no longer
  // registered (deleted meanwhile). Safe from any thread; waits for no
  // repository.
  PersonCounts person_counts(const Profile& profile);

  // False when the profile is known to be gone: no longer registered, or
  // open here on a database that is no longer the one in place (deleted by
  // another launcher). True when it cannot be told.
  bool serves(std::string_view identifier);

  // The identifiers of the open profiles, in the order they were opened.
  std::vector<std::string> open_profiles();

  // Closes every open profile that no caller holds and the idle read
  // connections of the others. Never waits for a lock: while another thread
  // holds the manager's, nothing is closed. Run by
  // support::release_descriptors() when the system refuses a descriptor.
  void release_unused() noexcept;

  // Closes every open profile database in the order they were opened, then
  // the registry. Nothing uses the manager afterwards.
  void close();

 private:
  struct OpenProfile {
    std::shared_ptr<FamilyRepository> repository;
    std::shared_ptr<FileStore> file_store;
    std::chrono::steady_clock::time_point last_used{};
    // The identity of its database file once opened.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  // The figures of a profile and the state of its database files (sizes,
  // times of change) they were read at.
  struct KnownCounts {
    std::string state;
    PersonCounts counts;
  };
  // The state of the profile's files, as the key of its figures; `settled`
  // when none changed during the last SETTLING_TIME.
  std::string files_state(const std::string& identifier, bool& settled) const;
  PersonCounts read_counts(const std::string& identifier);
  bool profile_registered(const std::string& identifier);

  OpenProfile opened(std::string_view identifier);
  // Opens the registered profile's repository and file store. Lock held.
  OpenProfile open_profile(const std::string& identifier);
  // Whether the registered profile's directory is not in place but under
  // its deleted name (its deletion under way, here or in another launcher)
  // or its unfinished name (its copy being put in place): it is not served,
  // and no opening makes a directory in its place meanwhile.
  bool being_deleted(const std::string& identifier) const;
  // Whether the open profile's database is still the file in place.
  bool in_place(const std::string& identifier, const OpenProfile& open) const;
  // Closes the open profiles that no caller holds, other than `kept`: those
  // unused for limits_.idle_time, then the least recently used while more
  // than limits_.maximum_open are open; when `all` (the release of
  // descriptors), every one that closes without waiting. Lock held.
  void close_unused(const std::string& kept, bool all);
  // Closes the read connections of the open profiles unused for
  // IDLE_READER_TIME; looks at most once a second. Lock held.
  void release_idle_readers();
  bool name_taken(std::string_view name, const std::optional<std::string>& excluded = std::nullopt);
  static Profile profile_from_row(const sqlite::Statement& row);
  void migrate_legacy_data();
  // The first of IMPORTED_PROFILE_NAME, "... 2", "... 3"... that is free.
  std::string free_imported_name();
  // The directory of a profile not yet registered.
  std::filesystem::path unfinished_directory(const std::string& identifier) const;
  // Registers the profile whose whole directory is ready under its unfinished
  // name (and flushed to the disk): the row is committed, then the directory
  // renamed into place. DomainError when the name was taken meanwhile,
  // NotFoundError when `source` (the profile copied) was deleted meanwhile;
  // whatever fails, nothing stays registered and the directory is removed.
  Profile register_profile(const std::string& identifier, const std::string& cleaned_name,
                           const std::optional<std::string>& description,
                           const std::optional<std::string>& source = std::nullopt);
  // Renames a registered profile's directory to its deleted name; that name,
  // empty when there is no directory. filesystem_error when the renaming is
  // refused. Lock held.
  std::filesystem::path mark_for_deletion(const std::string& identifier);
  // At start: finishes the registrations and deletions that a crash
  // interrupted, and removes the unfinished copies.
  void finish_interrupted_work();
  bool registered(std::string_view identifier);
  // Unregisters a profile that nothing has used yet and removes its directory,
  // without the rule on the last profile (the undoing of a failed migration).
  void discard_profile(const std::string& identifier);

  const std::filesystem::path data_directory_;
  const std::filesystem::path profiles_directory_;
  sqlite::Connection registry_;
  // Held from here to the end, after the profiles are closed.
  leftovers::DataDirectoryUse use_;
  const OpenProfileLimits limits_;
  std::recursive_mutex lock_;
  // In the order the profiles were opened.
  support::OrderedMap<std::string, OpenProfile> open_;
  // When the idle readers of the open profiles were last looked at.
  std::chrono::steady_clock::time_point readers_swept_{};
  // The figures last read for each profile, by identifier. Guarded by
  // counts_mutex_, never held while taking lock_.
  std::mutex counts_mutex_;
  std::unordered_map<std::string, KnownCounts> known_counts_;
  // Last, so that it is unregistered first.
  support::DescriptorReleaser releaser_{[this] { release_unused(); }};
};

}  // namespace corvanthel::storage::profiles
