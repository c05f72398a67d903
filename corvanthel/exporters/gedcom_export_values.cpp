// Tables, date formatting, the living-person test, safe file names and the
// line writer of the GEDCOM export.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "corvanthel/exporters/gedcom_export.hpp"
#include "corvanthel/importers/gedcom.hpp"
#include "corvanthel/importers/gedcom_import_tables.hpp"
#include "corvanthel/support/code_points.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::exporters::gedcom_export {

namespace gedcom = corvanthel::importers::gedcom;
namespace tables = corvanthel::importers::gedcom_import;
using models::DateQualifier;
using models::EventKind;
using models::Gender;
using models::ParentLinkKind;

// Turns model values into the words of a GEDCOM file and collects the output lines. Fixed switches
// and tables derived from the import's rows map kinds, titles and union reasons to tags and type
// words, with nullopt where no row fits. Other functions build date text, estimate whether a
// person is still living and clean file names. The derived tables are built once, at the first
// lookup, and are only read afterwards. The writer appends to a single buffer with CR LF line
// ends; an event writes its head line first, then its facts and kept text one level deeper.
std::string_view to_string(LivingPolicy policy) {
  switch (policy) {
    case LivingPolicy::INCLUDE: return "include";
    case LivingPolicy::MASK: return "mask";
    case LivingPolicy::EXCLUDE: return "exclude";
  }
  return "include";
}

