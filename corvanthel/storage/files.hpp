// The stored files of one profile: uploaded photos and document files, kept in
// one flat directory under fresh random names (32 lowercase hexadecimal digits
// and a checked suffix), so that no uploader's file name ever reaches a path
// and two uploads never share a file. The store keeps no index: which person or
// document names a stored file is recorded in the profile database, and the
// callers delete the files their records no longer name.
//
// Row and file in step, whatever way the process ends: a stored file is
// written under an unfinished name (UNFINISHED_PREFIX before its final name,
// which no stored name can have: those begin with a hexadecimal digit), made
// durable (fsync of the file and of the directory), then the row naming its
// final name is committed, and only then does the file take that final name
// (PendingFile::keep). A crash before the commit leaves an unfinished file
// that no row names; a crash between the commit and the renaming leaves a
// row whose file is whole under its unfinished name. (Renaming before the
// commit would let a crash leave a file of a final name that no row names,
// which nothing may remove at start: it could be another writer's.) Opening
// a profile's store settles both (settle_unfinished): an unfinished file
// whose final name a row holds takes that name, any other unfinished file is
// removed. No file
// of any other name is ever touched there, so the files of another writer
// (the outside assistant, which writes rows and files of its own into the
// same directory) stay, whether a row names them yet or not. Until a file is
// kept, path_of finds it under its unfinished name, so a reader of the row
// committed a moment before is served. A deletion runs the other way
// (PendingRemoval): the file takes its unfinished name before the row's
// deletion commits and is removed after, so settling gives it back to a
// row that a crash kept and removes it once no row names it.
//
// Beside the store, two decisions about content that comes from outside:
// detect_photo_suffix recognises a real JPEG, PNG, WebP or GIF image from its
// bytes alone (header and structure checked, no pixel decoded, oversized
// pictures refused), and get_document_delivery chooses how a stored document is
// served from its recorded media type (a short list shown, the rest downloaded).
//
// Thread safety: a FileStore holds no lock and no open resource; every save
// writes a new file of its own and path_of/delete act on one file each, so one
// store serves every worker thread at once. The unfinished files being
// written by this process are known to every store (a process-wide set under
// its own lock), so settling a store opened again while a writer of the same
// process is at work never takes its file; a removal claims a file there,
// and a writer that has not kept that file yet leaves it to the removal. The
// readers of one state's files (StoredFilesHold) are counted process-wide by
// directory as well, so that a removal from any thread waits for them. The
// free functions are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel::storage::files {

// Size limits of a stored photo and of a stored document file, and the size of
// each read while a file is stored.
inline constexpr std::uint64_t MAXIMUM_PHOTO_BYTES = 10485760;      // 10 MiB
inline constexpr std::uint64_t MAXIMUM_DOCUMENT_BYTES = 52428800;   // 50 MiB
inline constexpr std::uint64_t COPY_CHUNK_BYTES = 1048576;          // 1 MiB
// The largest upload (an archive with its media), and the most that one
// import writes into a store.
inline constexpr std::uint64_t MAXIMUM_UPLOAD_BYTES = 4ull << 30;   // 4 GiB

// The whole content of an upload, read once within the limit. DomainError
// "Fichier trop volumineux (maximum N Mo)." when the stream holds more than
// maximum_bytes bytes; a failing stream raises std::ios_base::failure.
std::string read_upload(std::istream& source, std::uint64_t maximum_bytes);

// The refusal of a file over a limit, N being the limit in whole MiB.
std::string size_message(std::uint64_t maximum_bytes);

// The start of the name of a stored file not yet kept: followed by its final
// name.
inline constexpr std::string_view UNFINISHED_PREFIX = ".corvanthel-unfinished-";

// A stored file written whole and durable under its unfinished name, whose
// final name (name()) a row may now be given. keep() gives it that name once
// the row is committed; dropped (or discarded) before, it is removed. Moves
// only; an empty one (default-built, moved from) names nothing.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The final name, the one to store in a row.
  const std::string& name() const { return name_; }
  // Renames the file to its final name. Never fails: a renaming that the file
  // system refuses leaves the file under its unfinished name, where path_of
  // finds it and the next opening of the store renames it.
  void keep() noexcept;
  // Removes the unfinished file; nothing when kept or empty.
  void discard() noexcept;

  // Takes over the unfinished file of `name` that the store has just written
  // in `directory` and marked as being written.
  PendingFile(std::filesystem::path directory, std::string name);

 private:

  std::filesystem::path directory_;
  std::string name_;
};

