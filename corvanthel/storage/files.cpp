// The file store and document delivery; the photo recognition lives in
// photos.cpp.
#include "corvanthel/storage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <ios>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::files {

namespace {

using domain::models::DomainError;

[[noreturn]] void fail_with_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Reads up to `wanted` bytes into buffer, looping over short reads, and gives
// the count read (less only at the end of the stream). A broken stream is an
// error, never a short upload.
std::size_t read_some(std::istream& source, char* buffer, std::size_t wanted) {
  std::size_t total = 0;
  while (total < wanted && source.good()) {
    source.read(buffer + total, static_cast<std::streamsize>(wanted - total));
    total += static_cast<std::size_t>(source.gcount());
  }
  if (source.bad()) throw std::ios_base::failure("lecture du fichier envoyé impossible");
  return total;
}

// An open file descriptor of a file being written, closed when dropped.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path) : path_(path) {
    // O_EXCL: a fresh random name that exists already is a failure, never an
    // overwrite of another upload.
    do {
      descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) fail_with_errno("création du fichier impossible", path_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t written = ::write(descriptor_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        fail_with_errno("écriture du fichier impossible", path_);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  // The file's bytes on the disk before it may be named by a row.
  void sync() {
    if (descriptor_ >= 0 && ::fsync(descriptor_) != 0) {
      fail_with_errno("écriture du fichier impossible", path_);
    }
  }

  // A failing close can be the first report of a full disk.
  void close() {
    if (descriptor_ < 0) return;
    int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0 && errno != EINTR) {
      fail_with_errno("écriture du fichier impossible", path_);
    }
  }

 private:
  std::filesystem::path path_;
  int descriptor_ = -1;
};

void unlink_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

// rename(2) that never replaces an existing name; plain rename where the
// file system cannot tell (a fresh random name is taken by nobody else).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return ::rename(from.c_str(), to.c_str());
}

