// Internal to the storage package: the row vocabulary of the repository
// operations. The column lists and fixed tables of the rows written, the row
// forms of persons, unions, person events and documents (as read, before
// they become checked records; and the values written), the nine columns of
// a dated event, the kept GEDCOM lines as JSON text, and the row-level
// readers and writers that need nothing of the repository but a connection.
// Those run inside the caller's transaction and lock. Shared by the
// single-record operations, the whole-tree loading and the import of a tree;
// no state, no lock. Callers outside storage/ use repository.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/storage/sqlite_rows.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::storage::repository {

// The columns an insert names, in binding order. Updates write the list
// without its leading identifier columns and its last two entries
// (provenance, gedcom_extra), which only an insertion writes.
extern const std::vector<std::string> PERSON_COLUMNS;    // 29
extern const std::vector<std::string> UNION_COLUMNS;     // 25
extern const std::vector<std::string> EVENT_COLUMNS;     // 25
extern const std::vector<std::string> DOCUMENT_COLUMNS;  // 8

inline constexpr std::string_view ROOT_SETTING = "root_person";
// Per form field, the (table, column) pairs whose values are suggested.
extern const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
    SUGGESTION_SOURCES;
// Kind of reviewable piece to its table ("parent_link" is handled apart).
extern const std::vector<std::pair<std::string, std::string>> REVIEWABLE_TABLES;
// The only tables count_rows accepts.
extern const std::vector<std::string> COUNTED_TABLES;

namespace detail {


// The nine columns of a dated event under a prefix: _year, _month, _day,
// _qualifier, _place, _second_year, _second_month, _second_day, _source.
std::vector<std::string> event_columns(std::string_view prefix);

// The nine stored values of a dated event, as read (types checked, nothing
// validated). Reading happens under the lock; building the LifeEvent (which
// validates) happens after it.
struct StoredEvent {
  std::optional<std::int64_t> year{};
  std::optional<std::int64_t> month{};
  std::optional<std::int64_t> day{};
  std::optional<std::string> qualifier{};
  std::optional<std::string> place{};
  std::optional<std::int64_t> second_year{};
  std::optional<std::int64_t> second_month{};
  std::optional<std::int64_t> second_day{};
  std::optional<std::string> source{};
};

// Positions of the nine columns of one prefix in a statement's result,
// resolved once per statement rather than once per row.
class EventColumnPositions {
 public:
  EventColumnPositions(const sqlite::Statement& statement, std::string_view prefix);
  StoredEvent read(const sqlite::Statement& statement) const;
  // The same into a fresh (default) StoredEvent, without moving one.
  void read_into(const sqlite::Statement& statement, StoredEvent& stored) const;
  // The same from a copied row of the statement.
  void read_into(const sqlite::CopiedRows::Row& row, StoredEvent& stored) const;

 private:
  int positions_[9];
};

// The nine values of an event, appended in column order.
void append_event_values(std::vector<sqlite::Value>& values, const LifeEvent& event);
std::vector<sqlite::Value> event_values(const LifeEvent& event);
// The event of nine stored columns: no date when the year is NULL (whatever
// the other date columns hold); a NULL or empty qualifier is exact. Stored
// parts that break the rules of PartialDate fail with its DomainError.
LifeEvent event_from_stored(const StoredEvent& stored);
LifeEvent event_from_row(const sqlite::Statement& row, std::string_view prefix);

// The kept GEDCOM lines as the JSON text of an object (members in map order,
// empty texts left out, ", " and ": " separators, non-ASCII written as
// itself), or none when no member is left.
std::optional<std::string> extra_json(const GedcomExtra& extra);
// No value or "" give an empty map; a text that is not a JSON object of texts is
// refused with support::ValueError.
GedcomExtra extra_from_json(const std::optional<std::string>& value);

// A persons row as read, before it becomes a Person.
struct StoredPerson {
  std::string identifier;
  std::string first_name;
  std::string last_name;
  std::string gender;
  std::string vital_status;
  StoredEvent birth;
  StoredEvent death;
  std::optional<std::string> photo_file_name;
  std::optional<std::int64_t> birth_age;
  std::optional<std::string> birth_age_reference;
  std::string provenance;
  std::optional<std::string> source;
  std::optional<std::string> gedcom_extra;
};

// Reads persons rows by column name from a statement of "SELECT * FROM
// persons ..." (or any statement holding those columns).
class PersonRowReader {
 public:
  explicit PersonRowReader(const sqlite::Statement& statement);
  StoredPerson read(const sqlite::Statement& statement) const;
  // The same into a fresh (default) StoredPerson: whole-tree loading reads
  // straight into its chunk.
  void read_into(const sqlite::Statement& statement, StoredPerson& row) const;
  // The same from a copied row of the statement (parallel loading).
  void read_into(const sqlite::CopiedRows::Row& source, StoredPerson& row) const;