// Stored files whose rows are being deleted, in the order that keeps row and
// file in step: before the deletion commits, mark() gives each file its
// unfinished name (durable once it returns), so that a crash before the
// commit leaves a file that its row still names (settling gives it its name
// back) and a crash after leaves one that no row names (settling removes
// it); until then path_of still finds it. finish(), once the commit is done,
// removes them (or leaves them to the last StoredFilesHold of the store);
// dropped unfinished (the deletion failed), every file takes its final name
// back. A name that cannot take an unfinished name (not a
// stored name, or the file system refuses the renaming) is removed by
// finish as FileStore::remove does. Neither copied nor moved.
class FileStore;
class PendingRemoval {
 public:
  explicit PendingRemoval(const FileStore& store);
  PendingRemoval(const PendingRemoval&) = delete;
  PendingRemoval& operator=(const PendingRemoval&) = delete;
  ~PendingRemoval();

  // Renames the files of these names (missing ones are passed over), then
  // makes the directory durable: filesystem_error when that fails, the files
  // renamed so far staying marked for the destructor.
  void mark(const std::vector<std::string>& file_names);
  // Removes the marked files. filesystem_error on the first removal the file
  // system refuses; the files after it stay (unfinished ones until the next
  // settling).
  void finish();

 private:
  const std::filesystem::path directory_;
  // Final names renamed to their unfinished names, and names to remove as
  // they are.
  std::vector<std::string> renamed_;
  std::vector<std::string> plain_;
  bool finished_ = false;
};

// A stored file open for reading (FileStore::open), closed when dropped:
// whatever becomes of its name meanwhile, its bytes are read from the
// descriptor. Moves only.
class StoredFileInput {
 public:
  StoredFileInput(StoredFileInput&& other) noexcept;
  StoredFileInput& operator=(StoredFileInput&&) = delete;
  StoredFileInput(const StoredFileInput&) = delete;
  StoredFileInput& operator=(const StoredFileInput&) = delete;
  ~StoredFileInput();

  std::uint64_t size() const;
  // Seconds since the epoch.
  std::int64_t modification_time() const;
  // Fills up to `wanted` bytes, looping over short reads; fewer only at the
  // end. filesystem_error when a read fails.
  std::size_t read(char* buffer, std::size_t wanted);

 private:
  friend class FileStore;
  StoredFileInput(int descriptor, std::filesystem::path path);

  std::filesystem::path path_;
  int descriptor_ = -1;
};

// A reader of the stored files of one database state: a profile copy or an
// export takes one on the source's store before it reads the rows, and drops
// it once it has read the files those rows name. While any hold on a store's
// directory is alive (in this process), the removals of its files are
// deferred: a photo replaced or a document deleted meanwhile keeps its bytes
// under an unfinished name (see PendingRemoval; a name of another form is
// given a fresh unfinished name, which FileStore::open still finds under the
// old one), and the last hold to end removes them. A kill before that leaves
// unfinished files that no row names, which the opening's settling removes
// as any other (settle_unfinished); a file that a row names is never
// deferred, since only a committed deletion removes a file. Holds of one
// store nest and may be taken from any thread. Neither copied nor moved.
class StoredFilesHold {
 public:
  explicit StoredFilesHold(const FileStore& store);
  StoredFilesHold(const StoredFilesHold&) = delete;
  StoredFilesHold& operator=(const StoredFilesHold&) = delete;
  ~StoredFilesHold();

 private:
  const std::string directory_;
};

// A name given to the content of a stored file by FileStore::share, and the
// bytes it wrote (zero for a hard link).
struct SharedFile {
  std::string name;
  std::uint64_t written_bytes = 0;
};
// The same, not yet kept (FileStore::share_pending).
struct PendingShare {
  PendingFile file;
  std::uint64_t written_bytes = 0;
};

