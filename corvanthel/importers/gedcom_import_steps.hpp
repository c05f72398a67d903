// The steps of a GEDCOM import, one concept per source file: the report and
// the source name, the kept lines, births from an age, the event readings and
// the conversion of individuals, the family records, the external references
// and kept records, and the media. Internal to corvanthel/importers (the
// driver in gedcom_import.cpp and the tests use them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/importers/gedcom.hpp"
#include "corvanthel/importers/gedcom_import.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::importers::gedcom_import::detail {

using gedcom::GedcomNode;
using NodeList = std::vector<const GedcomNode*>;

// ---------------------------------------------------------------------------
// Text forms used by the lookups

// White space runs made one blank, none at the ends.
std::string collapse(std::string_view text);
// Collapsed, then fully case-folded (accents kept).
std::string folded_type(std::string_view text);

// ---------------------------------------------------------------------------
// Report and source name (gedcom_import_report.cpp)

// "<software>/<database>" from the header's first SOUR and its first DATA, the
// fallback standing for a missing database; empty parts dropped.
std::string source_name(const std::vector<GedcomNode>& records, const std::string& fallback);
// "2026-11-04 13:05:00" gives "04/11/2026"; a text of another form is given
// back unchanged.
std::string french_date(std::string_view timestamp);

// ---------------------------------------------------------------------------
// Kept lines (gedcom_import_kept_lines.cpp)

// The sub-lines of a fact that nothing reads: all but its first DATE, its
// first PLAC, its plain source line and the lines of also_read (by identity).
NodeList fact_leftovers(const GedcomNode& node, const NodeList& also_read = {});
// fact_leftovers of an event's line, its text NOTEs and first TYPE read too.
NodeList event_leftovers(const GedcomNode& node);
// The lines of the nodes written from level 0, joined by line feeds.
std::string kept_text(const NodeList& nodes);
// The list without its direct AGE lines.
NodeList without_age_lines(const NodeList& nodes);

// ---------------------------------------------------------------------------
// Births from an age (gedcom_import_ages.cpp)

// True when the birth has no date or a calculated one.
bool birth_open_to_age(const models::Person& person);
// Sets the person's birth (year of the reference date minus the age,
// calculated, the place kept) and its rule; false when the age or the
// reference cannot serve. Raises nothing.
bool apply_age(models::Person& person, const std::string& reference,
               const std::optional<models::PartialDate>& reference_date, std::int64_t age);

// ---------------------------------------------------------------------------
// Individuals (gedcom_import_events.cpp, gedcom_import_individuals.cpp)

class IndividualConverter {
 public:
  IndividualConverter(ImportReport& report, bool read_media);

  ImportReport& report() { return report_; }

  // The date, place and plain source of a fact line; none gives the empty
  // event. Date warnings are "<display_name>, <label> : <warning>".
  models::LifeEvent event(const GedcomNode* node, std::string_view label,
                          std::string_view display_name);
  // A baptism or burial standing for a missing birth or death: its place and
  // its date, an exact one made "before"; never its source.
  models::LifeEvent event_before(const GedcomNode* node, std::string_view label,
                                 std::string_view display_name);
  // The optional event of a line whose tag is in EVENT_TAGS; DomainError
  // when the event refuses its values.
  models::PersonEvent convert_event(const GedcomNode& node, const std::string& person_identifier,
                                    std::string_view display_name);

  // One INDI record with a cross-reference: the person and its events.
  std::pair<models::Person, std::vector<models::PersonEvent>> convert(const GedcomNode& record);

 private:
  bool is_read_tag(std::string_view tag) const;

  ImportReport& report_;
  bool read_media_;
};

// ---------------------------------------------------------------------------
// Families (gedcom_import_families.cpp)

using Person = models::Person;
// INDI reference to its person, in the order of the records.
using PersonsByReference = support::OrderedMap<std::string, Person>;

struct PedigreeKey {
  std::string child;
  std::string family;
  friend bool operator==(const PedigreeKey&, const PedigreeKey&) = default;
};
struct PedigreeKeyHash {
  std::size_t operator()(const PedigreeKey& key) const noexcept;
};
using PedigreeMap = std::unordered_map<PedigreeKey, models::ParentLinkKind, PedigreeKeyHash>;

struct FamilyLinks {
  std::vector<models::ParentLink> parent_links;
  std::vector<models::Union> unions;
};

// Every FAM record, in file order: its union (two distinct spouses) with its
// kept lines and the ages stated at it, and its children's links, each
// checked against and entered into the graph.
FamilyLinks map_families(const std::vector<GedcomNode>& records, PersonsByReference& persons,
                         const PedigreeMap& pedigree, domain::graph::FamilyGraph& graph,
                         IndividualConverter& converter, ImportReport& report);

// ---------------------------------------------------------------------------
// External references and kept records (gedcom_import_records.cpp)

// "<source name>@<first REFERENCE_HASH_LENGTH digits of the hash>".
std::string reference_source(const std::string& source_name, const std::string& content_hash);
std::vector<storage::repository::ExternalReference> external_references(
    const PersonsByReference& persons, const std::string& reference_source);
// The top-level records kept as text: all but HEAD, TRLR, INDI, FAM, the
// export's own submitter, and the OBJE records when media are read.
std::vector<storage::repository::KeptRecord> kept_records(const std::vector<GedcomNode>& records,
                                                          bool media_read);

// ---------------------------------------------------------------------------
// Media (gedcom_import_media.cpp)

struct MediaReference {
  std::string path;  // the FILE value trimmed, never empty
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool primary = false;
  bool photo = false;

  // The lower-cased suffix of the path's last component ("" when none) and
  // the stem before it, case kept.
  std::string suffix() const;
  std::string stem() const;
};

using ObjectRecords = std::unordered_map<std::string_view, const GedcomNode*>;
using MediaByReference = std::unordered_map<std::string, std::vector<MediaReference>>;

// The files that the OBJE lines of one INDI record name, in order.
std::vector<MediaReference> media_references(const GedcomNode& record, const ObjectRecords& objects);

struct StoredMedia {
  std::vector<models::Document> documents;
  // Every stored file, in order, pending until the rows naming them are
  // committed (then kept); dropped before, they are removed.
  std::vector<storage::files::PendingFile> stored;
};

// Reads, checks and stores every listed file, one at a time; sets photos and
// builds documents. A file that the source names again (same identity) is
// stored once: each further reference gets a hard link of its own to it. At
// most maximum_written_bytes are written into the store; a file beyond that
// is left out with a warning. On an error that ends it, the files it stored
// are deleted (their own errors ignored) before the error goes on.
StoredMedia store_media(PersonsByReference& persons, const MediaByReference& media_by_reference,
                        MediaSource& media, storage::files::FileStore& file_store,
                        ImportReport& report, std::uint64_t maximum_written_bytes);

// The media type of a lower-cased suffix (".pdf"), or
// "application/octet-stream".
std::string media_type_of_suffix(std::string_view suffix);

}  // namespace corvanthel::importers::gedcom_import::detail
