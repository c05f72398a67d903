/*
 * Opens the SQLite file of the application and brings its tables, indexes and columns up to date
 * before handing out the connection. open_database configures the connection, then asks
 * is_up_to_date whether every name in the schema scripts and in ADDED_COLUMNS is present. If
 * something is missing, it runs the scripts and then add_missing_columns in one transaction. The
 * same constants drive both the check and the repair, so a table, index or column added to them is
 * picked up by both. Adding documents.source_url also triggers a one-time move of links out of the
 * descriptions.
 */
#include "corvanthel/storage/database.hpp"

#include <sqlite3.h>

#include <unordered_set>

#include "corvanthel/storage/text_folding.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::database {

// Every statement uses IF NOT EXISTS, so running the script again leaves existing tables as they
// are. For the same reason, a column added here never reaches a table that already exists; such a
// column belongs in ADDED_COLUMNS. created_names searches this text literally, so keep the exact
// spelling and single spaces of "CREATE TABLE IF NOT EXISTS name (".
const std::string SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS persons (
    identifier TEXT PRIMARY KEY,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    gender TEXT NOT NULL DEFAULT 'unknown',
    vital_status TEXT NOT NULL DEFAULT 'unknown',
    birth_year INTEGER,
    birth_month INTEGER,
    birth_day INTEGER,
    birth_qualifier TEXT,
    birth_place TEXT,
    death_year INTEGER,
    death_month INTEGER,
    death_day INTEGER,
    death_qualifier TEXT,
    death_place TEXT,
    photo_file_name TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS persons_names ON persons (last_name, first_name);

CREATE TABLE IF NOT EXISTS professions (
    person_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (person_identifier, position)
);

CREATE TABLE IF NOT EXISTS person_situations (
    person_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    situation TEXT NOT NULL,
    PRIMARY KEY (person_identifier, situation)
);

CREATE TABLE IF NOT EXISTS parent_links (
    parent_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    child_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    kind TEXT NOT NULL DEFAULT 'biological',
    PRIMARY KEY (parent_identifier, child_identifier),
    CHECK (parent_identifier <> child_identifier)
);
CREATE INDEX IF NOT EXISTS parent_links_child ON parent_links (child_identifier);

CREATE TABLE IF NOT EXISTS unions (
    identifier TEXT PRIMARY KEY,
    first_partner_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    second_partner_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    kind TEXT NOT NULL DEFAULT 'unknown',
    start_year INTEGER,
    start_month INTEGER,
    start_day INTEGER,
    start_qualifier TEXT,
    start_place TEXT,
    end_year INTEGER,
    end_month INTEGER,
    end_day INTEGER,
    end_qualifier TEXT,
    end_place TEXT,
    end_reason TEXT,
    CHECK (first_partner_identifier <> second_partner_identifier)
);
CREATE INDEX IF NOT EXISTS unions_first ON unions (first_partner_identifier);
CREATE INDEX IF NOT EXISTS unions_second ON unions (second_partner_identifier);

CREATE TABLE IF NOT EXISTS documents (
    identifier TEXT PRIMARY KEY,
    person_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    title TEXT NOT NULL,
    file_name TEXT NOT NULL,
    media_type TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS documents_person ON documents (person_identifier);

CREATE TABLE IF NOT EXISTS events (
    identifier TEXT PRIMARY KEY,
    person_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    kind TEXT NOT NULL DEFAULT 'other',
    title TEXT,
    date_year INTEGER,
    date_month INTEGER,
    date_day INTEGER,
    date_qualifier TEXT,
    date_place TEXT,
    end_year INTEGER,
    end_month INTEGER,
    end_day INTEGER,
    end_qualifier TEXT,
    end_place TEXT,
    description TEXT
);
CREATE INDEX IF NOT EXISTS events_person ON events (person_identifier);

CREATE TABLE IF NOT EXISTS external_references (
    person_identifier TEXT NOT NULL REFERENCES persons (identifier) ON DELETE CASCADE,
    source TEXT NOT NULL,
    reference TEXT NOT NULL,
    PRIMARY KEY (source, reference)
);
CREATE INDEX IF NOT EXISTS external_references_person ON external_references (person_identifier);

CREATE TABLE IF NOT EXISTS imports (
    content_hash TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    imported_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS tree_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ignored_anomalies (
    key TEXT PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS places (
    key TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    status TEXT NOT NULL,
    query TEXT,
    latitude REAL,
    longitude REAL,
    display_name TEXT,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// AUTOINCREMENT keeps positions growing: the position of a deleted record is not given to a later
// one.
const std::string GEDCOM_RECORDS_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS gedcom_records (
    position INTEGER PRIMARY KEY AUTOINCREMENT,
    xref TEXT,
    tag TEXT NOT NULL,
    text TEXT NOT NULL,
    import_source TEXT
);
)SQL";

// SQLite accepts a NOT NULL column in ALTER TABLE ADD COLUMN only with a non-null default; rows
// that already exist then read 'user'. Keep this definition above ADDED_COLUMNS, which copies it
// while the globals of this file are initialised in order.
const ColumnDeclaration PROVENANCE_COLUMN = {"provenance", "TEXT NOT NULL DEFAULT 'user'"};

namespace {

// Builds every prefix and suffix pair joined by "_", all suffixes of the first prefix before those
// of the second. The columns are nullable, so existing rows simply hold NULL.
std::vector<ColumnDeclaration> second_dates(std::string_view first, std::string_view second) {
  std::vector<ColumnDeclaration> columns;
  for (std::string_view prefix : {first, second}) {
    for (std::string_view suffix : SECOND_DATE_COLUMNS) {
      columns.emplace_back(std::string(prefix) + "_" + std::string(suffix), "INTEGER");
    }
  }
  return columns;
}

// Takes the head by value so it can be extended in place; the tail is copied, because the elements
// of an initializer list are const.
std::vector<ColumnDeclaration> joined(std::vector<ColumnDeclaration> head,
                                      std::initializer_list<ColumnDeclaration> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// These columns are absent from SCHEMA, so a brand-new file gets them through ALTER TABLE as well.
// Each table named here must be created by SCHEMA, since add_missing_columns runs right after it.
// Names and declarations are pasted unquoted into SQL, so they must stay plain constants.
const std::vector<std::pair<std::string, std::vector<ColumnDeclaration>>> ADDED_COLUMNS = {
    {"persons", joined(second_dates("birth", "death"),
                       {{"birth_age", "INTEGER"},
                        {"birth_age_reference", "TEXT"},
                        {"birth_source", "TEXT"},
                        {"death_source", "TEXT"},
                        {"source", "TEXT"},
                        {"gedcom_extra", "TEXT"},
                        PROVENANCE_COLUMN})},
    {"unions", joined(second_dates("start", "end"), {{"start_source", "TEXT"},
                                                      {"end_source", "TEXT"},
                                                      {"gedcom_extra", "TEXT"},
                                                      PROVENANCE_COLUMN})},
    {"events", joined(second_dates("date", "end"), {{"date_source", "TEXT"},
                                                     {"end_source", "TEXT"},
                                                     {"gedcom_extra", "TEXT"},
                                                     PROVENANCE_COLUMN})},
    {"documents", {{"source_url", "TEXT"}, PROVENANCE_COLUMN}},
    {"parent_links", {PROVENANCE_COLUMN}},
};

namespace {

// SQL callback behind fold(x). It reads arguments[0] without checking the count because the
// function is registered for exactly one argument. NULL gives NULL, as with most SQL functions, so
// a missing value does not turn into an empty text.
void fold_function(sqlite3_context* context, int, sqlite3_value** arguments) {
  sqlite3_value* value = arguments[0];
  if (sqlite3_value_type(value) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // Other types than text fold their text form; the repository applies fold
  // to text columns only.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  // Must come after sqlite3_value_text: that call may convert the value to UTF-8 text, and the
  // byte count has to be that of the converted form.
  int size = sqlite3_value_bytes(value);
  try {
    std::string folded = text_folding::fold_text(std::string_view(bytes != nullptr ? bytes : "",
                                                                  static_cast<std::size_t>(size)));
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is needed because folded is
    // destroyed when this block ends.
    sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, so that running out of memory is reported as
    // such and no message has to be built.
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& error) {
    // No C++ exception may cross SQLite's C frames.
    sqlite3_result_error(context, error.what(), -1);
  }
}

}  // namespace

// SQLite functions belong to one connection, so each connection whose queries use fold needs this
// call first. SQLITE_DETERMINISTIC promises the same result for the same input, which lets SQLite
// reuse results; fold_text must keep that promise.
void register_fold_function(sqlite::Connection& connection) {
  int code = sqlite3_create_function_v2(connection.handle(), "fold", 1,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fold_function,
                                        nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) {
    // The low byte of an extended result code is its primary code: 2067, for example, gives 19.
    // Both are passed on.
    throw sqlite::DatabaseError(sqlite3_errmsg(connection.handle()), code & 0xff, code);
  }
}

namespace detail {

// Works backwards: skips trailing spaces, isolates the last word, looks for a scheme in it, then
// cleans what stands before the link. With "Acte. " before the link, link is 6, text_end goes from
// 6 down to 4 and the text kept is "Acte". An empty or blank description has no last word and
// gives nothing.
std::optional<TrailingLink> split_trailing_link(std::string_view description) {
  // Decoded to code points so that the indexes below count whole characters and is_space can test
  // each one.
  std::u32string text = support::decode_utf8(description);
  std::size_t end = text.size();
  while (end > 0 && support::is_space(text[end - 1])) --end;
  std::size_t run_start = end;
  while (run_start > 0 && !support::is_space(text[run_start - 1])) --run_start;

  // The view stops at end, so trailing spaces are never part of a match. The comparison is
  // case-sensitive: a scheme in capitals is not recognised.
  auto scheme_at = [&](std::size_t at, std::u32string_view scheme) {
    return std::u32string_view(text).substr(at, end - at).starts_with(scheme);
  };
  // The link begins at the first scheme in the last word that leaves at
  // least one character after "://".
  std::optional<std::size_t> link;
  // Starting inside the word, and not only at its first character, finds a link glued to other
  // text such as an opening bracket; those characters stay in the description.
  for (std::size_t at = run_start; at < end && !link; ++at) {
    for (std::u32string_view scheme : {std::u32string_view(U"https://"), std::u32string_view(U"http://")}) {
      if (scheme_at(at, scheme) && end - at > scheme.size()) {
        link = at;
        break;
      }
    }
  }
  if (!link) return std::nullopt;

  std::size_t text_end = *link;
  // Drops the full stops and spaces that separated the text from the link, in any mixture. Other
  // punctuation, such as a colon, is kept.
  while (text_end > 0 && (text[text_end - 1] == U'.' || support::is_space(text[text_end - 1]))) {
    --text_end;
  }
  TrailingLink result;
  std::string before = support::strip(support::encode_utf8(std::u32string_view(text).substr(0, text_end)));
  // Left unset when the description was nothing but a link, which keeps that case distinct from an
  // empty text.
  if (!before.empty()) result.text = std::move(before);
  // Everything up to the end of the last word belongs to the link, including a final full stop.
  result.url = support::encode_utf8(std::u32string_view(text).substr(*link, end - *link));
  return result;
}

// Collects all the changes first and writes them afterwards, so documents is not modified while
// the SELECT is still walking through it. It overwrites source_url without looking at it, so it
// must run only when that column has just been added.
void move_links_to_sources(sqlite::Connection& connection) {
  struct Move {
    std::string identifier;
    TrailingLink link;
  };
  std::vector<Move> moves;
  {
    // A coarse filter that also skips NULL descriptions; split_trailing_link decides whether there
    // really is a link at the end.
    auto select = connection.prepare_uncached(
        "SELECT identifier, description FROM documents WHERE description LIKE '%http%'");
    while (select.step()) {
      std::optional<std::string> description;
      try {
        description = select.optional_text(1);
      } catch (const support::ValueError&) {
        continue;  // not valid UTF-8: left exactly as it is
      }
      if (!description) continue;
      auto link = split_trailing_link(*description);
      if (!link) continue;
      moves.push_back({select.text(0), std::move(*link)});
    }
  }
  auto update = connection.prepare_uncached(
      "UPDATE documents SET description = ?, source_url = ? WHERE identifier = ?");
  for (const auto& move : moves) {
    update.bind(1, move.link.text).bind(2, move.link.url).bind(3, move.identifier);
    update.run();
    // A statement that has been stepped must be reset before SQLite accepts new bindings for the
    // next row.
    update.reset();
  }
}

// Compares each table's actual columns with ADDED_COLUMNS and adds only the absent ones, so
// repeating it changes nothing. The tables must already exist, otherwise ALTER TABLE fails.
void add_missing_columns(sqlite::Connection& connection) {
  for (const auto& [table, columns] : ADDED_COLUMNS) {
    std::unordered_set<std::string> present;
    {
      // SQLite takes no bound parameter for a table name here, hence the concatenation. The
      // enclosing block ends this statement before the table is altered.
      auto info = connection.prepare_uncached("PRAGMA table_info(" + table + ")");
      int name = info.column_index("name");
      while (info.step()) present.insert(info.text(name));
    }
    for (const auto& [column, declaration] : columns) {
      if (present.count(column) != 0) continue;
      connection.execute("ALTER TABLE " + table + " ADD COLUMN " + column + " " + declaration);
      // Tied to the moment the column appears: on later openings it is present, the loop skips it,
      // and sources entered since then are not overwritten.
      if (table == "documents" && column == "source_url") move_links_to_sources(connection);
    }
  }
}

namespace {

// The names that a script creates with "CREATE <kind> IF NOT EXISTS <name>".
std::vector<std::string> created_names(const std::string& script, std::string_view kind) {
  const std::string prefix = "CREATE " + std::string(kind) + " IF NOT EXISTS ";
  std::vector<std::string> names;
  for (std::size_t at = script.find(prefix); at != std::string::npos;
       at = script.find(prefix, at)) {
    at += prefix.size();
    // The name ends at the first space, bracket or line break: "persons (" yields "persons". The
    // next search resumes from the start of this name.
    const std::size_t end = script.find_first_of(" (\n", at);
    names.push_back(script.substr(at, end - at));
  }
  return names;
}

}  // namespace

// Only reads, so it needs no write lock. It compares names alone: a changed type, default or
// constraint on an existing table or column goes unnoticed. A new, empty file fails at the first
// table name.
bool is_up_to_date(sqlite::Connection& connection) {
  std::unordered_set<std::string> tables;
  std::unordered_set<std::string> indexes;
  {
    auto select = connection.prepare_uncached(
        "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index')");
    while (select.step()) (select.text(0) == "table" ? tables : indexes).insert(select.text(1));
  }
  for (const std::string* script : {&SCHEMA, &GEDCOM_RECORDS_SCHEMA}) {
    for (const auto& name : created_names(*script, "TABLE")) {
      if (tables.count(name) == 0) return false;
    }
    for (const auto& name : created_names(*script, "INDEX")) {
      if (indexes.count(name) == 0) return false;
    }
  }
  for (const auto& [table, columns] : ADDED_COLUMNS) {
    std::unordered_set<std::string> present;
    auto info = connection.prepare_uncached("PRAGMA table_info(" + table + ")");
    int name = info.column_index("name");
    while (info.step()) present.insert(info.text(name));
    for (const auto& column : columns) {
      if (present.count(column.first) == 0) return false;
    }
  }
  return true;
}

}  // namespace detail

sqlite::Connection open_database(const std::filesystem::path& path) {
  const std::string text = path.string();
  // A bare file name has no parent path, and there is then no directory to create. Directories
  // that already exist are not an error.
  if (text != ":memory:" && path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  sqlite::Connection connection = sqlite::Connection::open(text);
  // The assistant may hold the write lock for a moment: wait for it rather
  // than fail every write at once.
  connection.set_busy_timeout(5000);
  register_fold_function(connection);
  // This setting belongs to the connection and is ignored inside a transaction, so it is set here
  // on every opening. Without it the ON DELETE CASCADE clauses would have no effect, and deleting
  // a person would leave orphan rows.
  connection.execute("PRAGMA foreign_keys = ON");
  // With write-ahead logging, readers keep working while another connection writes. The mode
  // cannot be switched to WAL inside a transaction.
  connection.execute("PRAGMA journal_mode = WAL");
  // Whole-profile reads and name searches scan every page: read them through
  // a memory map instead of copying each page into a small private cache.
  connection.execute("PRAGMA mmap_size = 1073741824");
  // Room for the pages of a large transaction (a GEDCOM import), which would
  // otherwise spill into the journal before its commit.
  connection.execute("PRAGMA cache_size = -65536");
  // An up-to-date file needs nothing that the scripts would create: it is
  // opened without the write lock, which the assistant may be holding.
  if (detail::is_up_to_date(connection)) return connection;
  // The whole bringing up to date is one transaction, so that a crash never
  // leaves a file with source_url added and its links not moved (the move
  // happens only when the column is added).
  connection.execute_script("BEGIN IMMEDIATE");
  try {
    // Another process may have updated the file between the check and the lock. That is harmless:
    // IF NOT EXISTS and the fresh column lists in add_missing_columns then find nothing left to
    // do. The scripts go first because ALTER TABLE needs their tables.
    connection.execute_script(SCHEMA);
    connection.execute_script(GEDCOM_RECORDS_SCHEMA);
    detail::add_missing_columns(connection);
    connection.execute_script("COMMIT");
  } catch (...) {
    // SQLite may already have rolled back by itself after some errors, such as a full disk, so the
    // rollback is conditional. The original exception then goes on to the caller.
    connection.rollback_if_open();
    throw;
  }
  return connection;
}

}  // namespace corvanthel::storage::database
