// Row forms of unions, person events and documents.
#include "corvanthel/storage/repository_rows.hpp"

#include <nlohmann/json.hpp>

#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::repository::detail {

namespace models = domain::models;

// Converts unions, person events and documents between domain objects and table rows. On the way
// in, a values function lists one record's values in the order of its column list, matching the
// placeholders of insert_sql. On the way out, a row reader looks up column positions when it is
// built, copies each row into a plain Stored struct, and the matching from_stored function later
// parses that into the domain object. Keeping the last two steps apart lets rows be copied under a
// lock and parsed after it.
std::string joined_columns(const std::vector<std::string>& columns, std::size_t begin,
                           std::size_t end, std::string_view suffix) {
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    // The test is against begin, not zero, so a range from the middle gets no leading comma:
    // columns a, b, c with begin 1, end 3 and suffix " = ?" give "b = ?, c = ?". An empty range
    // gives empty text.
    if (i > begin) text += ", ";
    text += columns[i];
    text += suffix;
  }
  return text;
}

// SQL cannot bind table or column names, so they are pasted into the text and must come from the
// program's own lists. Only the values are bound.
std::string insert_sql(std::string_view table, const std::vector<std::string>& columns) {
  return "INSERT INTO " + std::string(table) + " (" + joined_columns(columns, 0, columns.size()) +
         ") VALUES (" + placeholders(columns.size()) + ")";
}

std::string select_sql(std::string_view table, const std::vector<std::string>& columns) {
  return "SELECT " + joined_columns(columns, 0, columns.size()) + " FROM " + std::string(table);
}

namespace {

// Keeps absent and empty apart: no value becomes NULL, while an empty string is stored as empty
// text.
sqlite::Value optional_text(const std::optional<std::string>& value) {
  if (value) return *value;
  return nullptr;
}

// Wraps a lone date so that append_event_values can fill a whole group of event columns from it.
LifeEvent dateless_or(const std::optional<PartialDate>& date) { return LifeEvent(date); }

}  // namespace

// ---------------------------------------------------------------------------
// Unions

std::vector<sqlite::Value> union_values(const models::Union& union_record) {
  // The values are bound by position, so the order of these pushes must stay that of
  // UNION_COLUMNS. Of the 25 values, seven are pushed singly and each of the two events adds nine:
  // 4 + 9 + 9 + 3.
  std::vector<sqlite::Value> values;
  values.reserve(UNION_COLUMNS.size());
  values.push_back(union_record.identifier());
  values.push_back(union_record.first_partner_identifier());
  values.push_back(union_record.second_partner_identifier());
  values.push_back(std::string(models::to_value(union_record.kind())));
  append_event_values(values, union_record.start());
  append_event_values(values, union_record.end());
  if (auto reason = union_record.end_reason()) {
    values.push_back(std::string(models::to_value(*reason)));
  } else {
    values.push_back(nullptr);
  }
  values.push_back(std::string(models::to_value(union_record.provenance())));
  values.push_back(optional_text(extra_json(union_record.gedcom_extra())));
  return values;
}

// Name lookups happen once per statement instead of once per row. The statement must select each
// of these columns, but may do so in any order.
UnionRowReader::UnionRowReader(const sqlite::Statement& statement)
    : identifier_(statement.column_index("identifier")),
      first_(statement.column_index("first_partner_identifier")),
      second_(statement.column_index("second_partner_identifier")),
      kind_(statement.column_index("kind")),
      end_reason_(statement.column_index("end_reason")),
      provenance_(statement.column_index("provenance")),
      gedcom_extra_(statement.column_index("gedcom_extra")),
      start_(statement, "start"),
      end_(statement, "end") {}

StoredUnion UnionRowReader::read(const sqlite::Statement& statement) const {
  return read_from(statement);
}

// The positions were taken from a statement, so the copied rows must have the same column order as
// that statement.
StoredUnion UnionRowReader::read(const sqlite::CopiedRows::Row& row) const { return read_from(row); }

