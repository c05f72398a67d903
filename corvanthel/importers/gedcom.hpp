// GEDCOM 5.5 / 5.5.1 reading: the line layer (bytes to text, text to a tree of
// GedcomNode, nodes back to lines) and the parsers of single values (dates,
// periods, ages, names, places, plain sources).
//
// The line layer interprets nothing beyond the structure of the lines: any tag
// passes, no record is required and values stay as written; what a tag means
// is up to the code that walks the tree. Reading is one pass that keeps only
// the path of open nodes; destruction, copying, comparison and writing of a
// tree are iterative, so a file nested a million levels deep costs memory, not
// stack.
//
// Ownership: a node owns its children; a tree is owned by whoever holds the
// vector of records. Every function here is pure and may be called from any
// thread without a lock; a node itself is an ordinary value and is not
// synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/domain/models.hpp"

namespace corvanthel::importers::gedcom {

namespace models = corvanthel::domain::models;

// The form of one line: optional white space, the level (decimal digits),
// white space, optionally a cross-reference between at signs followed by white
// space, the tag (ASCII letters, digits, "_"), then optionally one white-space
// character and the value up to the end of the line. In the pattern below the
// four groups are, in order, the level, the cross-reference, the tag and the
// value; `\s` is any Unicode white space and `\d` any Unicode decimal digit.
// The reader matches it with a scanner of its own, never with a pattern engine.
inline constexpr std::string_view LINE_PATTERN =
    "^\\s*(\\d+)\\s+(?:(@[^@]+@)\\s+)?([A-Za-z0-9_]+)(?:\\s(.*))?$";

// Number of characters (code points) of a value that the writer puts on one
// line before it continues with a CONC line.
inline constexpr std::size_t MAXIMUM_SERIALIZED_VALUE = 200;

class GedcomNode;

// The sub-lines of a node: a contiguous sequence with the usual vector
// operations, in 16 bytes rather than a std::vector's 24 (a large file holds
// millions of nodes). Converts to std::span<const GedcomNode>.
class GedcomNodeList {
 public:
  using value_type = GedcomNode;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = GedcomNode&;
  using const_reference = const GedcomNode&;
  using iterator = GedcomNode*;
  using const_iterator = const GedcomNode*;

  GedcomNodeList() noexcept = default;
  GedcomNodeList(std::initializer_list<GedcomNode> nodes);
  GedcomNodeList(std::vector<GedcomNode>&& nodes);  // NOLINT: a vector of nodes is a list
  GedcomNodeList(const GedcomNodeList& other);
  GedcomNodeList(GedcomNodeList&& other) noexcept;
  GedcomNodeList& operator=(const GedcomNodeList& other);
  GedcomNodeList& operator=(GedcomNodeList&& other) noexcept;
  ~GedcomNodeList();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  GedcomNode* data() noexcept { return data_; }
  const GedcomNode* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  const_iterator begin() const noexcept { return data_; }
  iterator end() noexcept;
  const_iterator end() const noexcept;
  GedcomNode& operator[](std::size_t index) noexcept;
  const GedcomNode& operator[](std::size_t index) const noexcept;
  GedcomNode& front() noexcept;
  const GedcomNode& front() const noexcept;
  GedcomNode& back() noexcept;
  const GedcomNode& back() const noexcept;

  void reserve(std::size_t capacity);
  void push_back(const GedcomNode& node);
  void push_back(GedcomNode&& node);
  template <typename... Arguments>
  GedcomNode& emplace_back(Arguments&&... arguments);
  void pop_back() noexcept;
  iterator insert(const_iterator position, GedcomNode node);
  iterator erase(const_iterator position);
  iterator erase(const_iterator first, const_iterator last);
  void clear() noexcept;

  friend bool operator==(const GedcomNodeList& left, const GedcomNodeList& right);

 private:
  friend class GedcomNode;
  friend std::vector<GedcomNode> parse_gedcom(std::string_view text);
  void grow_for(std::size_t size);
  // Takes the nodes over with an allocation of exactly their number.
  void adopt_exactly(std::vector<GedcomNode>& nodes);

  GedcomNode* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

// One GEDCOM line with its sub-lines. The three texts are kept packed in one
// small buffer (a 50 MiB file holds about three million lines, most of them a
// short tag and a shorter value), so they are reached through accessors.
// The views handed out stay valid until the node is changed or destroyed.
class GedcomNode {
 public:
  GedcomNode() noexcept;
  explicit GedcomNode(std::string_view tag, std::string_view value = {},
                      std::optional<std::string_view> xref = std::nullopt,
                      GedcomNodeList children = {});
  GedcomNode(const GedcomNode& other);
  GedcomNode(GedcomNode&& other) noexcept;
  GedcomNode& operator=(const GedcomNode& other);
  GedcomNode& operator=(GedcomNode&& other) noexcept;
  ~GedcomNode();

  // The tag; upper case ASCII letters, digits and "_" in a tree read by
  // parse_gedcom.
  std::string_view tag() const noexcept;
  void set_tag(std::string_view tag);