// The unfinished files this process is writing or removing, by path:
// settling a store passes over them. A file claimed by a removal (its row
// being deleted) while its writer has not kept it yet keeps its unfinished
// name: the removal decides what becomes of it.
class FilesBeingWritten {
 public:
  void add(const std::string& path) {
    std::lock_guard guard(lock_);
    paths_.emplace(path, false);
  }
  // The writer is done with it (kept or discarded).
  void erase(const std::string& path) noexcept {
    std::lock_guard guard(lock_);
    const auto found = paths_.find(path);
    if (found != paths_.end() && !found->second) paths_.erase(found);
  }
  bool contains(const std::string& path) const {
    std::lock_guard guard(lock_);
    return paths_.contains(path);
  }
  // The writer's renaming to the final name, unless a removal claimed the file.
  void keep(const std::string& path, const std::filesystem::path& final_path) noexcept {
    std::lock_guard guard(lock_);
    const auto found = paths_.find(path);
    if (found != paths_.end() && found->second) return;
    // A refusal leaves the file where path_of and the next settling find it.
    (void)rename_without_replacing(path, final_path);
    if (found != paths_.end()) paths_.erase(found);
  }
  // The writer's removal of its file, unless a removal claimed it.
  void discard(const std::string& path) noexcept {
    std::lock_guard guard(lock_);
    const auto found = paths_.find(path);
    if (found != paths_.end() && found->second) return;
    unlink_quietly(path);
    if (found != paths_.end()) paths_.erase(found);
  }
  // A removal's hold on the file, written by this process or not.
  void claim(const std::string& path) {
    std::lock_guard guard(lock_);
    paths_[path] = true;
  }
  void release_claim(const std::string& path) noexcept {
    std::lock_guard guard(lock_);
    paths_.erase(path);
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, bool> paths_;  // path, claimed by a removal
};

FilesBeingWritten& files_being_written() {
  static FilesBeingWritten files;
  return files;
}

std::filesystem::path unfinished_path(const std::filesystem::path& directory, std::string_view name) {
  std::string unfinished(UNFINISHED_PREFIX);
  unfinished += name;
  return directory / unfinished;
}

// The StoredFilesHold of each store, by directory, and the removals waiting
// for the last of them. A deferred file stays claimed (FilesBeingWritten), so
// that a settling of the store opened again meanwhile passes over it.
class StoredFileReaders {
 public:
  void enter(const std::string& directory) {
    std::lock_guard guard(lock_);
    ++stores_[directory].readers;
  }
  // The deferred removals, once the last reader of the store has left.
  std::vector<std::string> leave(const std::string& directory) {
    std::lock_guard guard(lock_);
    const auto found = stores_.find(directory);
    if (found == stores_.end() || --found->second.readers > 0) return {};
    std::vector<std::string> deferred = std::move(found->second.deferred);
    stores_.erase(found);
    return deferred;
  }
  // Leaves the removal of the claimed file at `path` to the last reader;
  // false when the store has none (the caller removes it at once).
  bool defer(const std::string& directory, const std::string& path) {
    std::lock_guard guard(lock_);
    Store* store = readers_of(directory);
    if (store == nullptr) return false;
    store->deferred.push_back(path);
    return true;
  }
  // The same for a file whose name has no unfinished form: it is given a
  // fresh unfinished name (which settling removes, no row naming it), under
  // which open still finds it by its own. False, nothing renamed, when the
  // store has no reader or the renaming fails.
  bool defer_renaming(const std::filesystem::path& directory, const std::string& name) {
    std::lock_guard guard(lock_);
    Store* store = readers_of(directory.string());
    if (store == nullptr) return false;
    const std::filesystem::path path = directory / name;
    const std::string fresh = unfinished_path(directory, domain::models::generate_identifier()).string();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    files_being_written().claim(fresh);
    if (rename_without_replacing(path, fresh) != 0) {
      files_being_written().release_claim(fresh);
      return false;
    }
    store->renamed.insert_or_assign(name, fresh);
    store->deferred.push_back(fresh);
    return true;
  }
  // Where a file renamed by defer_renaming lies while its removal waits.
  std::optional<std::string> renamed(const std::string& directory, const std::string& name) const {
    std::lock_guard guard(lock_);
    const auto store = stores_.find(directory);
    if (store == stores_.end()) return std::nullopt;
    const auto found = store->second.renamed.find(name);
    if (found == store->second.renamed.end()) return std::nullopt;
    return found->second;
  }

 private:
  struct Store {
    std::size_t readers = 0;
    std::vector<std::string> deferred;                      // paths to remove
    std::unordered_map<std::string, std::string> renamed;   // name, path
  };
  Store* readers_of(const std::string& directory) {
    const auto found = stores_.find(directory);
    return found == stores_.end() || found->second.readers == 0 ? nullptr : &found->second;
  }

  mutable std::mutex lock_;
  std::unordered_map<std::string, Store> stores_;
};

StoredFileReaders& stored_file_readers() {
  static StoredFileReaders readers;
  return readers;
}

// Removes a claimed unfinished file at once, or leaves it to the last reader
// of its store; the claim goes with the file.
void remove_claimed(const std::filesystem::path& directory, const std::filesystem::path& unfinished) {
  if (stored_file_readers().defer(directory.string(), unfinished.string())) return;
  const int result = ::unlink(unfinished.c_str());
  const int error = errno;
  files_being_written().release_claim(unfinished.string());
  if (result != 0 && error != ENOENT) {
    errno = error;
    fail_with_errno("suppression du fichier impossible", unfinished);
  }
}

// The directory's entries on the disk (the new name of a file written in
// it), so that a committed row never outlives its file's name.
void sync_directory(const std::filesystem::path& directory) {
  int descriptor;
  do {
    descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) fail_with_errno("écriture du fichier impossible", directory);
  const int result = ::fsync(descriptor);
  const int error = errno;
  ::close(descriptor);
  if (result != 0 && error != EINVAL) {
    errno = error;
    fail_with_errno("écriture du fichier impossible", directory);
  }
}

// Marks a fresh unfinished file as being written for as long as it is alive,
// unless released to a PendingFile.
class BeingWritten {
 public:
  explicit BeingWritten(std::string path) : path_(std::move(path)) { files_being_written().add(path_); }
  BeingWritten(const BeingWritten&) = delete;
  BeingWritten& operator=(const BeingWritten&) = delete;
  ~BeingWritten() {
    if (!released_) files_being_written().erase(path_);
  }
  void release() { released_ = true; }

