// GEDCOM 5.5.1 export of a whole profile: the choices of one export and its
// result, the vocabulary that turns the domain's values into GEDCOM words
// (bound to the import's tables in the other direction, so that what is
// written here is read back into the same kinds, titles and union types), the
// date formatting, the living-person test, safe file names, the line writer
// and the writers of the header, persons, families and kept records.
//
// The export only reads the repository (six bulk reads) and builds the whole
// file in one reserved buffer. Every table is a constant; every function is
// pure or works on values of its own call, so exports may run on several
// threads at once without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::domain::graph {
class FamilyGraph;
}

namespace corvanthel::exporters::gedcom_export {

namespace models = corvanthel::domain::models;

// ---------------------------------------------------------------------------
// Choices and result

// What an export does with the persons judged living.
enum class LivingPolicy { INCLUDE, MASK, EXCLUDE };
std::string_view to_string(LivingPolicy policy);
// The member of a value text ("include", "mask", "exclude"), or none.
std::optional<LivingPolicy> parse_living_policy(std::string_view value);

struct ExportOptions {
  LivingPolicy living = LivingPolicy::INCLUDE;
  // A person of unknown status counts as living from this year on; none: only
  // the persons declared living.
  std::optional<int> presumed_living_from{};
  // The directory of the media inside the archive; none or empty: a GEDCOM
  // file alone, without OBJE lines.
  std::optional<std::string> media_directory{};
  // Whether a stored file is there; asked once per candidate medium. Its
  // errors reach the caller of export_gedcom.
  std::function<bool(const std::string&)> media_exists = [](const std::string&) { return true; };
};

// A stored file to copy into the archive.
struct MediaFile {
  std::string archive_path;  // as written on the FILE line
  std::string file_name;     // the name in the profile's file store
  friend bool operator==(const MediaFile&, const MediaFile&) = default;
};

struct GedcomExport {
  std::string text;
  std::vector<MediaFile> media{};
  std::int64_t masked = 0;
  std::int64_t excluded = 0;
};

// The moment written in the header, used with its own fields (no change of
// time zone).
struct ExportMoment {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// ---------------------------------------------------------------------------
// Constants and tables

inline constexpr std::size_t MAXIMUM_VALUE_LENGTH = 200;
inline constexpr std::string_view SUBMITTER_REFERENCE = "@SUBM_CORVANTHEL@";
inline constexpr std::string_view DEFAULT_MEDIA_DIRECTORY = "medias";
inline constexpr std::string_view MASKED_FIRST_NAME = "Vivant";
inline constexpr std::string_view MONTH_NAMES[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The longest path component that an archive entry gets (bytes), so that the
// archive extracts on the common file systems.
inline constexpr std::size_t MAXIMUM_COMPONENT_BYTES = 255;

// The prefix ("ABT "...) of a qualifier, or none for exact, between and or.
std::optional<std::string_view> qualifier_prefix(models::DateQualifier qualifier);
std::string_view gender_to_sex(models::Gender gender);
// The PEDI value of a link, or none for a biological one.
std::optional<std::string_view> pedigree_name(models::ParentLinkKind kind);
// "biological", "adoptive" or "care".
std::string_view link_group(models::ParentLinkKind kind);
// The TYPE of an EVEN event without title ("Événement" for a kind without row).
std::string_view default_event_title(models::EventKind kind);
std::string_view masked_first_name(models::Gender gender);

// Derived from the import's tables when first used.
// The tag whose import row carries this (kind, title), or none.
std::optional<std::string_view> titled_event_tag(models::EventKind kind, std::string_view title);
// The tag of the first untitled import row of a kind, or none.
std::optional<std::string_view> kind_event_tag(models::EventKind kind);
// The English type ("Military service") that the import reads back as this
// French title, or none.
std::optional<std::string> geneweb_type(std::string_view title);
// The TYPE text of a union start that is not a marriage, or none (marriage).
std::optional<std::string_view> union_start_type(models::UnionKind kind);
// The TYPE text of a union end that is not a divorce, or none (divorce).
std::optional<std::string_view> union_end_type(models::UnionEndReason reason);

// "^@[A-Za-z0-9_]{1,20}@$" on the whole value.
bool matches_xref(std::string_view value);
// Every match of "@[A-Za-z0-9_]{1,20}@" in the text, left to right, without
// overlap, handed to `found`.
void for_each_xref_in_text(std::string_view text,
                           const std::function<void(std::string_view)>& found);

// ---------------------------------------------------------------------------
// Dates, living persons, file names

std::string plain_date(const models::PartialDate& date);
std::string format_date(const models::PartialDate& date, bool with_qualifier = true);
std::optional<std::string> format_period(const std::optional<models::PartialDate>& start,
                                         const std::optional<models::PartialDate>& end);

bool is_presumed_living(const models::Person& person,
                        const std::vector<models::PersonEvent>& events,
                        const std::vector<const models::Union*>& unions,
                        std::optional<int> from_year);

// Runs of \ / : * ? " < > | and U+0000-U+001F become one blank, white space
// is collapsed, dots and blanks are removed at both ends; `fallback` (as
// given) when nothing is left.
std::string safe_file_name(std::string_view name, std::string_view fallback);

// The extension of a stored name with its dot ("" when the name has none: no
// dot, or a dot only as its first character), not lowered.
std::string_view file_extension(std::string_view file_name);

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary, without dots or blanks at its end.
std::string cut_component(std::string_view text, std::size_t limit);

// The name of the GEDCOM entry of an export archive: the tree's file name
// (safe_file_name of the profile's name) followed by ".ged", the name cut as
// the media names are so that it fits MAXIMUM_COMPONENT_BYTES.
std::string archive_gedcom_name(std::string_view tree_file_name);

// The deflate level of every entry of an export archive: zlib's default.
inline constexpr int ARCHIVE_COMPRESSION_LEVEL = 6;

// ---------------------------------------------------------------------------
// Line writer

// The lines of one file in one buffer, every line followed by CR LF.
class GedcomWriter {
 public:
  explicit GedcomWriter(std::size_t reserve_bytes = 0) { buffer_.reserve(reserve_bytes); }

  // One line (head "level [xref ]tag", then " value"), continued on CONT lines
  // at every line separator that the reader knows and on CONC lines past
  // MAXIMUM_VALUE_LENGTH code points, never cut next to white space.
  void line(int level, std::string_view tag, std::optional<std::string_view> value = std::nullopt,
            std::optional<std::string_view> xref = std::nullopt);
  // A birth, death or union fact: "Y" when empty and marked, nothing when
  // empty and unmarked (false), otherwise the tag, its facts and kept lines.
  bool event(int level, std::string_view tag, const models::LifeEvent& event,
             bool mark_if_empty = false, const std::string* kept = nullptr);
  void facts(int level, const models::LifeEvent& event);
  // Kept GEDCOM text (stored from level 0) written back from `level`; the
  // reader's DomainError for a text that is no GEDCOM.
  void kept(int level, const std::string* text);
  void kept(int level, const std::optional<std::string>& text) {
    kept(level, text ? &*text : nullptr);
  }

  // The whole content: every line ended by CR LF (a single CR LF without lines).
  std::string text() &&;
  std::string text() const&;
  // What is written so far (every line with its CR LF).
  std::string_view written() const noexcept { return buffer_; }
  // The lines written so far, without their line ends.
  std::vector<std::string> lines() const;

 private:
  std::string buffer_;
};

// ---------------------------------------------------------------------------
// Families and the records

struct Family {
  std::vector<std::string> partners;  // one or two person identifiers
  const models::Union* union_record = nullptr;
  std::vector<std::pair<std::string, models::ParentLinkKind>> children{};
  std::string reference{};
  // Set by form_families: the places of the partners and of the children (in
  // the same order) in the list of persons it was given.
  std::vector<std::uint32_t> partner_numbers{};
  std::vector<std::uint32_t> child_numbers{};
};

using ReferenceSet = std::unordered_set<std::string>;
using ImportedReferences = storage::repository::ReferencesByPerson;

// A media of a person in the order of its OBJE lines.
struct PersonMedia {
  MediaFile file;
  std::string title;
  std::optional<std::string> description;
  bool photo;
};

// The masked copy of a living person: identifier, last name and gender.
models::Person masked_person(const models::Person& person);

// Every person's reference: kept imported ones first, then "@I<n>@"; every
// reference given is added to `used`.
// `reserved` (the imported references of the persons left out) are added to
// `used` once the imported references are given and before any new number, so
// that no new person takes the place of a left-out one in the kept lines.
// The keys view the identifiers of `persons`.
std::unordered_map<std::string_view, std::string> person_references(
    const std::vector<const models::Person*>& persons, const ImportedReferences& imported,
    ReferenceSet& used, const std::vector<std::string>& reserved = {});

// The families of the exported persons, each with a reference added to `used`.
std::vector<Family> form_families(const std::vector<const models::Person*>& persons,
                                  const domain::graph::FamilyGraph& graph, ReferenceSet& used);

std::vector<PersonMedia> media_of(const models::Person& person,
                                  const std::vector<models::Document>& documents,
                                  std::string_view folder, const ExportOptions& options);

void write_person(GedcomWriter& writer, const models::Person& person, std::string_view reference,
                  const std::vector<models::PersonEvent>& events,
                  const std::vector<std::string>& spouse_of,
                  const std::vector<std::pair<std::string, models::ParentLinkKind>>& child_of,
                  const std::vector<PersonMedia>& media);
void write_person_event(GedcomWriter& writer, const models::PersonEvent& event,
                        std::optional<int> age);

void write_family(GedcomWriter& writer, const Family& family,
                  const std::unordered_map<std::string_view, std::string>& references,
                  const std::unordered_map<std::string_view, models::Gender>& genders,
                  const std::unordered_set<std::string_view>& masked,
                  const std::unordered_map<std::string_view, int>& ages);

void write_kept_records(GedcomWriter& writer,
                        const std::vector<storage::repository::KeptRecord>& records,
                        bool everything);

// The export entry point: the whole profile as GEDCOM 5.5.1 text with the
// media files that it points to. Only reads the repository; the reader's
// DomainError for kept text that is no GEDCOM, nothing returned then.
GedcomExport export_gedcom(storage::repository::FamilyRepository& repository,
                           std::string_view tree_name, const ExportOptions& options = {},
                           std::optional<ExportMoment> now = std::nullopt);

}  // namespace corvanthel::exporters::gedcom_export
