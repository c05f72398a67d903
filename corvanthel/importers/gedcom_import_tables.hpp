// The vocabulary of a GEDCOM import: which tags of a person become optional
// events (with their kind and French title), which English event types are
// translated, which keywords of a free event type give its kind, which event
// types of a family start or end a union, which pedigree words and sex letters
// are understood, which sub-lines count as read or are kept without a count,
// and the limits of an import.
//
// The GEDCOM export binds the same rows in the other direction (what it writes
// is read back into the same kinds, titles and union types), so every table is
// a constant array here, usable from any translation unit without an order of
// initialisation. Rows keep their order: where two rows could answer, the
// first one wins. Nothing here is ever written; any thread may read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvanthel/domain/models.hpp"

namespace corvanthel::importers::gedcom_import {

namespace models = corvanthel::domain::models;

// Largest GEDCOM content taken, bare or as the entry of a ZIP archive; one
// byte more is refused with GEDCOM_TOO_LARGE_MESSAGE.
inline constexpr std::uint64_t MAXIMUM_GEDCOM_BYTES = 52428800;  // 50 MiB
inline constexpr std::string_view GEDCOM_TOO_LARGE_MESSAGE =
    "Fichier GEDCOM trop volumineux (maximum 50 Mo).";

// File suffixes (lower case, with the dot) of a media file that may become a
// person's photo.
inline constexpr std::array<std::string_view, 5> PHOTO_SUFFIXES = {".jpg", ".jpeg", ".png",
                                                                   ".webp", ".gif"};

// Characters (code points) kept of a document title made from a media file.
inline constexpr std::size_t MAXIMUM_TITLE_LENGTH = 300;

// Leading hexadecimal digits of the content hash in a reference source
// ("<source name>@<12 digits>").
inline constexpr std::size_t REFERENCE_HASH_LENGTH = 12;

// Tag of a person's sub-line that becomes an optional event: its kind and,
// when it has one, its French title (an untitled row takes the line's TYPE).
struct EventTag {
  std::string_view tag;
  models::EventKind kind;
  std::optional<std::string_view> title;
};
inline constexpr std::array<EventTag, 23> EVENT_TAGS = {{
    {"BAPM", models::EventKind::BAPTISM, std::nullopt},
    {"CHR", models::EventKind::BAPTISM, std::nullopt},
    {"CHRA", models::EventKind::BAPTISM, "Baptême adulte"},
    {"BURI", models::EventKind::BURIAL, std::nullopt},
    {"CREM", models::EventKind::BURIAL, "Crémation"},
    {"RESI", models::EventKind::RESIDENCE, std::nullopt},
    {"EDUC", models::EventKind::EDUCATION, std::nullopt},
    {"GRAD", models::EventKind::EDUCATION, "Diplôme"},
    {"CONF", models::EventKind::RELIGIOUS, "Confirmation"},
    {"FCOM", models::EventKind::RELIGIOUS, "Première communion"},
    {"ORDN", models::EventKind::RELIGIOUS, "Ordination"},
    {"BARM", models::EventKind::RELIGIOUS, "Bar mitzvah"},
    {"BASM", models::EventKind::RELIGIOUS, "Bat mitzvah"},
    {"BLES", models::EventKind::RELIGIOUS, "Bénédiction"},
    {"EMIG", models::EventKind::MIGRATION, "Émigration"},
    {"IMMI", models::EventKind::MIGRATION, "Immigration"},
    {"NATU", models::EventKind::MIGRATION, "Naturalisation"},
    {"CENS", models::EventKind::CENSUS, std::nullopt},
    {"RETI", models::EventKind::OTHER, "Retraite"},
    {"WILL", models::EventKind::OTHER, "Testament"},
    {"PROB", models::EventKind::OTHER, "Succession"},
    {"ADOP", models::EventKind::OTHER, "Adoption"},
    {"EVEN", models::EventKind::OTHER, std::nullopt},
}};

namespace detail {
// A tag of at most four bytes as one number (0 for a longer tag), so that the
// rows are told apart by one comparison each.
constexpr std::uint32_t packed_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 4) return 0;
  std::uint32_t packed = 0;
  for (char c : tag) packed = (packed << 8) | static_cast<unsigned char>(c);
  return packed;
}
struct PackedEventTags {
  std::uint32_t codes[EVENT_TAGS.size()];
  constexpr PackedEventTags() : codes() {
    for (std::size_t i = 0; i < EVENT_TAGS.size(); ++i) codes[i] = packed_tag(EVENT_TAGS[i].tag);
  }
};
inline constexpr PackedEventTags PACKED_EVENT_TAGS;
}  // namespace detail

