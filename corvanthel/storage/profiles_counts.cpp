// The figures of the profile list, read without opening the profiles.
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

namespace {

// Both figures, of one state (one read transaction).
PersonCounts counts_on(sqlite::Connection& connection) {
  connection.execute_script("BEGIN");
  PersonCounts counts;
  {
    auto statement = connection.prepare_uncached("SELECT COUNT(*), MAX(updated_at) FROM persons");
    statement.step();
    counts.person_count = statement.integer(0);
    counts.updated_at = statement.optional_text(1);
  }
  connection.rollback_if_open();
  return counts;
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
  return counts_on(reader);
}

}  // namespace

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
    if (state.starts_with("files none")) {
      if (!profile_registered(identifier) || being_deleted(identifier)) throw NotFoundError(identifier);
      // Made as an opening makes it, once; the opening's settling of a
      // profile's directory runs under the same lock.
      {
        std::lock_guard guard(lock_);
        detail::make_database(profiles_directory_ / identifier);
      }
      state = files_state(identifier, settled);
    }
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
    if (!profile_registered(identifier) || being_deleted(identifier)) {
      std::lock_guard known(counts_mutex_);
      known_counts_.erase(identifier);
      throw NotFoundError(identifier);
    }
    // Without descriptors the caller answers that the list cannot be made
    // now; a database that cannot be read at all holds no person that the
    // list could count, and the other profiles are listed all the same.
    if (support::lacks_descriptors(std::current_exception())) throw;
    return PersonCounts{};
  }
}

std::string ProfileManager::files_state(const std::string& identifier, bool& settled) const {
  // A commit changes the log (or, after a checkpoint, the database): its
  // size or its time of change at least. Times are kept to the second, or
  // to two seconds (FAT, on a USB stick): files whose time is more recent
  // than that may still change within the same time, without a change of
  // size.
  constexpr std::chrono::seconds SETTLING_TIME{3};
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
  const fs::path database = profiles_directory_ / identifier / LEGACY_DATABASE_NAME;
  try {
    return with_descriptors([&] { return counts_of_database(database); });
  } catch (const sqlite::DatabaseError& error) {
    if (support::lacks_descriptors(error.system_error())) throw;
  }
  // One that a read-only connection cannot read: a database from an older
  // version (whose columns an opening brings up to date), a hot journal left
  // by a kill (which a connection that may write rolls back), a log whose
  // index is missing. Counted on a connection of the moment that may write,
  // as an opening would, without opening the profile.
  return with_descriptors([&] {
    if (!entry_exists(database)) return PersonCounts{};
    sqlite::Connection connection = database::open_database(database);
    PersonCounts counts = counts_on(connection);
    connection.close();
    return counts;
  });
}

bool ProfileManager::profile_registered(const std::string& identifier) {
  try {
    (void)get_profile(identifier);
    return true;
  } catch (const NotFoundError&) {
    return false;
  }
}

}  // namespace corvanthel::storage::profiles
