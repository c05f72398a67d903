// Row forms of the records that the repository operations store beside
// persons: unions, person events and documents. Shared by the single-record
// operations, the whole-tree loading and the import of a tree. Internal to
// the storage package; no state, no lock.
#pragma once

#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"

namespace corvanthel::storage::repository::detail {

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

}  // namespace corvanthel::storage::repository::detail