// The row of a tag (tags compare exactly; the reader upper-cases them), or
// none when the line is no optional event.
constexpr const EventTag* find_event_tag(std::string_view tag) {
  const std::uint32_t code = detail::packed_tag(tag);
  if (code == 0) return nullptr;
  for (std::size_t i = 0; i < EVENT_TAGS.size(); ++i)
    if (detail::PACKED_EVENT_TAGS.codes[i] == code) return &EVENT_TAGS[i];
  return nullptr;
}
static_assert(find_event_tag("CHR") == &EVENT_TAGS[1] && find_event_tag("CHRX") == nullptr &&
              find_event_tag("EVEN") == &EVENT_TAGS[22] && find_event_tag("") == nullptr);

// English event types (lower case, single blanks) that GeneWeb writes, with
// their French titles. Looked up with the TYPE text collapsed and case-folded.
struct EventTitle {
  std::string_view type;
  std::string_view title;
};
inline constexpr std::array<EventTitle, 21> GENEWEB_EVENT_TITLES = {{
    {"military mobilization", "Mobilisation militaire"},
    {"military demobilization", "Démobilisation"},
    {"military service", "Service militaire"},
    {"military distinction", "Distinction militaire"},
    {"military promotion", "Promotion militaire"},
    {"military death", "Mort au combat"},
    {"hospitalization", "Hospitalisation"},
    {"residence", "Résidence"},
    {"education", "Études"},
    {"graduation", "Diplôme"},
    {"retired", "Retraite"},
    {"funeral", "Obsèques"},
    {"decoration", "Décoration"},
    {"naturalisation", "Naturalisation"},
    {"naturalization", "Naturalisation"},
    {"first communion", "Première communion"},
    {"confirmation", "Confirmation"},
    {"census", "Recensement"},
    {"emigration", "Émigration"},
    {"immigration", "Immigration"},
    {"will", "Testament"},
}};

// Keywords (lower case stems, matched anywhere inside the collapsed,
// case-folded TYPE of an EVEN line) that give an event its kind; rows are
// tried in order and no match gives OTHER.
struct EventKindKeywords {
  models::EventKind kind;
  std::array<std::string_view, 9> keywords;  // unused slots are empty
};
inline constexpr std::array<EventKindKeywords, 8> EVENT_KIND_KEYWORDS = {{
    {models::EventKind::DISTINCTION,
     {"distinction", "decoration", "décoration", "médaille", "medal", "légion"}},
    {models::EventKind::MILITARY,
     {"milit", "mobilis", "mobiliz", "armée", "army", "guerre", "war", "régiment", "combat"}},
    {models::EventKind::MEDICAL,
     {"hospital", "hôpital", "hospitalis", "maladie", "medical", "médical"}},
    {models::EventKind::RESIDENCE, {"residence", "résidence", "domicile"}},
    {models::EventKind::EDUCATION, {"educat", "étude", "école", "diplôme", "graduat"}},
    {models::EventKind::RELIGIOUS, {"communion", "confirmation", "baptême", "baptism", "religi"}},
    {models::EventKind::MIGRATION, {"emigra", "émigra", "immigra", "natural"}},
    {models::EventKind::CENSUS, {"census", "recensement"}},
}};