// One body serves live statements and copied rows, since it needs only text and optional_text by
// position. Both callers are in this source file, so the template's definition can stay here.
template <class Source>
StoredUnion UnionRowReader::read_from(const Source& statement) const {
  StoredUnion stored;
  stored.identifier = statement.text(identifier_);
  stored.first_partner_identifier = statement.text(first_);
  stored.second_partner_identifier = statement.text(second_);
  stored.kind = statement.text(kind_);
  start_.read_into(statement, stored.start);
  end_.read_into(statement, stored.end);
  stored.end_reason = statement.optional_text(end_reason_);
  stored.provenance = statement.text(provenance_);
  stored.gedcom_extra = statement.optional_text(gedcom_extra_);
  return stored;
}

// Takes the struct by value so that its strings can be moved out. A caller that no longer needs
// the stored row can move it in and avoid copying them.
models::Union union_from_stored(StoredUnion stored) {
  models::UnionFields fields{
      .first_partner_identifier = std::move(stored.first_partner_identifier),
      .second_partner_identifier = std::move(stored.second_partner_identifier),
      .identifier = std::move(stored.identifier),
  };
  fields.kind = models::parse_union_kind(stored.kind);
  fields.start = event_from_stored(stored.start);
  fields.end = event_from_stored(stored.end);
  // Empty text counts as no reason, just like NULL, and so never reaches the parser.
  if (stored.end_reason && !stored.end_reason->empty()) {
    fields.end_reason = models::parse_union_end_reason(*stored.end_reason);
  }
  fields.provenance = models::parse_provenance(stored.provenance);
  // The extra data of a union is JSON text in the row and is parsed here, the reverse of
  // extra_json in union_values.
  fields.gedcom_extra = extra_from_json(stored.gedcom_extra);
  return models::Union(std::move(fields));
}

// ---------------------------------------------------------------------------
// Person events

std::vector<sqlite::Value> person_event_values(const models::PersonEvent& event) {
  std::vector<sqlite::Value> values;
  values.reserve(EVENT_COLUMNS.size());
  values.push_back(event.identifier());
  values.push_back(event.person_identifier());
  values.push_back(std::string(models::to_value(event.kind())));
  values.push_back(optional_text(event.title()));
  // The main event fills its nine columns with date, place and source together. With the end group
  // the total is again 4 + 9 + 9 + 3 = 25, in the order of EVENT_COLUMNS.
  append_event_values(values, LifeEvent(event.date(), event.place(), event.source()));
  append_event_values(values, dateless_or(event.end_date()));
  values.push_back(optional_text(event.description()));
  values.push_back(std::string(models::to_value(event.provenance())));
  // Unlike that of a union, this extra data is already text in the domain object, so it is stored
  // and read back without JSON conversion.
  values.push_back(optional_text(event.gedcom_extra()));
  return values;
}

// The prefixes "date" and "end" select the two groups of event columns. They must match the column
// names in the statement.
PersonEventRowReader::PersonEventRowReader(const sqlite::Statement& statement)
    : identifier_(statement.column_index("identifier")),
      person_(statement.column_index("person_identifier")),
      kind_(statement.column_index("kind")),
      title_(statement.column_index("title")),
      description_(statement.column_index("description")),
      provenance_(statement.column_index("provenance")),
      gedcom_extra_(statement.column_index("gedcom_extra")),
      date_(statement, "date"),
      end_(statement, "end") {}

StoredPersonEvent PersonEventRowReader::read(const sqlite::Statement& statement) const {
  StoredPersonEvent stored;
  stored.identifier = statement.text(identifier_);
  stored.person_identifier = statement.text(person_);
  stored.kind = statement.text(kind_);
  stored.title = statement.optional_text(title_);
  stored.date = date_.read(statement);
  stored.end = end_.read(statement);
  stored.description = statement.optional_text(description_);
  stored.provenance = statement.text(provenance_);
  stored.gedcom_extra = statement.optional_text(gedcom_extra_);
  return stored;
}

