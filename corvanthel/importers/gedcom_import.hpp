// The import of one parsed GEDCOM file into one profile, all or nothing:
// individuals become persons with their events, families become unions and
// parent links checked against the rules of the family graph, the files of a
// ZIP archive become photos and documents, and every line that is not read is
// kept for the export. Everything is built and checked in memory; the only
// outside effects are the media files stored just before the one write, and
// that write (FamilyRepository::import_records), which is one transaction.
//
// Threads: an import takes no lock of its own and shares nothing with another
// import; the repository and the file store guard themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/importers/gedcom_import_tables.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::storage::repository {
class FamilyRepository;
}

namespace corvanthel::importers::gedcom_import {

// A count per key, keys in the order each was first counted. Reading a key
// never adds it.
class Counter {
 public:
  void add(std::string_view key, std::int64_t count = 1);
  std::int64_t operator[](std::string_view key) const;
  const support::OrderedMap<std::string, std::int64_t>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  friend bool operator==(const Counter&, const Counter&) = default;

 private:
  support::OrderedMap<std::string, std::int64_t> entries_;
};

// What an import did, for the user. Fields in the order of the answer.
struct ImportReport {
  explicit ImportReport(std::string source_name) : source(std::move(source_name)) {}

  std::string source;
  std::int64_t persons = 0;
  std::int64_t events = 0;
  std::int64_t parent_links = 0;
  std::int64_t unions = 0;
  std::int64_t unknown_first_names = 0;
  std::int64_t unknown_last_names = 0;
  std::int64_t deceased_without_date = 0;
  std::int64_t without_any_date = 0;
  std::int64_t approximate_dates = 0;
  std::int64_t media = 0;
  std::int64_t missing_media = 0;
  std::int64_t ages = 0;
  Counter kept;     // lines kept unread, by tag ("famille " + tag for a family)
  Counter ignored;  // lines lost, by "famille " + tag
  std::vector<std::string> warnings;

  // Records a warning: the first MAXIMUM_WARNINGS are kept, then the closing
  // notice once, then nothing.
  void warn(std::string message);
  // Whether a warning given now would still be kept (the text of a dropped
  // one need not be built).
  bool takes_warnings() const { return warnings.size() <= MAXIMUM_WARNINGS; }
};

// Where the files that OBJE lines name are read from (a ZIP archive).
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // The whole content of the file that `path` names (resolving the path is
  // the source's business), or none when the source holds no such file.
  // DomainError with a French text when the file is larger than
  // maximum_bytes; any other failure is the source's own error.
  virtual std::optional<std::string> read(std::string_view path, std::uint64_t maximum_bytes) = 0;
  // What tells the files apart: two paths with the same identity name one
  // file, which an import stores once. The path as written by default.
  virtual std::string identity(std::string_view path) const { return std::string(path); }
};

// Imports one GEDCOM content into the profile of `repository`. `media` and
// `file_store` come together (an archive); with media but no file store the
// import fails with std::invalid_argument "file_store is required with media"
// before anything is stored. Refusals are DomainError with their French text;
// when the write fails, every file stored for the import is deleted again and
// the write's error passes on. The import writes at most maximum_media_bytes
// into the file store: a file named again is linked, not written again, and a
// file that would go beyond the limit is left out with a warning.
ImportReport import_gedcom(std::string_view content, storage::repository::FamilyRepository& repository,
                           const std::string& fallback_source, MediaSource* media = nullptr,
                           storage::files::FileStore* file_store = nullptr,
                           std::uint64_t maximum_media_bytes = storage::files::MAXIMUM_UPLOAD_BYTES);

// SHA-256 (64 lowercase hexadecimal digits) of a decoded text with its lines
// joined again by single line feeds, one final line break dropped: the same
// text with other line ends, or without its final break, hashes the same.
std::string content_hash(std::string_view text);

// The fingerprint of a birth or death deduced from a baptism or a burial
// ("1850-3-12-before|Lyon", "1850-None-None-about|", "|Lyon"), stored as the
// markers "_birth" and "_death" of a person's kept lines and compared later.
std::string birth_signature(const models::LifeEvent& event);

}  // namespace corvanthel::importers::gedcom_import