class FileStore {
 public:
  // Creates the directory and its missing parents; an existing directory is
  // used as it is, a file in its place is an error (filesystem_error).
  explicit FileStore(std::filesystem::path directory);

  // The store's directory, exactly as given; the duplication of a profile
  // copies it whole.
  const std::filesystem::path directory;

  // Copies the stream into a new file in chunks of COPY_CHUNK_BYTES and returns
  // the file name given to it. DomainError with the size message when the
  // stream holds more than maximum_bytes bytes (the chunk that crosses the
  // limit is never written). The suffix (".pdf", or empty) is kept, lowered,
  // only when its text without dots is a non-empty run of letters and digits
  // and it has at most 10 characters; otherwise the name has none. On every
  // failure (size, reading the stream, writing the disk) the partial file is
  // removed before the error goes on.
  std::string save(std::istream& source, std::string_view suffix, std::uint64_t maximum_bytes);
  // The same, for content already in memory (a photo read by read_upload).
  std::string save_bytes(std::string_view content, std::string_view suffix,
                         std::uint64_t maximum_bytes);
  // save and save_bytes give the file its final name at once, for a file
  // that no row will name; write and write_bytes, the same checks and
  // failures, leave it pending for the caller to keep once its row is
  // committed.
  PendingFile write(std::istream& source, std::string_view suffix, std::uint64_t maximum_bytes);
  PendingFile write_bytes(std::string_view content, std::string_view suffix,
                          std::uint64_t maximum_bytes);

  // A new stored name for the content of the stored file `file_name`, with
  // the suffix checked as save does: a hard link to the same bytes, so that
  // removing either name leaves the other whole and nothing is written. Where
  // the file system refuses the link (another device, links not supported,
  // too many links to the file) the bytes are copied instead, unless that
  // copy would write more than maximum_copy_bytes: none then, and nothing is
  // left behind. support::FileNotFoundError when the stored file does not
  // exist (see path_of); other file-system errors pass on.
  std::optional<SharedFile> share(std::string_view file_name, std::string_view suffix,
                                  std::uint64_t maximum_copy_bytes);
  // The same, the new name left pending (link or copy under the unfinished
  // name), for a caller that commits a row naming it first.
  std::optional<PendingShare> share_pending(std::string_view file_name, std::string_view suffix,
                                            std::uint64_t maximum_copy_bytes);

  // Settles what a crash left (see the top of this file): every unfinished
  // file of the store that this process is not writing takes its final name
  // when named(final name) holds, and is removed otherwise; one that named
  // cannot tell (it throws) stays for a later opening. Other files are never
  // touched. Errors of the file system are passed over.
  void settle_unfinished(const std::function<bool(const std::string&)>& named) const;

  // The path of a stored file (under its unfinished name while it is not
  // kept). support::FileNotFoundError carrying file_name when the name is not
  // a bare file name (a directory part, a separator, "." or "..", an empty
  // name, a NUL) or when no regular file has that name; the file system is
  // asked only about a bare name.
  std::filesystem::path path_of(std::string_view file_name) const;

  // The stored file opened for reading, found as path_of finds it (under
  // its unfinished name while it is not kept or while its removal waits for
  // a StoredFilesHold), the names tried in an order that no single renaming
  // can slip through. support::FileNotFoundError as path_of when no entry
  // has the name; an entry that cannot be opened as a regular file (a link,
  // a directory, a refused descriptor) is a filesystem_error.
  StoredFileInput open(std::string_view file_name) const;

  // Copies the stored files of these names into the directory `target`
  // (created with its parents), each under its own name, for the copy of a
  // profile whose rows name them; a name repeated is copied once, a name
  // that names no stored file (see open) is passed over. Nothing is copied,
  // and `target` is not created, when the store's directory does not exist.
  // filesystem_error when a file cannot be read or written (what was
  // written stays for the caller, whose copy is discarded whole).
  void copy_files(const std::vector<std::string>& file_names,
                  const std::filesystem::path& target) const;