models::PersonEvent person_event_from_stored(StoredPersonEvent stored) {
  // This one stored group supplies three fields of the event: date, place and source.
  LifeEvent date = event_from_stored(stored.date);
  // Only the date of the end columns means something: their place and source
  // are never written, and ignored when another writer filled them.
  StoredEvent end_date = stored.end;
  end_date.place.reset();
  end_date.source.reset();
  LifeEvent end = event_from_stored(end_date);
  models::PersonEventFields fields{
      .person_identifier = std::move(stored.person_identifier),
      .kind = models::parse_event_kind(stored.kind),
      .identifier = std::move(stored.identifier),
      .title = std::move(stored.title),
      .date = date.date(),
      .end_date = end.date(),
      .place = date.place(),
      .description = std::move(stored.description),
      .provenance = models::parse_provenance(stored.provenance),
      .source = date.source(),
      .gedcom_extra = std::move(stored.gedcom_extra),
  };
  return models::PersonEvent(std::move(fields));
}

// ---------------------------------------------------------------------------
// Documents

std::vector<sqlite::Value> document_values(const models::Document& document) {
  // Eight values in the order of DOCUMENT_COLUMNS. Only description and source_url can become
  // NULL.
  return {document.identifier(),
          document.person_identifier(),
          document.title(),
          document.file_name(),
          document.media_type(),
          optional_text(document.description()),
          optional_text(document.source_url()),
          std::string(models::to_value(document.provenance()))};
}

DocumentRowReader::DocumentRowReader(const sqlite::Statement& statement) {
  // Entry i holds the statement's position of the i-th listed column, so the SELECT may use
  // another order. The array has eight entries, and a change to the list's length needs the same
  // change there.
  for (std::size_t i = 0; i < DOCUMENT_COLUMNS.size(); ++i) {
    positions_[i] = statement.column_index(DOCUMENT_COLUMNS[i]);
  }
}

StoredDocument DocumentRowReader::read(const sqlite::Statement& statement) const {
  // The numbers are places in DOCUMENT_COLUMNS, not in the statement: if the statement selects
  // title first, positions_[2] is 0. Reordering that list means reordering these arguments as
  // well.
  return StoredDocument{statement.text(positions_[0]),          statement.text(positions_[1]),
                        statement.text(positions_[2]),          statement.text(positions_[3]),
                        statement.text(positions_[4]),          statement.optional_text(positions_[5]),
                        statement.optional_text(positions_[6]), statement.text(positions_[7])};
}

models::Document document_from_stored(StoredDocument stored) {
  auto provenance = models::parse_provenance(stored.provenance);
  // The arguments are positional and the first five are all strings, so two swapped ones would
  // still compile.
  return models::Document(std::move(stored.identifier), std::move(stored.person_identifier),
                          std::move(stored.title), std::move(stored.file_name),
                          std::move(stored.media_type), std::move(stored.description),
                          std::move(stored.source_url), provenance);
}

// ---------------------------------------------------------------------------
// Helpers of the whole-set operations

void forget_ages_at_once(sqlite::Connection& connection,
                         const std::vector<std::string>& references) {
  // With no references nothing could match, so the scan of persons is spared. Otherwise the whole
  // list travels as one bound text, such as ["a","b"], and the SQL stays the same for any number
  // of references.
  if (references.empty()) return;
  // The same rows as one UPDATE per reference: the columns are set to NULL,
  // which no later reference of the list can match again.
  connection
      .prepare(
          "UPDATE persons SET birth_age = NULL, birth_age_reference = NULL "
          "WHERE birth_age_reference IN (SELECT value FROM json_each(?))")
      .bind(1, json_array(references))
      .run();
}

// The library does the quoting and escaping, so quotes or backslashes in a text cannot break the
// array. An empty list gives "[]".
std::string json_array(const std::vector<std::string>& texts) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& text : texts) {
    // Text that is not UTF-8 names no stored row (nothing stores such text).
    if (support::is_valid_utf8(text)) array.push_back(text);
  }
  return array.dump();
}

}  // namespace corvanthel::storage::repository::detail