  // The value with its CONT (a line feed, then the text) and CONC (the text
  // alone) lines merged in; the empty text when the line has none.
  std::string_view value() const noexcept;
  void set_value(std::string_view value);
  void append_value(std::string_view more);

  // The cross-reference identifier with its at signs ("@I1@"), or none.
  std::optional<std::string_view> xref() const noexcept;
  void set_xref(std::optional<std::string_view> xref);

  // The sub-lines in file order, continuation lines excepted.
  GedcomNodeList& children() noexcept { return children_; }
  const GedcomNodeList& children() const noexcept { return children_; }

  // Lookups among the direct children only; tags compare exactly.
  const GedcomNode* first(std::string_view tag) const noexcept;
  GedcomNode* first(std::string_view tag) noexcept;
  std::vector<const GedcomNode*> all(std::string_view tag) const;
  std::vector<GedcomNode*> all(std::string_view tag);
  std::optional<std::string_view> value_of(std::string_view tag) const noexcept;

  // Deep comparison of tag, value, xref and children.
  friend bool operator==(const GedcomNode& left, const GedcomNode& right);

 private:
  struct ShallowCopy {};
  GedcomNode(ShallowCopy, const GedcomNode& other);
  void copy_children_from(const GedcomNode& other);
  void release_children() noexcept;

  // Packed tag, xref and value (in that order) with their lengths, in 16
  // bytes; see the .cpp for the two layouts.
  class PackedText {
   public:
    PackedText() noexcept;
    PackedText(const PackedText& other);
    PackedText(PackedText&& other) noexcept;
    PackedText& operator=(const PackedText& other);
    PackedText& operator=(PackedText&& other) noexcept;
    ~PackedText();

    void assign(std::string_view tag, std::optional<std::string_view> xref,
                std::string_view value);
    void append_value(std::string_view more);
    std::string_view tag() const noexcept;
    std::optional<std::string_view> xref() const noexcept;
    std::string_view value() const noexcept;

   private:
    bool on_heap() const noexcept;
    void release() noexcept;
    unsigned char known_tag() const noexcept;        // 0x80 | index, or 0
    std::string_view stored_tag() const noexcept;    // empty for a known tag
    void store(unsigned char known, std::string_view stored_tag,
               std::optional<std::string_view> xref, std::string_view value,
               std::string_view more, std::size_t capacity);
    alignas(8) unsigned char bytes_[16];
  };

  friend class GedcomNodeList;
  friend std::vector<GedcomNode> parse_gedcom(std::string_view text);

