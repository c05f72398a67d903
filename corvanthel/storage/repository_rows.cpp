// The vocabulary of rows and columns that every operation of the repository
// shares: column lists, dated events in nine columns, kept GEDCOM lines as
// JSON text, and the conversion of a persons row.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "corvanthel/support/json_text.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/errors.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

namespace {

// Joins the lists in the order given. That order becomes the binding order of the inserts, so the
// parts of a column list cannot be swapped without also changing the code that produces its
// values.
std::vector<std::string> concatenated(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> result;
  for (const auto& part : parts) result.insert(result.end(), part.begin(), part.end());
  return result;
}

}  // namespace

namespace detail {

// The order built here is a contract: read_event, append_event_values and bind_event address the
// same nine columns by bare offsets. Counting from 0, the place is at 4, the second date at 5 to 7
// and the source at 8. A column added or moved here has to be followed in all three.
std::vector<std::string> event_columns(std::string_view prefix) {
  const std::string p(prefix);
  std::vector<std::string> columns = {p + "_year", p + "_month", p + "_day", p + "_qualifier",
                                      p + "_place"};
  for (std::string_view suffix : database::SECOND_DATE_COLUMNS) {
    columns.push_back(p + "_" + std::string(suffix));
  }
  columns.push_back(p + "_source");
  return columns;
}

}  // namespace detail

// The 29 entries are 5 + 9 + 9 + 6. Counted from 1 as SQLite parameters, birth takes 6 to 14,
// death 15 to 23 and photo_file_name 24; bind_person_values has these numbers written in, and
// person_values appends in the same order.
const std::vector<std::string> PERSON_COLUMNS = concatenated({
    {"identifier", "first_name", "last_name", "gender", "vital_status"},
    detail::event_columns("birth"),
    detail::event_columns("death"),
    {"photo_file_name", "birth_age", "birth_age_reference", "source", "provenance", "gedcom_extra"},
});

// Two events of nine columns between 4 leading and 3 closing names make 25; counted from 0, start
// covers 4 to 12 and end covers 13 to 21.
const std::vector<std::string> UNION_COLUMNS = concatenated({
    {"identifier", "first_partner_identifier", "second_partner_identifier", "kind"},
    detail::event_columns("start"),
    detail::event_columns("end"),
    {"end_reason", "provenance", "gedcom_extra"},
});

// The prefixes become part of the column names, so the place of an event is date_place, the name
// that SUGGESTION_SOURCES uses.
const std::vector<std::string> EVENT_COLUMNS = concatenated({
    {"identifier", "person_identifier", "kind", "title"},
    detail::event_columns("date"),
    detail::event_columns("end"),
    {"description", "provenance", "gedcom_extra"},
});

const std::vector<std::string> DOCUMENT_COLUMNS = {
    "identifier", "person_identifier", "title",      "file_name",
    "media_type", "description",       "source_url", "provenance"};

// One field may draw on several columns: places come from five, across three tables. The end_place
// of events is not listed, because the "end" columns of an event carry only its end date.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
    SUGGESTION_SOURCES = {
        {"place",
         {{"persons", "birth_place"},
          {"persons", "death_place"},
          {"events", "date_place"},
          {"unions", "start_place"},
          {"unions", "end_place"}}},
        {"first_name", {{"persons", "first_name"}}},
        {"last_name", {{"persons", "last_name"}}},
};

// set_provenance joins these table names straight into its SQL, so they must stay fixed literals,
// and each table needs both an identifier and a provenance column. Parent links are keyed by two
// persons instead, hence their absence.
const std::vector<std::pair<std::string, std::string>> REVIEWABLE_TABLES = {
    {"person", "persons"}, {"union", "unions"}, {"event", "events"}, {"document", "documents"}};

const std::vector<std::string> COUNTED_TABLES = {"persons", "parent_links", "unions", "events",
                                                 "documents"};