// The TYPE of a family's EVEN line that starts a union (with its kind) or
// ends it (with its reason), exactly as the export writes it.
enum class UnionSide { START, END };
struct FamilyEventType {
  std::string_view type;
  UnionSide side;
  std::optional<models::UnionKind> kind;          // the start side only
  std::optional<models::UnionEndReason> reason;   // the end side only
};
inline constexpr std::array<FamilyEventType, 5> FAMILY_EVENT_TYPES = {{
    {"Union civile", UnionSide::START, models::UnionKind::CIVIL_PARTNERSHIP, std::nullopt},
    {"Union libre", UnionSide::START, models::UnionKind::COHABITATION, std::nullopt},
    {"Union", UnionSide::START, models::UnionKind::UNKNOWN, std::nullopt},
    {"Séparation", UnionSide::END, std::nullopt, models::UnionEndReason::SEPARATION},
    {"Fin par décès", UnionSide::END, std::nullopt, models::UnionEndReason::DEATH},
}};

// FAMILY_EVENT_TYPES keyed by the case-folded type, same rows in the same
// order (a test checks that each key is the folding of its row's type).
inline constexpr std::array<FamilyEventType, 5> FAMILY_EVENT_LOOKUP = {{
    {"union civile", UnionSide::START, models::UnionKind::CIVIL_PARTNERSHIP, std::nullopt},
    {"union libre", UnionSide::START, models::UnionKind::COHABITATION, std::nullopt},
    {"union", UnionSide::START, models::UnionKind::UNKNOWN, std::nullopt},
    {"séparation", UnionSide::END, std::nullopt, models::UnionEndReason::SEPARATION},
    {"fin par décès", UnionSide::END, std::nullopt, models::UnionEndReason::DEATH},
}};

// Pedigree words (a FAMC's PEDI, trimmed and lower-cased) that give a link
// other than biological.
struct PedigreeKind {
  std::string_view word;
  models::ParentLinkKind kind;
};
inline constexpr std::array<PedigreeKind, 2> PEDIGREE_KINDS = {{
    {"adopted", models::ParentLinkKind::ADOPTIVE},
    {"foster", models::ParentLinkKind::FOSTER},
}};

// Sex letters (the SEX value, trimmed and upper-cased); any other is UNKNOWN.
struct SexGender {
  std::string_view letter;
  models::Gender gender;
};
inline constexpr std::array<SexGender, 2> SEX_TO_GENDER = {{
    {"M", models::Gender::MALE},
    {"F", models::Gender::FEMALE},
}};

// Warnings an import report keeps before its one closing notice.
inline constexpr std::size_t MAXIMUM_WARNINGS = 200;
inline constexpr std::string_view MORE_WARNINGS_NOTICE = "Autres avertissements non affichés.";

// The submitter record that the export writes; an import does not keep it.
inline constexpr std::string_view CORVANTHEL_SUBMITTER = "@SUBM_CORVANTHEL@";

// Sub-lines of a person that count as read besides the event tags and the
// lines read by name ("OBJE" is added when an import reads media).
inline constexpr std::array<std::string_view, 4> READ_INDIVIDUAL_TAGS = {"FAMC", "FAMS", "OCCU",
                                                                         "CHAN"};

// Unread lines that are kept (or lost with a family without union) without
// being counted in the report.
inline constexpr std::array<std::string_view, 3> KEPT_SILENTLY_TAGS = {"RIN", "REFN", "_UID"};

// The sub-lines of a fact whose first occurrence is read into its date and
// place.
inline constexpr std::array<std::string_view, 2> READ_FACT_TAGS = {"DATE", "PLAC"};

template <std::size_t N>
constexpr bool contains_tag(const std::array<std::string_view, N>& tags, std::string_view tag) {
  for (std::string_view entry : tags)
    if (entry == tag) return true;
  return false;
}

}  // namespace corvanthel::importers::gedcom_import