 private:
  std::string path_;
  bool released_ = false;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The final component of a name under POSIX rules: the text after the last
// "/" (the name itself when it has none; empty when it ends with "/").
std::string_view final_component(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// FileStore::remove in a directory.
void remove_stored(const std::filesystem::path& directory, std::string_view file_name) {
  // A NUL would cut the name short and designate another file.
  if (holds_nul(file_name)) return;
  const std::string name(final_component(file_name));
  // A reader of an earlier state may still need it.
  if (stored_file_readers().defer_renaming(directory, name)) return;
  const std::filesystem::path path = directory / name;
  // unlink never removes a directory, whatever the name designates.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail_with_errno("suppression du fichier impossible", path);
  }
}

// The refusals of link(2) that a copy stands in for: the two names on other
// devices, a file system without hard links, a file with the most links it
// can have.
bool link_refused(int error) {
  return error == EXDEV || error == EPERM || error == EMLINK || error == ENOTSUP ||
         error == EOPNOTSUPP;
}

// Writes chunks pulled from `next` (which fills a buffer and gives the count,
// zero at the end) into a new unfinished file of the directory, durable once
// returned; `written`, when given, receives the count of bytes written.
template <class Next>
PendingFile write_chunks(const std::filesystem::path& directory, std::string_view suffix,
                         std::uint64_t maximum_bytes, Next&& next,
                         std::uint64_t* written = nullptr) {
  std::string name = domain::models::generate_identifier() + detail::checked_suffix(suffix);
  const std::filesystem::path path = unfinished_path(directory, name);
  BeingWritten marked(path.string());
  OutputFile file(path);
  try {
    std::vector<char> buffer(COPY_CHUNK_BYTES);
    std::uint64_t count = 0;
    while (true) {
      std::size_t got = next(buffer.data(), buffer.size());
      if (got == 0) break;
      count += got;
      if (count > maximum_bytes) throw DomainError(size_message(maximum_bytes));
      file.write(buffer.data(), got);
    }
    file.sync();
    file.close();
    sync_directory(directory);
    if (written != nullptr) *written = count;
  } catch (...) {
    // Whatever stopped the copy (the limit, the stream, the disk), a partial
    // file that no record will ever name must not stay behind.
    try {
      file.close();
    } catch (...) {
    }
    unlink_quietly(path);
    throw;
  }
  marked.release();
  return PendingFile(directory, std::move(name));
}

// The final name of a file kept at once (no row to wait for).
std::string kept(PendingFile file) {
  file.keep();
  return file.name();
}

}  // namespace

std::string size_message(std::uint64_t maximum_bytes) {
  return "Fichier trop volumineux (maximum " + std::to_string(maximum_bytes / 1048576) + " Mo).";
}

std::string read_upload(std::istream& source, std::uint64_t maximum_bytes) {
  // One byte more than the limit tells an upload at the limit from one over it.
  const std::uint64_t wanted =
      maximum_bytes == UINT64_MAX ? maximum_bytes : maximum_bytes + 1;
  std::string content;
  std::uint64_t total = 0;
  while (total < wanted) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK_BYTES, wanted - total));
    std::size_t before = content.size();
    content.resize(before + step);
    std::size_t got = read_some(source, content.data() + before, step);
    content.resize(before + got);
    total += got;
    if (got < step) break;
  }
  if (total > maximum_bytes) throw DomainError(size_message(maximum_bytes));
  return content;
}