 private:
  template <class Source>
  void read_from(const Source& source, StoredPerson& row) const;
  int identifier_, first_name_, last_name_, gender_, vital_status_, photo_file_name_, birth_age_,
      birth_age_reference_, provenance_, source_, gedcom_extra_;
  EventColumnPositions birth_, death_;
};

// The Person of a stored row, with its professions and situations; runs the
// conversions in field order, then the Person's own check. Any refusal
// (unknown enumeration text, bad date, bad age, bad kept lines, a Person
// rule) fails the read; nothing is repaired.
Person person_from_row(StoredPerson row, std::vector<std::string> professions,
                       std::set<PersonSituation> situations = {});

// The 29 values of PERSON_COLUMNS for a person.
std::vector<sqlite::Value> person_values(const Person& person);
// The same values bound to the parameters 1..29 of an insert, texts read in
// place from the person (which must outlive the statement's run); the kept
// lines' JSON text is made into `kept_lines`, which must live as long.
void bind_person_values(sqlite::Statement& statement, const Person& person,
                        std::optional<std::string>& kept_lines);

// Writers that run on the connection of the caller's transaction. The
// write_ pair replaces what is stored (delete, then insert); the insert_ pair
// only inserts, for a person just inserted by a whole-tree import.
void insert_person_row(sqlite::Connection& connection, const Person& person);
void write_professions(sqlite::Connection& connection, const Person& person);
void write_situations(sqlite::Connection& connection, const Person& person);
void insert_professions(sqlite::Connection& connection, const Person& person);
void insert_situations(sqlite::Connection& connection, const Person& person);

using ProfessionsMap =
    std::unordered_map<std::string, std::vector<std::string>, support::StringHash, std::equal_to<>>;
using SituationsMap = std::unordered_map<std::string, std::set<PersonSituation>,
                                         support::StringHash, std::equal_to<>>;
// Professions of the persons asked for, in position order; every identifier
// asked for has an entry. One statement per slice of the parameter limit.
ProfessionsMap professions_by_person(sqlite::Connection& connection,
                                     const std::vector<std::string>& identifiers);
// Situations of the persons asked for (of every person when none); only
// persons with a situation have an entry.
SituationsMap situations_by_person(sqlite::Connection& connection,
                                   const std::optional<std::vector<std::string>>& identifiers);

// Whether the event an age refers to exists and belongs to the person, and
// its date. "death" is the given death; "union:..." a union of which the
// person is a partner (its start); "event:..." an event of the person.
std::pair<bool, std::optional<PartialDate>> age_reference_date(sqlite::Connection& connection,
                                                               std::string_view person_identifier,
                                                               std::string_view reference,
                                                               const LifeEvent& death);
// Replaces the birth of a person whose birth comes from an age by the birth
// calculated from its reference event (its place kept, its source dropped).
// DomainError when the event does not belong to the person. Works on the
// caller's own copy.
void apply_birth_from_age(sqlite::Connection& connection, Person& person);
// Calculates again, and writes, the births that refer to a changed union or
// event ("union:<id>" or "event:<id>").
void refresh_ages(sqlite::Connection& connection, std::string_view reference);
// Drops the age link of the persons that name these references, keeping
// their calculated birth; called before the union or event is deleted.
void forget_ages(sqlite::Connection& connection, const std::vector<std::string>& references);

// Identifier lists are bound one parameter each; longer lists than the
// connection's parameter limit are split into slices of at most this size.
std::size_t parameter_slice(const sqlite::Connection& connection);
// "?, ?, ..., ?" with count placeholders.
std::string placeholders(std::size_t count);

// The names of every person folded for search, in the order of a page.
// Persons whose names compare equal under NOCASE (so fold equally too) form
// one group: the numbers of its first and last names among the distinct
// folded names (ASCII letters lowered, as LIKE ignores their case), its
// number of persons, and the pairs of names as stored that it gathers, at
// pairs[pairs_begin .. next group's pairs_begin). Within a group the persons
// come in rowid order, read when a page needs them.
struct SearchIndex {
  struct Pair {
    std::string first_name;
    std::string last_name;
    std::int64_t persons = 0;
  };
  struct Group {
    std::uint32_t first_name;
    std::uint32_t last_name;
    std::int64_t persons;
    std::size_t pairs_begin;
  };
  std::vector<std::string> names;
  std::vector<Group> groups;
  std::vector<Pair> pairs;
};
SearchIndex build_search_index(sqlite::Connection& connection);
// The same read in ranges of last names on read connections of one state.
SearchIndex build_search_index(const std::vector<sqlite::Connection*>& readers);
// Takes in persons added (+1) or removed (-1) under a pair of names as
// stored, keeping the order of the groups; false when a removed pair is not
// in the index (it no longer describes the table: build it again).
bool apply_name_change(SearchIndex& index, std::string_view first_name, std::string_view last_name,
                       int persons);


// "a, b, c" of the names [begin, end) of a column list, each followed by suffix.
std::string joined_columns(const std::vector<std::string>& columns, std::size_t begin,
                           std::size_t end, std::string_view suffix = "");
// "INSERT INTO table (columns...) VALUES (?, ...)".
std::string insert_sql(std::string_view table, const std::vector<std::string>& columns);
// "SELECT columns... FROM table" (to be followed by a condition).
std::string select_sql(std::string_view table, const std::vector<std::string>& columns);

// The 25 values of UNION_COLUMNS.
std::vector<sqlite::Value> union_values(const domain::models::Union& union_record);

// The stored values of a unions row, read by name under the lock; build()
// makes the checked Union afterwards.
struct StoredUnion {
  std::string identifier;
  std::string first_partner_identifier;
  std::string second_partner_identifier;
  std::string kind;
  StoredEvent start;
  StoredEvent end;
  std::optional<std::string> end_reason;
  std::string provenance;
  std::optional<std::string> gedcom_extra;
};
class UnionRowReader {
 public:
  explicit UnionRowReader(const sqlite::Statement& statement);
  StoredUnion read(const sqlite::Statement& statement) const;
  StoredUnion read(const sqlite::CopiedRows::Row& row) const;