  // Removes the stored file named by the final component of file_name (any
  // directory part is ignored). A missing file is no error; the file is
  // unlinked, so a name designating a directory ("", ".", "..") fails with
  // filesystem_error and removes nothing. A name holding a NUL names no file.
  // While a StoredFilesHold of the store is alive, the removal is deferred.
  // (Named remove: delete is a keyword.)
  void remove(std::string_view file_name) const;
};

namespace detail {
// The suffix a saved file gets for a requested one (see FileStore::save).
std::string checked_suffix(std::string_view suffix);

// FileStore::share with the hard-link call given (::link in the store), so
// that a file system refusing links can be played.
using LinkCall = int (*)(const char* existing, const char* created);
std::optional<SharedFile> share(FileStore& store, std::string_view file_name,
                                std::string_view suffix, std::uint64_t maximum_copy_bytes,
                                LinkCall link_call);
std::optional<PendingShare> share_pending(FileStore& store, std::string_view file_name,
                                          std::string_view suffix,
                                          std::uint64_t maximum_copy_bytes, LinkCall link_call);
// The final name of an unfinished file's name, none for any other name.
std::optional<std::string> final_name_of_unfinished(std::string_view name);
}  // namespace detail

// ---------------------------------------------------------------------------
// Photo recognition

// The image formats accepted as photos, by format name, and the suffix each is
// stored under.
extern const std::vector<std::pair<std::string, std::string>> PHOTO_FORMAT_SUFFIXES;

// The largest picture, in pixels, that is accepted (the image library's
// decompression-bomb limit).
inline constexpr std::uint64_t MAXIMUM_IMAGE_PIXELS = 89478485;

// ".jpg", ".png", ".webp" or ".gif" for the bytes of a real image of one of
// those formats, recognised from the content alone; none for anything else:
// another format, bytes that are no image, a header or structure that is
// broken or truncated, or a picture of more than pixel_limit pixels (no limit
// when pixel_limit is none). Never decodes the pixels and never throws on bad
// content.
std::optional<std::string> detect_photo_suffix(
    std::string_view content, std::optional<std::uint64_t> pixel_limit = MAXIMUM_IMAGE_PIXELS);

namespace detail {
// What the header of an image says, once its structure has been verified.
struct ImageHeader {
  std::string format;  // "JPEG", "PNG", "WEBP" or "GIF"
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
// The verified header of the content, or none when it is not a well-formed
// image of the four formats.
std::optional<ImageHeader> read_image_header(std::string_view content);
}  // namespace detail

// ---------------------------------------------------------------------------
// Document delivery

inline constexpr std::string_view PDF_MEDIA_TYPE = "application/pdf";
extern const std::set<std::string, std::less<>> INLINE_DOCUMENT_MEDIA_TYPES;
extern const std::set<std::string, std::less<>> TEXT_DOCUMENT_MEDIA_TYPES;
inline constexpr std::string_view TEXT_DELIVERY_MEDIA_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view DOWNLOAD_MEDIA_TYPE = "application/octet-stream";
// Sent with every served photo and every served document but a PDF: the file
// is sandboxed (no script, no form, an opaque origin), loads nothing but
// images of the same origin, and may use inline styles.
inline constexpr std::string_view SHOWN_FILE_CONTENT_SECURITY_POLICY =
    "sandbox; default-src 'none'; img-src 'self'; style-src 'unsafe-inline'";

// Whether the browser shows a served file or downloads it; the value is the
// disposition type of the answer.
enum class FileDisposition { INLINE, ATTACHMENT };
std::string_view to_value(FileDisposition disposition);

// How a stored document is served: content type, disposition and the
// Content-Security-Policy header (none: no such header).
struct FileDelivery {
  std::string media_type;
  FileDisposition disposition = FileDisposition::ATTACHMENT;
  std::optional<std::string> content_security_policy;
  friend bool operator==(const FileDelivery&, const FileDelivery&) = default;
};

// The delivery of a document from its recorded media type, which comes from
// the uploader and is not trusted: text types are shown as plain UTF-8 text, a
// PDF and the four image types are shown, anything else is downloaded. Only
// the part before the first ";" counts, trimmed and lowered. Never fails.
FileDelivery get_document_delivery(std::string_view media_type);

}  // namespace corvanthel::storage::files