namespace detail {

// ---------------------------------------------------------------------------
// Dated events

EventColumnPositions::EventColumnPositions(const sqlite::Statement& statement,
                                           std::string_view prefix) {
  auto names = event_columns(prefix);
  // positions_ has room for exactly nine entries, so event_columns must not return more names than
  // that. Entry i is the result column of name i, whatever order the statement selects them in.
  for (std::size_t i = 0; i < names.size(); ++i) positions_[i] = statement.column_index(names[i]);
}

StoredEvent EventColumnPositions::read(const sqlite::Statement& statement) const {
  StoredEvent stored;
  read_into(statement, stored);
  return stored;
}

namespace {

// One body serves a live statement and a copied row, since both offer optional_integer and
// optional_text by position. Members that are skipped keep what they held, which is why the caller
// passes a default StoredEvent.
template <class Source>
void read_event(const int* positions_, const Source& statement, StoredEvent& stored) {
  stored.year = statement.optional_integer(positions_[0]);
  if (stored.year) {
    // The date columns mean nothing without a year and are not looked at.
    stored.month = statement.optional_integer(positions_[1]);
    stored.day = statement.optional_integer(positions_[2]);
    stored.qualifier = statement.optional_text(positions_[3]);
    stored.second_year = statement.optional_integer(positions_[5]);
    // The second month and day are read only with a second year, the same rule as for the first
    // date.
    if (stored.second_year) {
      stored.second_month = statement.optional_integer(positions_[6]);
      stored.second_day = statement.optional_integer(positions_[7]);
    }
  }
  // Place and source stand outside the test on the year, because an event without a date can still
  // have them.
  stored.place = statement.optional_text(positions_[4]);
  stored.source = statement.optional_text(positions_[8]);
}

}  // namespace

void EventColumnPositions::read_into(const sqlite::Statement& statement, StoredEvent& stored) const {
  read_event(positions_, statement, stored);
}

void EventColumnPositions::read_into(const sqlite::CopiedRows::Row& row, StoredEvent& stored) const {
  read_event(positions_, row, stored);
}

// Exactly nine values are appended on every path, nulls included; one value too few would shift
// all later columns of the row. March 1850 at Lyon, exact and without a source, gives 1850, 3,
// null, the qualifier's text, "Lyon", three nulls for the second date and a null source.
void append_event_values(std::vector<sqlite::Value>& values, const LifeEvent& event) {
  auto optional_integer = [](const std::optional<int>& value) -> sqlite::Value {
    if (value) return static_cast<std::int64_t>(*value);
    return nullptr;
  };
  auto optional_text = [](const std::optional<std::string>& value) -> sqlite::Value {
    if (value) return *value;
    return nullptr;
  };
  const auto& date = event.date();
  if (!date) {
    // Four nulls, the place, three nulls and the source keep the count at nine when there is no
    // date.
    values.insert(values.end(), {nullptr, nullptr, nullptr, nullptr});
    values.push_back(optional_text(event.place()));
    values.insert(values.end(), {nullptr, nullptr, nullptr});
    values.push_back(optional_text(event.source()));
    return;
  }
  values.push_back(static_cast<std::int64_t>(date->year()));
  values.push_back(optional_integer(date->month()));
  values.push_back(optional_integer(date->day()));
  // to_value gives a view, while the list must own its text, hence the copy; bind_event does
  // without it by binding in place.
  values.push_back(std::string(models::to_value(date->qualifier())));
  values.push_back(optional_text(event.place()));
  if (const PartialDate* second = date->second()) {
    values.push_back(static_cast<std::int64_t>(second->year()));
    values.push_back(optional_integer(second->month()));
    values.push_back(optional_integer(second->day()));
  } else {
    values.insert(values.end(), {nullptr, nullptr, nullptr});
  }
  values.push_back(optional_text(event.source()));
}

std::vector<sqlite::Value> event_values(const LifeEvent& event) {
  std::vector<sqlite::Value> values;
  values.reserve(9);
  append_event_values(values, event);
  return values;
}

// Works from the inside out: the second date is built first because the main date takes it as a
// constructor argument. Second-date parts without a second year are ignored, just as all date
// parts are without a year.
LifeEvent event_from_stored(const StoredEvent& stored) {
  std::optional<PartialDate> date;
  if (stored.year) {
    std::optional<PartialDate> second;
    if (stored.second_year) {
      second.emplace(*stored.second_year, stored.second_month, stored.second_day);
    }
    // This default stands for both a NULL and an empty stored qualifier, so only a text with
    // content reaches the parser.
    models::DateQualifier qualifier = models::DateQualifier::EXACT;
    if (stored.qualifier && !stored.qualifier->empty()) {
      qualifier = models::parse_date_qualifier(*stored.qualifier);
    }
    date.emplace(*stored.year, stored.month, stored.day, qualifier, std::move(second));
  }
  return LifeEvent(std::move(date), stored.place, stored.source);
}

// Looks up nine column names on each call, so it suits a single row; a loop over many rows should
// keep one EventColumnPositions instead.
LifeEvent event_from_row(const sqlite::Statement& row, std::string_view prefix) {
  return event_from_stored(EventColumnPositions(row, prefix).read(row));
}

// ---------------------------------------------------------------------------
// Kept GEDCOM lines

std::optional<std::string> extra_json(const GedcomExtra& extra) {
  // The text itself records whether a member has been written: while it is empty the next member
  // opens with "{", afterwards with ", ". With A = "x", B = "" and C = "y" the result is {"A":
  // "x", "C": "y"}.
  std::string out;
  for (const auto& [key, lines] : extra) {
    if (lines.empty()) continue;
    out += out.empty() ? "{" : ", ";
    support::append_json_string(out, key);
    out += ": ";
    support::append_json_string(out, lines);
  }
  // Nothing was written, so the map was empty or held only empty texts; the column then gets NULL
  // rather than "{}".
  if (out.empty()) return std::nullopt;
  out.push_back('}');
  return out;
}

GedcomExtra extra_from_json(const std::optional<std::string>& value) {
  GedcomExtra extra;
  if (!value || value->empty()) return extra;
  // The ordered variant keeps members in the order of the text, where plain nlohmann::json would
  // sort them by key; the order written by extra_json thus survives a reading.
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(*value);
  } catch (const nlohmann::json::exception& error) {
    // The library's exception is turned into ValueError, so unreadable text and text of the wrong
    // shape reach the caller as the same type.
    throw support::ValueError(std::string("lignes GEDCOM conservées illisibles : ") + error.what());
  }
  // Valid JSON is not enough: "[]" or "3" parses but is refused here.
  if (!parsed.is_object()) {
    throw support::ValueError("lignes GEDCOM conservées : un objet JSON est attendu");
  }
  for (auto& [key, lines] : parsed.items()) {
    // One member that is not a text, such as {"A": 3}, refuses the whole value; no partial map is
    // returned.
    if (!lines.is_string()) {
      throw support::ValueError("lignes GEDCOM conservées : texte attendu sous " + key);
    }
    extra.assign(key, lines.get<std::string>());
  }
  return extra;
}