// Inverse of to_string. The match is exact and case-sensitive, so "Mask" or an empty text gives
// nullopt instead of a default policy.
std::optional<LivingPolicy> parse_living_policy(std::string_view value) {
  if (value == "include") return LivingPolicy::INCLUDE;
  if (value == "mask") return LivingPolicy::MASK;
  if (value == "exclude") return LivingPolicy::EXCLUDE;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Fixed tables

std::optional<std::string_view> qualifier_prefix(DateQualifier qualifier) {
  // Each prefix carries its trailing space because format_date joins it directly to the date: "ABT
  // " and "1850" give "ABT 1850". BETWEEN and OR need a second date, so they have no prefix here
  // and format_date treats them before asking.
  switch (qualifier) {
    case DateQualifier::ABOUT: return "ABT ";
    case DateQualifier::BEFORE: return "BEF ";
    case DateQualifier::AFTER: return "AFT ";
    case DateQualifier::ESTIMATED: return "EST ";
    case DateQualifier::CALCULATED: return "CAL ";
    default: return std::nullopt;
  }
}

// Any gender other than MALE and FEMALE is written "U", so a SEX value can be produced for every
// person.
std::string_view gender_to_sex(Gender gender) {
  switch (gender) {
    case Gender::MALE: return "M";
    case Gender::FEMALE: return "F";
    default: return "U";
  }
}

std::optional<std::string_view> pedigree_name(ParentLinkKind kind) {
  switch (kind) {
    case ParentLinkKind::ADOPTIVE: return "adopted";
    // Foster and guardian links share one word, so the difference between them cannot be read back
    // from it. Kinds without a word, the biological one among them, give nullopt.
    case ParentLinkKind::FOSTER:
    case ParentLinkKind::GUARDIAN: return "foster";
    default: return std::nullopt;
  }
}

// Coarser than pedigree_name and total: foster, guardian and any further kind fall together under
// "care", so a new enumerator lands there unless it gets its own case.
std::string_view link_group(ParentLinkKind kind) {
  switch (kind) {
    case ParentLinkKind::BIOLOGICAL: return "biological";
    case ParentLinkKind::ADOPTIVE: return "adoptive";
    default: return "care";
  }
}

std::string_view default_event_title(EventKind kind) {
  switch (kind) {
    case EventKind::MILITARY: return "Service militaire";
    case EventKind::MEDICAL: return "Hospitalisation";
    case EventKind::DISTINCTION: return "Distinction";
    default: return "Événement";
  }
}

// Only FEMALE takes the feminine form; an unknown gender gets the same text as a male one.
std::string_view masked_first_name(Gender gender) {
  return gender == Gender::FEMALE ? std::string_view("Vivante") : MASKED_FIRST_NAME;
}

// ---------------------------------------------------------------------------
// Tables derived from the import's, each by one walk in row order.

namespace {

// Reverse lookups, from model values back to GEDCOM words. The string_view members own nothing and
// point into the import's tables, which must outlive them; geneweb owns its type strings because
// their letter case is changed here.
struct DerivedTables {
  struct Titled {
    EventKind kind;
    std::string_view title;
    std::string_view tag;
  };
  std::vector<Titled> titled;
  std::vector<std::pair<EventKind, std::string_view>> by_kind;
  std::vector<std::pair<std::string_view, std::string>> geneweb;
  std::vector<std::pair<models::UnionKind, std::string_view>> starts;
  std::vector<std::pair<models::UnionEndReason, std::string_view>> ends;

  // Row order in the import's tables decides which word is exported when several rows share a key.
  // For union types the last row wins, for event tags and GeneWeb titles the first one does, so
  // reordering import rows can change the export.
  DerivedTables() {
    for (const auto& row : tables::FAMILY_EVENT_TYPES) {
      if (row.side == tables::UnionSide::START && row.kind) {
        auto found = std::find_if(starts.begin(), starts.end(),
                                  [&](const auto& entry) { return entry.first == *row.kind; });
        if (found == starts.end()) starts.emplace_back(*row.kind, row.type);
        else found->second = row.type;  // a later row replaces an earlier one
      } else if (row.side == tables::UnionSide::END && row.reason) {
        auto found = std::find_if(ends.begin(), ends.end(),
                                  [&](const auto& entry) { return entry.first == *row.reason; });
        if (found == ends.end()) ends.emplace_back(*row.reason, row.type);
        else found->second = row.type;
      }
    }
    for (const auto& row : tables::EVENT_TAGS) {
      // EVEN is the generic event tag and names no particular kind. Leaving it out makes the
      // lookups answer nullopt, which tells the caller that no specific tag exists.
      if (row.tag == "EVEN") continue;
      // A row without a title stands for its kind as a whole; a row with one stands only for that
      // pair of kind and title. They go to separate lists, so a kind that has only titled rows is
      // not found by kind_event_tag.
      if (!row.title) {
        if (std::none_of(by_kind.begin(), by_kind.end(),
                         [&](const auto& entry) { return entry.first == row.kind; }))
          by_kind.emplace_back(row.kind, row.tag);
      } else if (std::none_of(titled.begin(), titled.end(), [&](const Titled& entry) {
                   return entry.kind == row.kind && entry.title == *row.title;
                 })) {
        titled.push_back({row.kind, *row.title, row.tag});
      }
    }
    for (const auto& row : tables::GENEWEB_EVENT_TITLES) {
      // Skips a title already entered, so the first type listed for it is kept.
      if (std::any_of(geneweb.begin(), geneweb.end(),
                      [&](const auto& entry) { return entry.first == row.title; }))
        continue;
      std::string type(row.type);  // ASCII: first letter upper, the rest lower
      // Only the first byte of the whole text is raised, not that of each word: "SOME TYPE"
      // becomes "Some type". Bytes outside A-Z and a-z stay as they are.
      for (std::size_t i = 0; i < type.size(); ++i) {
        char& c = type[i];
        if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      geneweb.emplace_back(row.title, std::move(type));
    }
  }
};

// The local static is built at the first call, and C++ guarantees a single initialisation even
// with concurrent callers. The references and views handed out stay valid until the program ends.
const DerivedTables& derived() {
  static const DerivedTables instance;
  return instance;
}

}  // namespace

// Both kind and title must match, the title byte for byte. There is no fall back to the kind's
// general tag; that is a separate question to kind_event_tag.
std::optional<std::string_view> titled_event_tag(EventKind kind, std::string_view title) {
  for (const auto& row : derived().titled)
    if (row.kind == kind && row.title == title) return row.tag;
  return std::nullopt;
}

std::optional<std::string_view> kind_event_tag(EventKind kind) {
  for (const auto& [row_kind, tag] : derived().by_kind)
    if (row_kind == kind) return tag;
  return std::nullopt;
}

std::optional<std::string> geneweb_type(std::string_view title) {
  for (const auto& [row_title, type] : derived().geneweb)
    if (row_title == title) return type;
  return std::nullopt;
}

std::optional<std::string_view> union_start_type(models::UnionKind kind) {
  for (const auto& [row_kind, type] : derived().starts)
    if (row_kind == kind) return type;
  return std::nullopt;
}

std::optional<std::string_view> union_end_type(models::UnionEndReason reason) {
  for (const auto& [row_reason, type] : derived().ends)
    if (row_reason == reason) return type;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// References

namespace {
bool is_reference_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

// The bounds are the two at signs plus 1 to 20 characters: "@I1@" matches, "@@" is too short. The
// size is tested first because front and back need a non-empty value.
bool matches_xref(std::string_view value) {
  if (value.size() < 3 || value.size() > 22 || value.front() != '@' || value.back() != '@')
    return false;
  return std::all_of(value.begin() + 1, value.end() - 1, is_reference_character);
}

// Reports references from left to right, repeated ones each time they occur. The views passed to
// the callback point into text and live no longer than it does.
void for_each_xref_in_text(std::string_view text,
                           const std::function<void(std::string_view)>& found) {
  std::size_t at = 0;
  while (true) {
    const std::size_t start = text.find('@', at);
    if (start == std::string_view::npos) return;
    std::size_t end = start + 1;
    while (end < text.size() && end - start - 1 < 20 && is_reference_character(text[end])) ++end;
    // In "a@I1@b" start is 1 and end stops at 4 on the closing at sign, so "@I1@" is reported and
    // the search resumes at 5. An empty name, a name longer than 20 characters or a missing
    // closing sign fails this test.
    if (end > start + 1 && end < text.size() && text[end] == '@') {
      found(text.substr(start, end - start + 1));
      // The closing at sign is used up and cannot open another reference: "@I1@F2@" reports only
      // "@I1@".
      at = end + 1;
    } else {
      // Moves past the opening sign alone, since the sign that ended this try may open a real
      // reference: "@@I1@" still yields "@I1@".
      at = start + 1;
    }
  }
}

// ---------------------------------------------------------------------------
// Dates

std::string plain_date(const models::PartialDate& date) {
  std::string out;
  // A day without a month is left out, as it would mean nothing beside a bare year. Days are
  // written with two digits, so 5 gives "05".
  if (date.day() && date.month()) {
    const int day = *date.day();
    out.push_back(static_cast<char>('0' + day / 10));
    out.push_back(static_cast<char>('0' + day % 10));
    out.push_back(' ');
  }
  if (date.month()) {
    // Months count from 1 and the table from 0, so the month must lie between 1 and 12.
    out.append(MONTH_NAMES[*date.month() - 1]);
    out.push_back(' ');
  }
  out.append(std::to_string(date.year()));
  return out;
}

// Periods pass false, because a qualifier cannot stand inside FROM ... TO. BETWEEN or OR without a
// second date falls through to the plain date.
std::string format_date(const models::PartialDate& date, bool with_qualifier) {
  std::string plain = plain_date(date);
  if (!with_qualifier) return plain;
  if (date.qualifier() == DateQualifier::BETWEEN && date.second())
    return "BET " + plain + " AND " + plain_date(*date.second());
  // GEDCOM has no form for "one or the other", so the first date serves as the interpreted one and
  // the phrase keeps both: 1850 or 1852 becomes "INT 1850 (1850 ou 1852)".
  if (date.qualifier() == DateQualifier::OR && date.second())
    return "INT " + plain + " (" + plain + " ou " + plain_date(*date.second()) + ")";
  if (const auto prefix = qualifier_prefix(date.qualifier())) return std::string(*prefix) + plain;
  return plain;
}

// Two dates give "FROM 1850 TO 1860" and a lone end gives "TO 1860", both without qualifiers. A
// lone start is written as an ordinary date and keeps its qualifier; with neither date there is
// nothing to write.
std::optional<std::string> format_period(const std::optional<models::PartialDate>& start,
                                         const std::optional<models::PartialDate>& end) {
  if (!start && !end) return std::nullopt;
  if (!start) return "TO " + format_date(*end, false);
  if (!end) return format_date(*start);
  return "FROM " + format_date(*start, false) + " TO " + format_date(*end, false);
}

// ---------------------------------------------------------------------------
// Living persons

bool is_presumed_living(const models::Person& person,
                        const std::vector<models::PersonEvent>& events,
                        const std::vector<const models::Union*>& unions,
                        std::optional<int> from_year) {
  // A recorded status comes before any date, so LIVING holds whatever the other facts say.
  if (person.vital_status == models::VitalStatus::LIVING) return true;
  // Any recorded death fact counts as deceased. Without from_year no guess is made from dates, and
  // only the LIVING status above can give true.
  if (person.vital_status == models::VitalStatus::DECEASED || !person.death.is_empty() ||
      !from_year)
    return false;
  // A birth date decides alone, and the limit year itself counts as living. With from_year 1925, a
  // birth in 1925 gives true and one in 1900 gives false, even if an event is dated 1950.
  if (person.birth.date()) return person.birth.date()->year() >= *from_year;
  // Without a birth date the earliest dated event or union start stands in for it, since the
  // person was born no later than that. With from_year 1925, dates of 1940 and 1920 give 1920 and
  // so false.
  std::optional<int> earliest;
  auto consider = [&](int year) {
    if (!earliest || year < *earliest) earliest = year;
  };
  for (const auto& event : events)
    if (event.date()) consider(event.date()->year());
  for (const models::Union* union_record : unions)
    if (union_record->start().date()) consider(union_record->start().date()->year());
  // With no date at all earliest is empty and the result is false.
  return earliest && *earliest >= *from_year;
}

// ---------------------------------------------------------------------------
// File names

namespace {
// These are the characters Windows refuses in file names, together with the control characters;
// "/" also separates directories elsewhere.
bool is_unsafe_file_character(char32_t code_point) {
  switch (code_point) {
    case U'\\': case U'/': case U':': case U'*': case U'?': case U'"': case U'<': case U'>':
    case U'|':
      return true;
    default:
      return code_point < 0x20;
  }
}
}  // namespace

// Refused characters become spaces, white space is then collapsed, and dots and spaces are trimmed
// from both ends: "Arbre: A/B." gives "Arbre A B". If nothing is left, the fallback is returned as
// given, without cleaning.
std::string safe_file_name(std::string_view name, std::string_view fallback) {
  std::string replaced;
  replaced.reserve(name.size());
  bool in_run = false;
  for (std::size_t at = 0; at < name.size();) {
    char32_t code_point;
    // Steps by whole code points and copies the original bytes, so accented letters pass
    // unchanged.
    const std::size_t length = support::decode_at(name, at, code_point);
    if (is_unsafe_file_character(code_point)) {
      if (!in_run) replaced.push_back(' ');
      in_run = true;
    } else {
      replaced.append(name.substr(at, length));
      in_run = false;
    }
    at += length;
  }
  std::string joined;
  for (const std::string& word : support::split_whitespace(replaced)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  // Trimming comes last because replacement can expose new dots or spaces at the ends. Leading
  // dots would hide the file on Unix, and Windows drops trailing ones.
  std::size_t first = 0;
  std::size_t last = joined.size();
  while (first < last && (joined[first] == '.' || joined[first] == ' ')) ++first;
  while (last > first && (joined[last - 1] == '.' || joined[last - 1] == ' ')) --last;
  if (first == last) return std::string(fallback);
  return joined.substr(first, last - first);
}

// The result includes the dot and points into file_name. "a.tar.gz" gives ".gz"; ".ged" gives
// nothing, because its only dot is a leading one.
std::string_view file_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Leading dots belong to the stem.
  if (file_name.find_first_not_of('.') > dot) return {};
  return file_name.substr(dot);
}

// ---------------------------------------------------------------------------
// Line writer

namespace {
constexpr std::string_view LINE_END = "\r\n";
}

namespace {
// Whether a value goes on its head line as it is: at most MAXIMUM_VALUE_LENGTH
// bytes (so as many code points at most) and no byte that may begin a line
// separator.
bool fits_one_line(std::string_view value) {
  if (value.size() > MAXIMUM_VALUE_LENGTH) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Covers LF, VT, FF, CR and the separators 0x1C to 0x1E. 0xC2 and 0xE2 are the first UTF-8
    // bytes of U+0085 and of U+2028 and U+2029. They begin ordinary characters too, such as the
    // typographic apostrophe, so a false alarm merely sends the value to the general path.
    if ((byte >= 0x0A && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x1E) || byte == 0xC2 ||
        byte == 0xE2)
      return false;
  }
  return true;
}

void append_level(std::string& out, int level) {
  if (level >= 0 && level < 10) out.push_back(static_cast<char>('0' + level));
  else out.append(std::to_string(level));
}
}  // namespace

// Writes level, optional reference, tag and optional value, as in "0 @I1@ INDI". An empty value is
// treated like an absent one, so no trailing space is left after the tag.
void GedcomWriter::line(int level, std::string_view tag, std::optional<std::string_view> value,
                        std::optional<std::string_view> xref) {
  const std::size_t head_start = buffer_.size();
  append_level(buffer_, level);
  buffer_.push_back(' ');
  if (xref && !xref->empty()) {
    buffer_.append(*xref);
    buffer_.push_back(' ');
  }
  buffer_.append(tag);
  if (!value || value->empty()) {
    buffer_.append(LINE_END);
    return;
  }
  if (fits_one_line(*value)) {
    buffer_.push_back(' ');
    buffer_.append(*value);
    buffer_.append(LINE_END);
    return;
  }
  // The general path receives the head as an argument, so the head already written is copied and
  // then cut from the buffer. Without the resize it would stand there twice.
  const std::string head = buffer_.substr(head_start);
  buffer_.resize(head_start);
  gedcom::append_value_lines(buffer_, head, level, *value, LINE_END, true);
}

// Returns whether anything was written. An event without facts or kept text is left out, or
// written as "1 DEAT Y" when mark_if_empty asks for it, which states that it took place.
bool GedcomWriter::event(int level, std::string_view tag, const models::LifeEvent& event,
                         bool mark_if_empty, const std::string* kept_text) {
  if (event.is_empty() && (kept_text == nullptr || kept_text->empty())) {
    if (!mark_if_empty) return false;
    line(level, tag, "Y");
    return true;
  }
  line(level, tag);
  facts(level + 1, event);
  kept(level + 1, kept_text);
  return true;
}

// Empty texts are tested here because line would otherwise write a bare tag for them.
void GedcomWriter::facts(int level, const models::LifeEvent& event) {
  if (event.date()) line(level, "DATE", format_date(*event.date()));
  if (event.place() && !event.place()->empty()) line(level, "PLAC", *event.place());
  if (event.source() && !event.source()->empty()) line(level, "SOUR", *event.source());
}

// The kept text is parsed and serialised again instead of being copied, so its nodes are written
// for the level where they now belong. Null and empty both mean nothing kept.
void GedcomWriter::kept(int level, const std::string* text) {
  if (text == nullptr || text->empty()) return;
  const std::vector<gedcom::GedcomNode> nodes = gedcom::parse_gedcom(*text);
  gedcom::append_serialized_nodes(buffer_, nodes, level, LINE_END);
}

// Moves the buffer out, so the writer should not be read afterwards; the const overload copies and
// leaves it usable. An empty export still yields one line end in both.
std::string GedcomWriter::text() && {
  if (buffer_.empty()) return std::string(LINE_END);
  return std::move(buffer_);
}

std::string GedcomWriter::text() const& {
  if (buffer_.empty()) return std::string(LINE_END);
  return buffer_;
}

// Relies on the buffer ending with LINE_END, so that find succeeds for each start. "0 HEAD" and "0
// TRLR", each with its line end, give two entries and no empty third one.
std::vector<std::string> GedcomWriter::lines() const {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < buffer_.size()) {
    const std::size_t end = buffer_.find(LINE_END, start);
    result.push_back(buffer_.substr(start, end - start));
    start = end + LINE_END.size();
  }
  return result;
}

}  // namespace corvanthel::exporters::gedcom_export