namespace detail {

std::string checked_suffix(std::string_view suffix) {
  if (support::code_point_count(suffix) > 10) return {};
  std::u32string rest;
  for (char32_t code_point : support::decode_utf8(suffix)) {
    if (code_point != U'.') rest.push_back(code_point);
  }
  if (rest.empty()) return {};
  // Invalid UTF-8 decodes as U+FFFD, which is no letter: such a suffix goes.
  for (char32_t code_point : rest) {
    if (!support::is_alphanumeric(code_point)) return {};
  }
  return support::to_lower(suffix);
}

std::optional<PendingShare> share_pending(FileStore& store, std::string_view file_name,
                                          std::string_view suffix,
                                          std::uint64_t maximum_copy_bytes, LinkCall link_call) {
  const std::filesystem::path existing = store.path_of(file_name);
  std::string name = domain::models::generate_identifier() + checked_suffix(suffix);
  const std::filesystem::path created = unfinished_path(store.directory, name);
  {
    BeingWritten marked(created.string());
    // link(2) never replaces an existing name: a fresh random name that
    // exists already fails, as in save.
    if (link_call(existing.c_str(), created.c_str()) == 0) {
      marked.release();
      PendingFile file(store.directory, std::move(name));
      sync_directory(store.directory);
      return PendingShare{std::move(file), 0};
    }
  }
  const int error = errno;
  if (!link_refused(error)) {
    throw std::filesystem::filesystem_error("lien vers le fichier impossible", existing, created,
                                            std::error_code(error, std::generic_category()));
  }
  StoredFileInput input = store.open(file_name);
  if (input.size() > maximum_copy_bytes) return std::nullopt;
  PendingShare copy;
  try {
    copy.file = write_chunks(
        store.directory, suffix, maximum_copy_bytes,
        [&input](char* buffer, std::size_t size) { return input.read(buffer, size); },
        &copy.written_bytes);
  } catch (const DomainError&) {
    // The file grew past the limit while it was copied; the partial copy is
    // gone already.
    return std::nullopt;
  }
  return copy;
}

std::optional<SharedFile> share(FileStore& store, std::string_view file_name,
                                std::string_view suffix, std::uint64_t maximum_copy_bytes,
                                LinkCall link_call) {
  std::optional<PendingShare> shared =
      share_pending(store, file_name, suffix, maximum_copy_bytes, link_call);
  if (!shared) return std::nullopt;
  return SharedFile{kept(std::move(shared->file)), shared->written_bytes};
}

std::optional<std::string> final_name_of_unfinished(std::string_view name) {
  if (!name.starts_with(UNFINISHED_PREFIX)) return std::nullopt;
  const std::string_view rest = name.substr(UNFINISHED_PREFIX.size());
  if (rest.size() < 32) return std::nullopt;
  for (char c : rest.substr(0, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const std::string_view suffix = rest.substr(32);
  if (!suffix.empty() && checked_suffix(suffix) != suffix) return std::nullopt;
  return std::string(rest);
}

}  // namespace detail

FileStore::FileStore(std::filesystem::path directory_path) : directory(std::move(directory_path)) {
  std::filesystem::create_directories(directory);
  if (!std::filesystem::is_directory(directory)) {
    throw std::filesystem::filesystem_error("le dossier des fichiers n'est pas un dossier", directory,
                                            std::make_error_code(std::errc::not_a_directory));
  }
}

PendingFile FileStore::write(std::istream& source, std::string_view suffix,
                             std::uint64_t maximum_bytes) {
  return write_chunks(directory, suffix, maximum_bytes, [&source](char* buffer, std::size_t size) {
    return read_some(source, buffer, size);
  });
}

PendingFile FileStore::write_bytes(std::string_view content, std::string_view suffix,
                                   std::uint64_t maximum_bytes) {
  std::size_t position = 0;
  return write_chunks(directory, suffix, maximum_bytes,
                      [&content, &position](char* buffer, std::size_t size) {
                        std::size_t got = std::min(size, content.size() - position);
                        std::copy_n(content.data() + position, got, buffer);
                        position += got;
                        return got;
                      });
}

std::string FileStore::save(std::istream& source, std::string_view suffix,
                            std::uint64_t maximum_bytes) {
  return kept(write(source, suffix, maximum_bytes));
}

std::string FileStore::save_bytes(std::string_view content, std::string_view suffix,
                                  std::uint64_t maximum_bytes) {
  return kept(write_bytes(content, suffix, maximum_bytes));
}

std::optional<SharedFile> FileStore::share(std::string_view file_name, std::string_view suffix,
                                           std::uint64_t maximum_copy_bytes) {
  return detail::share(*this, file_name, suffix, maximum_copy_bytes, &::link);
}

std::optional<PendingShare> FileStore::share_pending(std::string_view file_name,
                                                     std::string_view suffix,
                                                     std::uint64_t maximum_copy_bytes) {
  return detail::share_pending(*this, file_name, suffix, maximum_copy_bytes, &::link);
}

void FileStore::settle_unfinished(const std::function<bool(const std::string&)>& named) const {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> unfinished;
  while (const dirent* entry = ::readdir(listing)) {
    if (detail::final_name_of_unfinished(entry->d_name)) unfinished.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : unfinished) {
    const std::filesystem::path path = directory / name;
    if (files_being_written().contains(path.string())) continue;
    const std::string final_name = *detail::final_name_of_unfinished(name);
    bool in_a_row = false;
    try {
      in_a_row = named(final_name) || named(name);
    } catch (...) {
      continue;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // A row committed before the crash: the file was whole and durable then.
    if (in_a_row && rename_without_replacing(path, directory / final_name) == 0) continue;
    if (!in_a_row) unlink_quietly(path);
  }
}

namespace {

// The name of a stored file given from outside, refused (FileNotFoundError)
// unless bare. It is compared with its own final component before the file
// system is asked anything: a directory part, "." or ".." never reaches a
// path.
std::string bare_name(std::string_view file_name) {
  std::string name(file_name);
  if (name.empty() || holds_nul(name) || final_component(name) != name || name == "." ||
      name == "..") {
    throw support::FileNotFoundError(name);
  }
  return name;
}

// The paths where a stored file may lie, in the order to look: its name, its
// unfinished name (not kept yet, or its removal under way), where a deferred
// removal put it, and its name again (kept between the looks). Each renaming
// is atomic and moves the file one step along this list or back from the
// unfinished name to the final one, so one of the looks finds it.
template <class Look>
bool look_for_stored(const std::filesystem::path& directory, const std::string& name, Look&& look) {
  const std::filesystem::path path = directory / name;
  if (look(path) || look(unfinished_path(directory, name))) return true;
  if (const auto moved = stored_file_readers().renamed(directory.string(), name); moved && look(*moved)) return true;
  return look(path);
}

}  // namespace

std::filesystem::path FileStore::path_of(std::string_view file_name) const {
  const std::string name = bare_name(file_name);
  // lstat: the store writes only regular files; a link planted in it is not
  // followed out of the directory.
  std::filesystem::path found;
  const bool stored = look_for_stored(directory, name, [&found](const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    found = path;
    return true;
  });
  if (!stored) throw support::FileNotFoundError(name);
  return found;
}

StoredFileInput FileStore::open(std::string_view file_name) const {
  const std::string name = bare_name(file_name);
  int descriptor = -1;
  std::filesystem::path opened;
  const bool stored = look_for_stored(directory, name, [&](const std::filesystem::path& path) {
    // O_NOFOLLOW: a link planted in the store is never followed out of it;
    // O_NONBLOCK: a planted pipe does not block the opening.
    do {
      descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
      if (errno == ENOENT) return false;
      fail_with_errno("lecture du fichier impossible", path);
    }
    opened = path;
    return true;
  });
  if (!stored) throw support::FileNotFoundError(name);
  StoredFileInput input(descriptor, opened);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) fail_with_errno("lecture du fichier impossible", opened);
  if (!S_ISREG(status.st_mode)) {
    throw std::filesystem::filesystem_error("lecture du fichier impossible", opened,
                                            std::make_error_code(std::errc::invalid_argument));
  }
  return input;
}

void FileStore::copy_files(const std::vector<std::string>& file_names,
                           const std::filesystem::path& target) const {
  if (!std::filesystem::is_directory(directory)) return;
  std::filesystem::create_directories(target);
  std::vector<char> buffer;
  for (const std::string& name : std::set<std::string>(file_names.begin(), file_names.end())) {
    std::optional<StoredFileInput> input;
    try {
      input.emplace(open(name));
    } catch (const support::FileNotFoundError&) {
      continue;
    }
    buffer.resize(COPY_CHUNK_BYTES);
    OutputFile output(target / name);
    while (const std::size_t got = input->read(buffer.data(), buffer.size())) output.write(buffer.data(), got);
    output.close();
  }
}

void FileStore::remove(std::string_view file_name) const { remove_stored(directory, file_name); }

// ---------------------------------------------------------------------------
// Reading stored files

StoredFileInput::StoredFileInput(int descriptor, std::filesystem::path path)
    : path_(std::move(path)), descriptor_(descriptor) {}

StoredFileInput::StoredFileInput(StoredFileInput&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

StoredFileInput::~StoredFileInput() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::uint64_t StoredFileInput::size() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) fail_with_errno("lecture du fichier impossible", path_);
  return static_cast<std::uint64_t>(status.st_size);
}

std::int64_t StoredFileInput::modification_time() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) fail_with_errno("lecture du fichier impossible", path_);
  return static_cast<std::int64_t>(status.st_mtime);
}