// ---------------------------------------------------------------------------
// Persons rows

PersonRowReader::PersonRowReader(const sqlite::Statement& statement)
    : identifier_(statement.column_index("identifier")),
      first_name_(statement.column_index("first_name")),
      last_name_(statement.column_index("last_name")),
      gender_(statement.column_index("gender")),
      vital_status_(statement.column_index("vital_status")),
      photo_file_name_(statement.column_index("photo_file_name")),
      birth_age_(statement.column_index("birth_age")),
      birth_age_reference_(statement.column_index("birth_age_reference")),
      provenance_(statement.column_index("provenance")),
      source_(statement.column_index("source")),
      gedcom_extra_(statement.column_index("gedcom_extra")),
      birth_(statement, "birth"),
      death_(statement, "death") {}

// Builds a new row for each call; loops that own their storage use read_into to avoid the move.
StoredPerson PersonRowReader::read(const sqlite::Statement& statement) const {
  StoredPerson row;
  read_into(statement, row);
  return row;
}

// Enumeration texts, dates and the JSON are taken over as stored and are judged only in
// person_from_row, so a bad value does not stop the reading of rows. The template can stay in this
// source file because both read_into overloads that use it are defined here.
template <class Source>
void PersonRowReader::read_from(const Source& statement, StoredPerson& row) const {
  row.identifier = statement.text(identifier_);
  row.first_name = statement.text(first_name_);
  row.last_name = statement.text(last_name_);
  row.gender = statement.text(gender_);
  row.vital_status = statement.text(vital_status_);
  birth_.read_into(statement, row.birth);
  death_.read_into(statement, row.death);
  row.photo_file_name = statement.optional_text(photo_file_name_);
  row.birth_age = statement.optional_integer(birth_age_);
  row.birth_age_reference = statement.optional_text(birth_age_reference_);
  row.provenance = statement.text(provenance_);
  row.source = statement.optional_text(source_);
  row.gedcom_extra = statement.optional_text(gedcom_extra_);
}