 private:
  template <class Source>
  StoredUnion read_from(const Source& source) const;
  int identifier_, first_, second_, kind_, end_reason_, provenance_, gedcom_extra_;
  EventColumnPositions start_, end_;
};
domain::models::Union union_from_stored(StoredUnion stored);

// The 25 values of EVENT_COLUMNS: the event's date, place and source in the
// "date" columns, the end date alone in the "end" columns.
std::vector<sqlite::Value> person_event_values(const domain::models::PersonEvent& event);

struct StoredPersonEvent {
  std::string identifier;
  std::string person_identifier;
  std::string kind;
  std::optional<std::string> title;
  StoredEvent date;
  StoredEvent end;
  std::optional<std::string> description;
  std::string provenance;
  std::optional<std::string> gedcom_extra;
};
class PersonEventRowReader {
 public:
  explicit PersonEventRowReader(const sqlite::Statement& statement);
  StoredPersonEvent read(const sqlite::Statement& statement) const;

 private:
  int identifier_, person_, kind_, title_, description_, provenance_, gedcom_extra_;
  EventColumnPositions date_, end_;
};
domain::models::PersonEvent person_event_from_stored(StoredPersonEvent stored);

// The 8 values of DOCUMENT_COLUMNS.
std::vector<sqlite::Value> document_values(const domain::models::Document& document);

struct StoredDocument {
  std::string identifier;
  std::string person_identifier;
  std::string title;
  std::string file_name;
  std::string media_type;
  std::optional<std::string> description;
  std::optional<std::string> source_url;
  std::string provenance;
};
class DocumentRowReader {
 public:
  explicit DocumentRowReader(const sqlite::Statement& statement);
  StoredDocument read(const sqlite::Statement& statement) const;

 private:
  int positions_[8];
};
domain::models::Document document_from_stored(StoredDocument stored);

// Age links: forgets the references of many unions or events in one scan of
// persons (a whole branch would otherwise scan once per reference).
void forget_ages_at_once(sqlite::Connection& connection, const std::vector<std::string>& references);

// A JSON array of texts, for json_each.
std::string json_array(const std::vector<std::string>& texts);

// A read transaction on a connection left in autocommit mode, so that the
// several statements of one read (persons, then their professions...) see
// one state even while another connection commits; nothing when a
// transaction is open already. It ends with the object, or with end().
class OneStateRead {
 public:
  explicit OneStateRead(sqlite::Connection& connection);
  ~OneStateRead() { end(); }
  OneStateRead(const OneStateRead&) = delete;
  OneStateRead& operator=(const OneStateRead&) = delete;
  void end() noexcept;

 private:
  sqlite::Connection* connection_ = nullptr;
};

}  // namespace detail

// The read connection of a read snapshot, the state its read transaction
// sees, and whether its reads go on (a write of the holding thread ends
// them). Only the holding thread touches it (repository_snapshot.cpp).
struct FamilyRepository::Snapshot::Read {
  const FamilyRepository* repository;
  sqlite::Connection connection;
  Version version;
  bool open = true;
};

// Rows of persons and their lists, read under the lock.
struct FamilyRepository::LoadedPersons {
  std::vector<detail::StoredPerson> rows;
  detail::ProfessionsMap professions;
  detail::SituationsMap situations;
};

}  // namespace corvanthel::storage::repository