std::size_t StoredFileInput::read(char* buffer, std::size_t wanted) {
  std::size_t total = 0;
  while (total < wanted) {
    const ssize_t got = ::read(descriptor_, buffer + total, wanted - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_with_errno("lecture du fichier impossible", path_);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

StoredFilesHold::StoredFilesHold(const FileStore& store) : directory_(store.directory.string()) {
  stored_file_readers().enter(directory_);
}

StoredFilesHold::~StoredFilesHold() {
  for (const std::string& path : stored_file_readers().leave(directory_)) {
    // A refusal leaves an unfinished file that no row names: the next
    // settling removes it.
    unlink_quietly(path);
    files_being_written().release_claim(path);
  }
}

// ---------------------------------------------------------------------------
// Pending files

PendingFile::PendingFile(std::filesystem::path directory, std::string name)
    : directory_(std::move(directory)), name_(std::move(name)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : directory_(std::move(other.directory_)), name_(std::move(other.name_)) {
  other.directory_.clear();
  other.name_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    directory_ = std::move(other.directory_);
    name_ = std::move(other.name_);
    other.directory_.clear();
    other.name_.clear();
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::keep() noexcept {
  if (directory_.empty()) return;
  files_being_written().keep(unfinished_path(directory_, name_).string(), directory_ / name_);
  directory_.clear();
}

void PendingFile::discard() noexcept {
  if (directory_.empty()) return;
  files_being_written().discard(unfinished_path(directory_, name_).string());
  directory_.clear();
}

// ---------------------------------------------------------------------------
// Pending removals

PendingRemoval::PendingRemoval(const FileStore& store) : directory_(store.directory) {}

void PendingRemoval::mark(const std::vector<std::string>& file_names) {
  bool renamed_any = false;
  for (const std::string& name : file_names) {
    std::string unfinished_name(UNFINISHED_PREFIX);
    unfinished_name += name;
    // Only a name that settling takes for an unfinished one may be given it:
    // any other would stay on disk after a crash.
    if (holds_nul(name) || final_component(name) != name ||
        detail::final_name_of_unfinished(unfinished_name) != name) {
      plain_.push_back(name);
      continue;
    }
    const std::filesystem::path final_path = directory_ / name;
    const std::filesystem::path unfinished = directory_ / unfinished_name;
    // Claimed first: a settling of this store meanwhile passes over it, and
    // a writer of this process that has not kept it yet leaves it unfinished.
    files_being_written().claim(unfinished.string());
    struct stat status {};
    if (::lstat(final_path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        rename_without_replacing(final_path, unfinished) == 0) {
      renamed_.push_back(name);
      renamed_any = true;
      continue;
    }
    if (::lstat(unfinished.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::lstat(final_path.c_str(), &status) != 0) {
      // Never kept after its row's commit: it is already where it must be.
      renamed_.push_back(name);
      continue;
    }
    files_being_written().release_claim(unfinished.string());
    plain_.push_back(name);
  }
  if (renamed_any) sync_directory(directory_);
}

void PendingRemoval::finish() {
  finished_ = true;
  std::vector<std::string> renamed = std::move(renamed_);
  renamed_.clear();
  std::size_t index = 0;
  try {
    for (; index < renamed.size(); ++index) {
      remove_claimed(directory_, unfinished_path(directory_, renamed[index]));
    }
  } catch (...) {
    // What stays unfinished is no longer being removed: the next settling
    // removes it, no row naming it.
    for (++index; index < renamed.size(); ++index) {
      files_being_written().release_claim(unfinished_path(directory_, renamed[index]).string());
    }
    throw;
  }
  for (const std::string& name : plain_) remove_stored(directory_, name);
}

PendingRemoval::~PendingRemoval() {
  if (finished_) return;
  for (const std::string& name : renamed_) {
    const std::filesystem::path unfinished = unfinished_path(directory_, name);
    // A refusal leaves it where path_of and the next settling find it.
    (void)rename_without_replacing(unfinished, directory_ / name);
    files_being_written().release_claim(unfinished.string());
  }
}

// ---------------------------------------------------------------------------
// Document delivery

const std::set<std::string, std::less<>> INLINE_DOCUMENT_MEDIA_TYPES = {
    "application/pdf", "image/gif", "image/jpeg", "image/png", "image/webp"};
const std::set<std::string, std::less<>> TEXT_DOCUMENT_MEDIA_TYPES = {"text/plain", "text/csv",
                                                                      "text/markdown"};

std::string_view to_value(FileDisposition disposition) {
  return disposition == FileDisposition::INLINE ? "inline" : "attachment";
}

FileDelivery get_document_delivery(std::string_view media_type) {
  const std::string policy(SHOWN_FILE_CONTENT_SECURITY_POLICY);
  const std::string essence =
      support::to_lower(support::strip(media_type.substr(0, media_type.find(';'))));
  if (TEXT_DOCUMENT_MEDIA_TYPES.contains(essence)) {
    return {std::string(TEXT_DELIVERY_MEDIA_TYPE), FileDisposition::INLINE, policy};
  }
  if (essence == PDF_MEDIA_TYPE) {
    return {std::string(PDF_MEDIA_TYPE), FileDisposition::INLINE, std::nullopt};
  }
  if (INLINE_DOCUMENT_MEDIA_TYPES.contains(essence)) {
    return {essence, FileDisposition::INLINE, policy};
  }
  return {std::string(DOWNLOAD_MEDIA_TYPE), FileDisposition::ATTACHMENT, policy};
}

}  // namespace corvanthel::storage::files