void PersonRowReader::read_into(const sqlite::Statement& statement, StoredPerson& row) const {
  read_from(statement, row);
}

void PersonRowReader::read_into(const sqlite::CopiedRows::Row& source, StoredPerson& row) const {
  read_from(source, row);
}

// The row is taken by value so that its texts can be moved into the fields instead of copied. The
// two events are passed by reference and their texts are copied.
Person person_from_row(StoredPerson row, std::vector<std::string> professions,
                       std::set<PersonSituation> situations) {
  models::PersonFields fields{
      .first_name = std::move(row.first_name),
      .last_name = std::move(row.last_name),
      .identifier = std::move(row.identifier),
  };
  fields.gender = models::parse_gender(row.gender);
  fields.vital_status = models::parse_vital_status(row.vital_status);
  fields.birth = event_from_stored(row.birth);
  fields.death = event_from_stored(row.death);
  fields.professions = std::move(professions);
  fields.photo_file_name = std::move(row.photo_file_name);
  // A std::set iterates in sorted order without repeats, so the list does not depend on the order
  // in which the situations were read.
  fields.situations.assign(situations.begin(), situations.end());
  // The reference decides whether there is an age link. A reference without an age is refused,
  // while an age without a reference, or with an empty one, is silently left out.
  if (row.birth_age_reference && !row.birth_age_reference->empty()) {
    if (!row.birth_age) {
      throw support::ValueError("birth_age absent pour la référence " + *row.birth_age_reference);
    }
    // The reference is moved only here, after the error message above has had its chance to quote
    // it.
    fields.birth_from_age.emplace(*row.birth_age, std::move(*row.birth_age_reference));
  }
  fields.provenance = models::parse_provenance(row.provenance);
  fields.source = std::move(row.source);
  fields.gedcom_extra = extra_from_json(row.gedcom_extra);
  return Person(std::move(fields));
}

namespace {

// Only a pointer to the text is handed over when there is one, so the optional must stay alive and
// unchanged until the statement has run.
void bind_optional_in_place(sqlite::Statement& statement, int index,
                            const std::optional<std::string>& text) {
  if (text) {
    statement.bind_in_place(index, *text);
  } else {
    statement.bind(index, nullptr);
  }
}

void bind_optional_number(sqlite::Statement& statement, int index, const std::optional<int>& value) {
  if (value) {
    statement.bind(index, static_cast<std::int64_t>(*value));
  } else {
    statement.bind(index, nullptr);
  }
}

// The nine columns of an event from `first`, as append_event_values gives them.
void bind_event(sqlite::Statement& statement, int first, const LifeEvent& event) {
  // With first = 6, the birth, the year goes to parameter 6, the place to 10, the second date to
  // 11 to 13 and the source to 14.
  const auto& date = event.date();
  bind_optional_in_place(statement, first + 4, event.place());
  bind_optional_in_place(statement, first + 8, event.source());
  if (!date) {
    // The place and source, at offsets 4 and 8, are bound already; these are the other seven. They
    // are bound to null explicitly because SQLite keeps bindings across a reset, and a reused
    // statement would otherwise carry over the date of the previous person.
    for (int offset : {0, 1, 2, 3, 5, 6, 7}) statement.bind(first + offset, nullptr);
    return;
  }
  statement.bind(first, static_cast<std::int64_t>(date->year()));
  bind_optional_number(statement, first + 1, date->month());
  bind_optional_number(statement, first + 2, date->day());
  // The enumeration's texts are constants.
  statement.bind_in_place(first + 3, models::to_value(date->qualifier()));
  if (const PartialDate* second = date->second()) {
    statement.bind(first + 5, static_cast<std::int64_t>(second->year()));
    bind_optional_number(statement, first + 6, second->month());
    bind_optional_number(statement, first + 7, second->day());
  } else {
    for (int offset : {5, 6, 7}) statement.bind(first + offset, nullptr);
  }
}

}  // namespace

