/*
 * Loads each given GEDCOM file into a private temporary directory with its own database and file
 * store, and hands the result out under a random token until newer stagings push it out or the
 * table is closed. Staging does the slow import without the lock and takes it just to add the
 * graph and evict the oldest. Cleanup rests on shared ownership: destroying the staged record
 * closes the repository and then removes the directory, so whoever lets go last pays for it.
 * Directory names carry the owner's process id and start time, which lets a later table recognise
 * what a dead process left behind.
 */
#include "corvanthel/editor/staging.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/importers/gedcom_archive.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/leftovers.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/temporary_files.hpp"

namespace corvanthel::editor::staging {
namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& directory) noexcept {
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

// The part of a staging directory's name that names its owner: the process
// id and its start time.
std::string owner_part() { return storage::leftovers::owner_of_this_process() + "-"; }

// A new private directory with a unique name under the temporary directory,
// its owner named in it.
fs::path make_directory() {
  // mkdtemp replaces the final X characters of the pattern in place and creates the directory for
  // this user alone, so after the call the string holds the real path.
  std::string pattern = support::temporary_name_pattern(std::string(DIRECTORY_PREFIX) + owner_part());
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("the staging directory cannot be created", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  return fs::path(pattern);
}

// Closes a repository without letting a failure escape a destructor.
void close_quietly(storage::repository::FamilyRepository& repository) noexcept {
  try {
    repository.close();
  } catch (...) {
  }
}

}  // namespace

std::string new_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // again for the part still unfilled.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "no random bytes for a token");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char byte : bytes) {
    // High half first: the byte 0x3A gives "3a", and 16 bytes give 32 digits.
    token.push_back(DIGITS[byte >> 4]);
    token.push_back(DIGITS[byte & 0x0F]);
  }
  return token;
}

StagedGraph::StagedGraph(std::string token_, std::string name_,
                         std::shared_ptr<storage::repository::FamilyRepository> repository_,
                         std::shared_ptr<storage::files::FileStore> file_store_, fs::path directory_)
    : token(std::move(token_)),
      name(std::move(name_)),
      repository(std::move(repository_)),
      file_store(std::move(file_store_)),
      directory(std::move(directory_)) {}

StagedGraph::~StagedGraph() {
  // The database file lies inside the directory, so the repository is closed before the directory
  // goes.
  if (repository) close_quietly(*repository);
  remove_quietly(directory);
}

void remove_abandoned_stagings() noexcept {
  const fs::path directory = support::temporary_directory();
  std::error_code error;
  // Paths are collected first and removed after the walk, so the directory is not changed under
  // its own iterator. An iteration error ends the walk, but what was found until then is still
  // removed.
  std::vector<fs::path> abandoned;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(DIRECTORY_PREFIX)) continue;
    // PREFIX, the owner's id, "-", its start time, "-", six characters.
    const std::string_view rest = std::string_view(name).substr(DIRECTORY_PREFIX.size());
    // For "4120-98765-aB3dE9" the dashes are at 4 and 10, and 17 - 10 - 1 leaves the six random
    // characters. A name of another shape is left alone.
    const std::size_t first = rest.find('-');
    const std::size_t second = first == std::string_view::npos ? first : rest.find('-', first + 1);
    if (second == std::string_view::npos || rest.size() - second - 1 != 6) continue;
    struct stat status {};
    // lstat does not follow symbolic links, so a link with a matching name does not count as a
    // directory and is skipped.
    if (::lstat(entry->path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
      continue;
    }
    if (!storage::leftovers::owner_known_dead(rest.substr(0, first), rest.substr(first + 1, second - first - 1))) {
      continue;
    }
    abandoned.push_back(entry->path());
  }
  for (const fs::path& path : abandoned) remove_quietly(path);
}

StagedGraphs::StagedGraphs() { remove_abandoned_stagings(); }

std::shared_ptr<StagedGraph> StagedGraphs::stage(std::istream& stream, const std::string& name) {
  const fs::path directory = make_directory();
  // Declared outside the try so that the handler can tell how far the staging got: while `staged`
  // is empty, the directory and an opened repository still belong to this call and must be cleaned
  // up here.
  std::shared_ptr<storage::repository::FamilyRepository> repository;
  std::shared_ptr<StagedGraph> staged;
  try {
    repository = std::make_shared<storage::repository::FamilyRepository>(
        storage::database::open_database(directory / std::string(DATABASE_FILE_NAME)));
    auto file_store = std::make_shared<storage::files::FileStore>(directory / std::string(FILES_DIRECTORY_NAME));
    importers::gedcom_archive::import_gedcom_file(stream, *repository, *file_store, name,
                                                  storage::files::MAXIMUM_UPLOAD_BYTES);
    // From here the record owns the repository and the directory.
    staged = std::make_shared<StagedGraph>(new_token(), name, repository, std::move(file_store), directory);
  } catch (...) {
    if (!staged) {
      if (repository) close_quietly(*repository);
      remove_quietly(directory);
    }
    throw;
  }

  std::vector<std::shared_ptr<StagedGraph>> discarded;
  {
    std::lock_guard guard(lock_);
    if (closed_) {
      // The shutdown has begun: nothing would ever discard this graph.
      discarded.push_back(std::move(staged));
    } else {
      staged_.push_back(staged);
      // The new graph is added before the count is checked, so it is the front, the oldest, that
      // leaves: a seventh graph brings the size to 7 and one removal brings it back to 6.
      while (staged_.size() > MAXIMUM_STAGED) {
        discarded.push_back(std::move(staged_.front()));
        staged_.erase(staged_.begin());
      }
    }
  }
  // The last holders among the discarded graphs close them here, outside the lock.
  discarded.clear();
  // `staged` is empty here only if it was moved into `discarded` because the table had closed; the
  // normal path stored a copy.
  if (!staged) throw domain::models::DomainError(std::string(STOPPING_MESSAGE));
  return staged;
}

std::shared_ptr<StagedGraph> StagedGraphs::get(std::string_view token) const {
  std::shared_ptr<StagedGraph> found;
  {
    // The share is copied under the lock, so a graph evicted right after the lookup stays alive
    // for the caller.
    std::lock_guard guard(lock_);
    for (const std::shared_ptr<StagedGraph>& staged : staged_) {
      if (staged->token == token) {
        found = staged;
        break;
      }
    }
  }
  if (!found) throw support::NotFoundError(std::string(token));
  return found;
}

std::size_t StagedGraphs::size() const {
  std::lock_guard guard(lock_);
  return staged_.size();
}

bool StagedGraphs::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

void StagedGraphs::close() {
  std::vector<std::shared_ptr<StagedGraph>> discarded;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    // The swap empties the table in one step under the lock, and the graphs are released after it.
    // A second call finds an empty table and does nothing more.
    discarded.swap(staged_);
  }
  // Oldest first; a graph still held by a request goes when that request ends.
  for (std::shared_ptr<StagedGraph>& staged : discarded) staged.reset();
}

}  // namespace corvanthel::editor::staging
