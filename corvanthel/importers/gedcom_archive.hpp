// Where every GEDCOM import starts: an uploaded file, told from its content
// (never from its name) to be a bare GEDCOM file or a ZIP archive, with the
// size caps of each, the choice of the one GEDCOM entry of an archive, and a
// media source over the archive through which the import reads the files
// that OBJE lines name.
//
// No entry of an archive is ever extracted to disk and no OBJE path ever
// reaches the file system: entries are read into memory, one at a time,
// counted as they come (a declared size can lie), never more than the cap
// plus one byte; the files the import keeps are stored by the file store
// under random names.
//
// Threads: each call opens its own archive over its own stream; nothing is
// shared between calls and no lock is taken.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanthel/importers/gedcom_import.hpp"

namespace corvanthel::importers::gedcom_archive {

using gedcom_import::ImportReport;

// Endings of the case-folded name of a GEDCOM entry.
inline constexpr std::array<std::string_view, 2> GEDCOM_SUFFIXES = {".ged", ".gedcom"};

// Imports an upload held by a readable, seekable stream, at any position; the
// stream is moved but never closed. A ZIP archive goes to
// import_gedcom_archive; any other content is read up to
// MAXIMUM_GEDCOM_BYTES + 1 bytes and imported without media (DomainError
// "Fichier GEDCOM trop volumineux (maximum 50 Mo)." when longer).
ImportReport import_gedcom_file(
    std::istream& stream, storage::repository::FamilyRepository& repository,
    storage::files::FileStore& file_store, const std::string& fallback_source,
    std::uint64_t maximum_media_bytes = storage::files::MAXIMUM_UPLOAD_BYTES);

// Imports the one shallowest GEDCOM entry of a ZIP archive with the media it
// names; its source name is the entry's file name without its extension. An
// entry named by several OBJE lines is stored once and linked for the others;
// at most maximum_media_bytes are written into the file store.
ImportReport import_gedcom_archive(
    std::istream& stream, storage::repository::FamilyRepository& repository,
    storage::files::FileStore& file_store, const std::string& fallback_source,
    std::uint64_t maximum_media_bytes = storage::files::MAXIMUM_UPLOAD_BYTES);

// Whether the stream ends with the end-of-central-directory record of a ZIP
// archive (looked for in its last 64 KiB + 22 bytes). Leaves the stream at
// an unspecified position.
bool is_zip_archive(std::istream& stream);

// A path written in a GEDCOM file or an archive: trimmed, back slashes read
// as slashes, a leading "file://" (any letter case) dropped, empty and "."
// components dropped. Letter case kept; ".." components stay.
std::string normalize(std::string_view path);

// One entry of an archive, as its central directory lists it.
struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;  // UTF-8 when flagged so, else decoded from code page 437
  std::uint64_t declared_size = 0;
  bool directory = false;  // the name ends with "/"
  // Where the directory says the entry's stored data lies (its local
  // header's offset) and how it is read (CRC-32, sizes, compression and
  // encryption methods): entries of one key hold the same bytes, as when
  // several names of the directory point at one entry's data. An entry whose
  // directory record cannot be read for certain has a key of its own.
  std::string data_key;
};

// An archive opened read-only over a borrowed stream (which must outlive it).
// DomainError "Archive .zip illisible." when the ZIP reader cannot open it,
// and "Archive .zip illisible : ses répertoires centraux se contredisent."
// when two end records of its last 64 KiB + 22 bytes lead to central
// directories that list other entries or put them elsewhere (one of them,
// hidden in a comment, could name another entry's data).
class ZipArchive {
 public:
  explicit ZipArchive(std::istream& stream);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // In central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The content of an entry, counted as it is read: none when it yields more
  // than maximum_bytes (at most maximum_bytes + 1 bytes are ever held). An
  // entry that cannot be read (damaged, a CRC mismatch, encrypted, an
  // unsupported compression) raises DomainError with `unreadable_message`.
  std::optional<std::string> read(const ZipEntry& entry, std::uint64_t maximum_bytes,
                                  const std::string& unreadable_message);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::vector<ZipEntry> entries_;
};

// The GEDCOM entry of an archive: not a directory, the case-folded name
// ending with a GEDCOM suffix, not hidden (last component starting with "."),
// no "__MACOSX" in its name, and alone at the smallest depth. DomainError
// when there is none or several.
const ZipEntry& gedcom_entry(const ZipArchive& archive);

// The media source over an open archive. OBJE paths are looked up relative to
// the GEDCOM entry's directory, then to the archive root (letter case and
// Windows separators disregarded), then by file name alone when exactly one
// entry of the archive has it.
class ZipMediaSource : public gedcom_import::MediaSource {
 public:
  // gedcom_name: the normalised name of the GEDCOM entry.
  ZipMediaSource(ZipArchive& archive, std::string_view gedcom_name);

  // The entry that a path designates; none for an empty path or one with a
  // ".." component.
  const ZipEntry* find(std::string_view path) const;

  // DomainError "fichier trop volumineux (maximum N Mo)" when the entry
  // declares or yields more than maximum_bytes.
  std::optional<std::string> read(std::string_view path, std::uint64_t maximum_bytes) override;

  // The data of the entry that the path designates ("#" and its data key),
  // so that every spelling of one entry, and every name that the directory
  // gives to the same data, names one file; "?" and the path as written when
  // it designates none.
  std::string identity(std::string_view path) const override;

  const std::string& base() const { return base_; }

 private:
  ZipArchive& archive_;
  std::string base_;
  std::unordered_map<std::string, const ZipEntry*> by_path_;
  std::unordered_map<std::string, const ZipEntry*> by_name_;
};

}  // namespace corvanthel::importers::gedcom_archive