// The parameter numbers are written out and must follow PERSON_COLUMNS: a column inserted there
// shifts every later number here. Each parameter is bound on every path, so the same statement can
// serve one person after another.
void bind_person_values(sqlite::Statement& statement, const Person& person,
                        std::optional<std::string>& kept_lines) {
  statement.bind_in_place(1, person.identifier);
  statement.bind_in_place(2, person.first_name);
  statement.bind_in_place(3, person.last_name);
  statement.bind_in_place(4, models::to_value(person.gender));
  statement.bind_in_place(5, models::to_value(person.vital_status));
  bind_event(statement, 6, person.birth);
  bind_event(statement, 15, person.death);
  bind_optional_in_place(statement, 24, person.photo_file_name);
  // Age and reference are written together or are both null, so a row written here does not meet
  // the refusal in person_from_row for a reference without an age.
  if (person.birth_from_age) {
    statement.bind(25, static_cast<std::int64_t>(person.birth_from_age->age()));
    statement.bind_in_place(26, person.birth_from_age->reference());
  } else {
    statement.bind(25, nullptr);
    statement.bind(26, nullptr);
  }
  bind_optional_in_place(statement, 27, person.source);
  statement.bind_in_place(28, models::to_value(person.provenance));
  // The JSON text exists nowhere in the person, so it needs storage that outlives this function; a
  // local string would be gone before the statement runs.
  kept_lines = extra_json(person.gedcom_extra);
  bind_optional_in_place(statement, 29, kept_lines);
}

// Gives the same 29 values as bind_person_values but as owned copies, so the list does not depend
// on the person's lifetime. The two functions must be changed together.
std::vector<sqlite::Value> person_values(const Person& person) {
  std::vector<sqlite::Value> values;
  values.reserve(PERSON_COLUMNS.size());
  values.push_back(person.identifier);
  values.push_back(person.first_name);
  values.push_back(person.last_name);
  values.push_back(std::string(models::to_value(person.gender)));
  values.push_back(std::string(models::to_value(person.vital_status)));
  append_event_values(values, person.birth);
  append_event_values(values, person.death);
  if (person.photo_file_name) {
    values.push_back(*person.photo_file_name);
  } else {
    values.push_back(nullptr);
  }
  if (person.birth_from_age) {
    values.push_back(static_cast<std::int64_t>(person.birth_from_age->age()));
    values.push_back(person.birth_from_age->reference());
  } else {
    // Two nulls, for the age and its reference, keep the source at index 26, counted from 0.
    values.insert(values.end(), {nullptr, nullptr});
  }
  if (person.source) {
    values.push_back(*person.source);
  } else {
    values.push_back(nullptr);
  }
  values.push_back(std::string(models::to_value(person.provenance)));
  // The JSON text is a temporary of this test and is moved into the list; with no lines kept, a
  // null still fills the last column.
  if (auto json = extra_json(person.gedcom_extra)) {
    values.push_back(std::move(*json));
  } else {
    values.push_back(nullptr);
  }
  return values;
}

}  // namespace detail

}  // namespace corvanthel::storage::repository