  PackedText text_;
  GedcomNodeList children_;
};

inline GedcomNode* GedcomNodeList::end() noexcept { return data_ + size_; }
inline const GedcomNode* GedcomNodeList::end() const noexcept { return data_ + size_; }
inline GedcomNode& GedcomNodeList::operator[](std::size_t index) noexcept { return data_[index]; }
inline const GedcomNode& GedcomNodeList::operator[](std::size_t index) const noexcept {
  return data_[index];
}
inline GedcomNode& GedcomNodeList::front() noexcept { return data_[0]; }
inline const GedcomNode& GedcomNodeList::front() const noexcept { return data_[0]; }
inline GedcomNode& GedcomNodeList::back() noexcept { return data_[size_ - 1]; }
inline const GedcomNode& GedcomNodeList::back() const noexcept { return data_[size_ - 1]; }

template <typename... Arguments>
GedcomNode& GedcomNodeList::emplace_back(Arguments&&... arguments) {
  GedcomNode node(std::forward<Arguments>(arguments)...);
  push_back(std::move(node));
  return back();
}

// The text of a file and the warnings of its decoding (at most one).
struct DecodedGedcom {
  std::string text;
  std::vector<std::string> warnings;
  bool latin_1 = false;  // the content was not UTF-8
};

// Strict UTF-8 (one leading byte order mark dropped), else an 8-bit reading
// with the warning "Fichier non UTF-8 : lu en Latin-1, des accents peuvent
// être altérés.": a leading byte order mark is dropped as well, bytes
// 0x80-0x9F are the characters they stand for in the Windows Western European
// code page (0x85 an ellipsis, 0x80 the euro sign; the five bytes it leaves
// undefined stay control characters), every other byte is its ISO 8859-1
// character. Never fails. The rvalue form reuses the buffer of valid UTF-8.
DecodedGedcom decode_gedcom(std::string_view content);
DecodedGedcom decode_gedcom(std::string&& content);

// The plain ISO 8859-1 reading of every byte (a byte order mark included),
// over which the content hash of a file that is not UTF-8 is computed, so
// that such a file imported before keeps its hash.
std::string decode_latin_1(std::string_view content);

// The level-0 records in file order. Raises DomainError "Ligne GEDCOM N
// illisible." or "Ligne GEDCOM N : niveau L inattendu." at the first faulty
// line; nothing else is refused.
std::vector<GedcomNode> parse_gedcom(std::string_view text);

// The lines (without line ends) of the nodes written one after the other at
// `level`, each followed by its CONT/CONC lines and then its subtree. A cut of
// a long text line never falls next to white space when it can be avoided, and
// every line separator that the reader splits on is written as a CONT line, so
// the lines read back as the same nodes (separators become line feeds, and a
// text line loses the white space at its very end when it is written on a
// continuation line).
std::vector<std::string> serialize_nodes(std::span<const GedcomNode> nodes, int level = 0);
std::vector<std::string> serialize_nodes(std::span<const GedcomNode* const> nodes,
                                         int level = 0);

// The same lines appended to `buffer`, each followed by `line_end`.
void append_serialized_nodes(std::string& buffer, std::span<const GedcomNode> nodes, int level,
                             std::string_view line_end);

// The lines of one value under an already written head ("1 NOTE",
// "0 @I1@ INDI") appended to `buffer`, each followed by `line_end`, cut and
// continued as serialize_nodes does at `level`. With blank_after_bare_head, a
// non-empty value whose first chunk is empty still puts one blank after the
// head.
void append_value_lines(std::string& buffer, std::string_view head, int level,
                        std::string_view value, std::string_view line_end,
                        bool blank_after_bare_head = false);

// ---------------------------------------------------------------------------
// Value parsers. Lenient: nothing raises on any text; what cannot be read
// gives none and, for dates, one short French warning quoting the value.

struct MonthCode {
  std::string_view code;
  int number;
};
inline constexpr MonthCode MONTHS[] = {{"JAN", 1}, {"FEB", 2},  {"MAR", 3},  {"APR", 4},
                                       {"MAY", 5}, {"JUN", 6},  {"JUL", 7},  {"AUG", 8},
                                       {"SEP", 9}, {"OCT", 10}, {"NOV", 11}, {"DEC", 12}};

struct DatePrefix {
  std::string_view prefix;
  models::DateQualifier qualifier;
};
inline constexpr DatePrefix APPROXIMATE_PREFIXES[] = {
    {"ABT", models::DateQualifier::ABOUT},
    {"EST", models::DateQualifier::ESTIMATED},
    {"CAL", models::DateQualifier::CALCULATED}};
inline constexpr DatePrefix RANGE_PREFIXES[] = {{"BEF", models::DateQualifier::BEFORE},
                                                {"AFT", models::DateQualifier::AFTER}};
inline constexpr std::string_view SUPPORTED_CALENDARS[] = {"@#DGREGORIAN@", "@#DJULIAN@"};

// The forms that the scanners of the value parsers recognise. A plain date:
// an optional day of one or two digits, an optional three-letter month code,
// a year of one to four digits and an optional "/" with the one or two digits
// of a double dating (groups: day, month, year). The alternative phrase of an
// interpreted date: "(first OU second)" at the end, each part as short as
// possible. An age: an optional "<" or ">", one to three digits (the years),
// then a "Y" ending a word or the end of the text; only the start of the text
// has to match.
inline constexpr std::string_view SIMPLE_DATE_PATTERN =
    "^(?:(\\d{1,2})\\s+)?(?:([A-Z]{3})\\s+)?(\\d{1,4})(?:/\\d{1,2})?$";
inline constexpr std::string_view OR_PHRASE_PATTERN = "\\((.+?) OU (.+?)\\)\\s*$";
inline constexpr std::string_view AGE_PATTERN = "^[<>]?\\s*(\\d{1,3})\\s*(?:Y\\b|$)";

struct DateReading {
  std::optional<models::PartialDate> date;
  std::optional<std::string> warning;
};

struct PeriodReading {
  std::optional<models::PartialDate> start;
  std::optional<models::PartialDate> end;
  std::optional<std::string> warning;
};

struct NameParts {
  std::string first_names;  // never empty: UNKNOWN_NAME when nobody knows
  std::string last_name;    // never empty: UNKNOWN_NAME when nobody knows
};

// A DATE value: plain, approximate (ABT EST CAL), bounded (BEF AFT), a range
// (BET ... AND ...), a period reduced to its first date (FROM, TO), an
// interpreted date (INT) whose phrase may hold two dates joined by OU, and the
// Gregorian or Julian calendar escape. At most one warning.
DateReading parse_date(std::string_view value);

// The DATE of an event that may be a period: FROM start [TO end]. The end is
// none unless the value is such a period.
PeriodReading parse_period(std::string_view value);

// Whole years of an AGE value ("34y 6m" gives 34; "<" and ">" are dropped),
// or none.
std::optional<int> parse_age(std::string_view value);

// First names (with any suffix written after the last name) and last name of
// a NAME value "Pierre Louis /Martin/".
NameParts parse_name(std::string_view value);

// A PLAC value trimmed, or none when blank; otherwise as written.
std::optional<std::string> clean_place(std::optional<std::string_view> value);

// The first SOUR sub-line that is a plain source: a non-blank value that is
// no pointer ("@S1@") and no sub-lines of its own. Points into `node`.
const GedcomNode* simple_source(const GedcomNode& node);

namespace detail {
// One plain date ("12 MAR 1850", "MAR 1850", "1850", "12 FEB 1750/51") with
// the qualifier given; a day that the month cannot hold is dropped.
std::optional<models::PartialDate> simple_date(std::string_view text,
                                               models::DateQualifier qualifier);
}  // namespace detail

}  // namespace corvanthel::importers::gedcom
