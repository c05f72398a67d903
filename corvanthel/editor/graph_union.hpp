// Bringing a part of another family graph (another tree, or a staged file)
// into the tree being edited. The tree wins: the other graph only fills what
// the tree does not know, and brings the persons the user kept, their events,
// documents and photos, and the parent links and unions between persons that
// now exist in the tree, unless a rule of the tree refuses the link.
//
// merge_graph runs on the worker thread of the request and takes no lock of
// its own; each repository operation guards itself. Writes, in order: the
// copied files as they are needed, the completed persons one by one, the
// completed unions one by one (each its own transaction), then every addition
// in one transaction. A failure leaves the earlier writes in place.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::storage::repository {
class FamilyRepository;
}
namespace corvanthel::storage::files {
class FileStore;
class PendingFile;
}

namespace corvanthel::editor::graph_union {

using storage::files::FileStore;
using storage::repository::FamilyRepository;

// The largest stored file copied from the other graph (2 GiB, inclusive).
inline constexpr std::uint64_t MAXIMUM_COPIED_BYTES = 2048ull * 1048576ull;

// The counts of one graph union; several are added up field by field.
struct UnionReport {
  std::int64_t added_persons = 0;
  std::int64_t completed_persons = 0;
  std::int64_t added_links = 0;
  std::int64_t added_unions = 0;
  std::int64_t skipped_links = 0;

  UnionReport& operator+=(const UnionReport& other);
  friend bool operator==(const UnionReport&, const UnionReport&) = default;
};

// A file could not be written into the tree's own file store; what() says
// so in French with the system's reason.
class TargetStoreError : public std::runtime_error {
 public:
  explicit TargetStoreError(std::error_code code);
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// The persons recognised in both graphs: identifier in the other graph to
// identifier in the tree, visited in the order of first insertion.
using Matches = support::OrderedMap<std::string, std::string>;

// Unites `source` (only read) into `target`. `matches`: identifier in the
// other graph to identifier in the tree (a pair naming a person missing on
// its side is ignored); `kept`: persons of the other graph to add (ignored
// when also the first of a valid pair). `source_files` may be null: then no
// file is copied. Every pair and every union completes the tree's record as
// loaded at the start of the call: when two of them complete one tree person
// (or one tree union), the later write replaces the earlier.
UnionReport merge_graph(FamilyRepository& target, FileStore& target_files, FamilyRepository& source,
                        const FileStore* source_files, const Matches& matches,
                        const std::set<std::string>& kept);

namespace detail {

// Copies a stored file of the other graph into the tree's store under a new
// random name (extension kept, lowered). No value when there is nothing to
// copy or the other side fails (no store, no name, missing or unreadable
// file, a refused name, over MAXIMUM_COPIED_BYTES). A failure to write into
// the tree's own store is TargetStoreError: the request must not answer as if
// the document had been brought; the lack of descriptors to read the other
// side's file is the std::system_error it is (EMFILE, ENFILE).
// With `pending` given, the copy is left pending there (see
// storage::files::PendingFile) for the caller to keep once the row naming it
// is committed; otherwise it takes its final name at once.
std::optional<std::string> copy_file(const std::optional<std::string>& file_name, const FileStore* source,
                                     FileStore& target,
                                     std::vector<storage::files::PendingFile>* pending = nullptr);

// `mine` with its missing date, place (absent or empty) and source (absent
// or empty) taken from `theirs`, each field by itself.
domain::models::LifeEvent complete_event(const domain::models::LifeEvent& mine,
                                         const domain::models::LifeEvent& theirs);

// The tree's person completed from the other graph's (names made only of
// question marks and spaces, unknown gender and vital status, birth, death,
// professions, source); built anew, so DomainError when the mix breaks a
// rule of Person. The photo is left alone.
domain::models::Person complete_person(const domain::models::Person& mine, const domain::models::Person& theirs);

// Equal keys mean the same event: kind, title and place trimmed and lowered
// (absent as empty), date.
using EventKey =
    std::tuple<domain::models::EventKind, std::string, std::optional<domain::models::PartialDate>, std::string>;
EventKey event_key(const domain::models::PersonEvent& event);

// Equal keys mean the same document: title trimmed and lowered, media type
// and source URL unchanged.
using DocumentKey = std::tuple<std::string, std::string, std::optional<std::string>>;
DocumentKey document_key(const domain::models::Document& document);

}  // namespace detail

}  // namespace corvanthel::editor::graph_union
