/*
 * Checks how open_database creates, upgrades and reopens a SQLite file, and how
 * split_trailing_link cuts a closing link off a description. Small helpers run one query and
 * return its first column, so a test can compare schema and data in a single line. Upgrade tests
 * first write an older file through a plain sqlite::Connection, which neither creates nor migrates
 * tables, then pass the same path to open_database. Where a test opens a path twice, an inner
 * scope closes the first connection before the file is looked at again.
 */
#include "corvanthel/storage/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include <optional>
#include <string>
#include <vector>

#include "corvanthel/storage/sqlite.hpp"
#include "temporary_directory.hpp"

namespace db = corvanthel::storage::database;
namespace sqlite = corvanthel::storage::sqlite;
using corvanthel::testing::TemporaryDirectory;

namespace {

// Collects column 0 of every row in the order the query gives, so callers that compare lists need
// an ORDER BY.
std::vector<std::string> texts(sqlite::Connection& connection, const std::string& sql) {
  std::vector<std::string> result;
  auto statement = connection.prepare_uncached(sql);
  while (statement.step()) result.push_back(statement.text(0));
  return result;
}

// cid is the column's position in the table. Columns added by ALTER TABLE go to the end, so this
// order also shows where an added column landed. The table name is spliced into a quoted literal
// and must hold no quote.
std::vector<std::string> columns(sqlite::Connection& connection, const std::string& table) {
  return texts(connection, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

std::int64_t integer(sqlite::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare_uncached(sql);
  statement.step();
  return statement.integer(0);
}

// Like integer(), needs a query that yields a row; nullopt stands for an SQL NULL in that row.
std::optional<std::string> optional_text(sqlite::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare_uncached(sql);
  statement.step();
  return statement.optional_text(0);
}

// The single quotes belong to the value, so both constants can be spliced straight into SQL text
// as literals. PERSON is also the identifier of the one person in the older file.
const char* const PERSON = "'0123456789abcdef0123456789abcdef'";
const char* const OTHER = "'fedcba9876543210fedcba9876543210'";

// The file as the first version of the system left it: base columns only,
// no places, ignored anomalies or kept GEDCOM records.
void write_older_file(const std::filesystem::path& path, bool with_failing_update = false) {
  // Opened without open_database, which would add the very columns and tables this file has to
  // lack.
  auto connection = sqlite::Connection::open(path.string());
  connection.execute_script(R"SQL(
    CREATE TABLE persons (identifier TEXT PRIMARY KEY, first_name TEXT NOT NULL,
      last_name TEXT NOT NULL, gender TEXT NOT NULL DEFAULT 'unknown',
      vital_status TEXT NOT NULL DEFAULT 'unknown', birth_year INTEGER, birth_month INTEGER,
      birth_day INTEGER, birth_qualifier TEXT, birth_place TEXT, death_year INTEGER,
      death_month INTEGER, death_day INTEGER, death_qualifier TEXT, death_place TEXT,
      photo_file_name TEXT, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
      updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE documents (identifier TEXT PRIMARY KEY, person_identifier TEXT NOT NULL
      REFERENCES persons (identifier) ON DELETE CASCADE, title TEXT NOT NULL,
      file_name TEXT NOT NULL, media_type TEXT NOT NULL, description TEXT,
      created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE parent_links (parent_identifier TEXT NOT NULL, child_identifier TEXT NOT NULL,
      kind TEXT NOT NULL DEFAULT 'biological', PRIMARY KEY (parent_identifier, child_identifier));
    INSERT INTO persons (identifier, first_name, last_name, birth_year)
      VALUES ('0123456789abcdef0123456789abcdef', 'Jean', 'Dupont', 1850);
  )SQL");
  struct Row {
    const char* identifier;
    const char* description;
  };
  // One description for each way a link can stand in the text; the migration test lists what each
  // row must become, under the same identifiers.
  const Row rows[] = {
      {"d1", "http://a.fr"},
      {"d2", "  http://a.fr  "},
      {"d3", "Acte de naissance.\nVoir... https://x.fr/a."},
      {"d4", "a http://b c http://d"},
      {"d5", "voir http://a.fr puis"},
      {"d6", "HTTP://A.FR"},
      {"d7", "Sans lien"},
      {"d8", "xhttp://a.http://b"},
  };
  auto insert = connection.prepare_uncached(
      "INSERT INTO documents (identifier, person_identifier, title, file_name, media_type, "
      "description) VALUES (?, '0123456789abcdef0123456789abcdef', 't', 'f', 'm', ?)");
  for (const auto& row : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, hence the
    // reset before the next row.
    insert.bind(1, row.identifier).bind(2, row.description).run();
    insert.reset();
  }
  // The trigger aborts any UPDATE on documents. Moving a link out of a description needs such an
  // UPDATE, so the migration fails after it has begun.
  if (with_failing_update) {
    connection.execute_script(
        "CREATE TRIGGER refuse BEFORE UPDATE ON documents BEGIN SELECT RAISE(ABORT, 'refusé'); END;");
  }
}

}  // namespace

TEST(OpenDatabase, CreatesTheDirectoryAndTheWholeSchema) {
  TemporaryDirectory directory;
  // Neither "a" nor "b" exists yet, so opening must create two levels of directories; SQLite by
  // itself creates only the file.
  auto path = directory.path() / "a" / "b" / "corvanthel.sqlite3";
  auto connection = db::open_database(path);
  EXPECT_TRUE(std::filesystem::exists(path));

  // Rows of sqlite_master sorted by rowid come in creation order here, so the list pins the order
  // of the tables as well as their names.
  EXPECT_EQ(texts(connection,
                  "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                  "ORDER BY rowid"),
            (std::vector<std::string>{"persons", "professions", "person_situations", "parent_links",
                                      "unions", "documents", "events", "external_references",
                                      "imports", "tree_settings", "ignored_anomalies", "places",
                                      "gedcom_records"}));
  // The indexes SQLite makes itself for PRIMARY KEY and UNIQUE are filtered out, which leaves
  // those the schema creates by name.
  EXPECT_EQ(texts(connection,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                  "'sqlite_autoindex%' ORDER BY rowid"),
            (std::vector<std::string>{"persons_names", "parent_links_child", "unions_first",
                                      "unions_second", "documents_person", "events_person",
                                      "external_references_person"}));
  EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"),
            0);

  struct Case {
    const char* table;
    std::size_t count;
    std::vector<std::string> tail;
  };
  // Each case pins the total number of columns and the names of the last ones. For persons, the 16
  // names are the last 3 of the 18 columns in the older file plus 13 newer ones, and 18 + 13 = 31.
  // Inserting a column in the middle or reordering the tail breaks the test.
  const Case cases[] = {
      {"persons", 31, {"photo_file_name", "created_at", "updated_at", "birth_second_year",
                       "birth_second_month", "birth_second_day", "death_second_year",
                       "death_second_month", "death_second_day", "birth_age", "birth_age_reference",
                       "birth_source", "death_source", "source", "gedcom_extra", "provenance"}},
      {"unions", 25, {"end_reason", "start_second_year", "start_second_month", "start_second_day",
                      "end_second_year", "end_second_month", "end_second_day", "start_source",
                      "end_source", "gedcom_extra", "provenance"}},
      {"events", 25, {"description", "date_second_year", "date_second_month", "date_second_day",
                      "end_second_year", "end_second_month", "end_second_day", "date_source",
                      "end_source", "gedcom_extra", "provenance"}},
      {"documents", 9, {"created_at", "source_url", "provenance"}},
      {"parent_links", 4, {"kind", "provenance"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto names = columns(connection, c.table);
    // Must stop the test on a mismatch: with fewer columns than tail names, the subtraction from
    // end() below would step before the start of the vector.
    ASSERT_EQ(names.size(), c.count);
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       names.end()),
              c.tail);
  }
}

TEST(OpenDatabase, SetsForeignKeysWalAndTheFoldFunction) {
  TemporaryDirectory directory;
  auto connection = db::open_database(directory.path() / "tree.sqlite3");
  // SQLite keeps this setting per connection, not in the file, so every opening has to set it; the
  // cascades depend on it.
  EXPECT_EQ(integer(connection, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(optional_text(connection, "PRAGMA journal_mode"), "wal");
  // A transaction left open would make the caller's own BEGIN fail and could keep a lock on the
  // file.
  EXPECT_FALSE(connection.in_transaction());
  // Folding lowers case, drops accents and spreads a ligature over two letters: Œ becomes "oe".
  EXPECT_EQ(optional_text(connection, "SELECT fold('Œillet Émile')"), "oeillet emile");
  EXPECT_EQ(optional_text(connection, "SELECT fold(NULL)"), std::nullopt);
  // The cast relabels the bytes as text without checking them. FF can't occur in UTF-8, so fold
  // must raise an SQL error instead of returning a damaged string.
  EXPECT_THROW(optional_text(connection, "SELECT fold(CAST(X'FF41' AS TEXT))"), sqlite::DatabaseError);
}

TEST(OpenDatabase, AFileThatIsNoDatabaseIsRefusedWithSqlitesError) {
  TemporaryDirectory directory;
  auto path = directory.path() / "tree.sqlite3";
  {
    std::ofstream out(path);
    // A SQLite file starts with a fixed 16-byte string that this text lacks. The content can't be
    // empty, since SQLite takes an empty file for a new database. The enclosing scope flushes the
    // stream before the file is opened.
    out << "Ceci n'est pas une base de données, mais un texte assez long pour un en-tête.";
  }
  try {
    db::open_database(path);
    FAIL() << "opened";
  } catch (const sqlite::DatabaseError& error) {
    // sqlite3_open doesn't read the header, so the error comes from the first statement that
    // touches the file, and its code must reach the caller unchanged.
    EXPECT_EQ(error.code(), SQLITE_NOTADB);
  }
}

TEST(OpenDatabase, MemoryDatabaseMakesNoDirectoryAndKeepsItsJournal) {
  auto connection = db::open_database(":memory:");
  // An in-memory database can't use WAL; SQLite keeps the "memory" journal when asked for it, and
  // opening must accept that answer.
  EXPECT_EQ(optional_text(connection, "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM persons"), 0);
  // The name is passed as a path, so this makes sure it wasn't treated as a file or directory
  // under the working directory.
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST(OpenDatabase, ReopeningAnUpToDateFileChangesNothing) {
  TemporaryDirectory directory;
  auto path = directory.path() / "tree.sqlite3";
  std::int64_t schema_version = 0;
  {
    auto connection = db::open_database(path);
    connection.execute("INSERT INTO persons (identifier, first_name, last_name) VALUES (" +
                       std::string(PERSON) + ", 'Jean', 'Dupont')");
    // SQLite raises schema_version on every schema change, even one that ends with the same
    // tables.
    schema_version = integer(connection, "PRAGMA schema_version");
  }
  // data_version changes on a connection when a different connection commits, so both readings
  // must come from this one observer, which stays open across the second opening. The first
  // connection is already closed, so its insert is part of the starting value.
  auto observer = sqlite::Connection::open(path.string());
  std::int64_t data_version = integer(observer, "PRAGMA data_version");
  auto connection = db::open_database(path);
  EXPECT_EQ(integer(connection, "PRAGMA schema_version"), schema_version);
  EXPECT_EQ(integer(observer, "PRAGMA data_version"), data_version);
  EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM persons"), 1);
}

TEST(OpenDatabase, AnUpToDateFileOpensWhileTheAssistantHoldsTheWriteLock) {
  TemporaryDirectory directory;
  auto path = directory.path() / "tree.sqlite3";
  { db::open_database(path); }
  auto assistant = db::open_database(path);
  // BEGIN IMMEDIATE takes the write lock at once. WAL lets readers work beside one writer, so the
  // next opening succeeds only if it finds the file up to date without writing to it.
  assistant.execute_script("BEGIN IMMEDIATE");
  assistant.execute("INSERT INTO persons (identifier, first_name, last_name) VALUES (" +
                    std::string(PERSON) + ", 'Jean', 'Dupont')");
  auto connection = db::open_database(path);
  // The uncommitted row is invisible here. The helper's statement ends with the call, and its read
  // snapshot with it, so the same query after the COMMIT counts 1.
  EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM persons"), 0);
  assistant.execute_script("COMMIT");
  EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM persons"), 1);
}

TEST(OpenDatabase, MigratesAnOlderFileAndMovesTrailingLinksOnce) {
  TemporaryDirectory directory;
  auto path = directory.path() / "old.sqlite3";
  write_older_file(path);
  {
    auto connection = db::open_database(path);
    // The older file has 18 person columns and 7 document columns; the upgrade must bring both
    // tables to the counts of a new file.
    EXPECT_EQ(columns(connection, "persons").size(), 31u);
    EXPECT_EQ(columns(connection, "documents").size(), 9u);
    EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM places"), 0);
    EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM gedcom_records"), 0);
    // Rows that existed before the provenance column was added must get its default too, not NULL.
    EXPECT_EQ(optional_text(connection, "SELECT provenance FROM persons"), "user");
    EXPECT_EQ(optional_text(connection, "SELECT provenance FROM documents WHERE identifier = 'd1'"),
              "user");
    EXPECT_EQ(integer(connection,
                      "SELECT COUNT(*) FROM persons WHERE birth_second_year IS NULL AND "
                      "birth_age IS NULL AND source IS NULL AND gedcom_extra IS NULL"),
              1);

    struct Case {
      const char* identifier;
      std::optional<std::string> description;
      std::optional<std::string> url;
    };
    // The link must run to the end without a blank. In d3 the dots and space before it are
    // dropped, but its own final dot stays. In d4 the second link moves and the first remains in
    // the text. A description that was only a link, d1 or d2, becomes NULL and not an empty
    // string. d5 and d6 stay as they were, because words follow the link or the scheme is in
    // capitals.
    const Case cases[] = {
        {"d1", std::nullopt, "http://a.fr"},
        {"d2", std::nullopt, "http://a.fr"},
        {"d3", "Acte de naissance.\nVoir", "https://x.fr/a."},
        {"d4", "a http://b c", "http://d"},
        {"d5", "voir http://a.fr puis", std::nullopt},
        {"d6", "HTTP://A.FR", std::nullopt},
        {"d7", "Sans lien", std::nullopt},
        {"d8", "x", "http://a.http://b"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.identifier);
      auto row = connection.prepare_uncached(
          "SELECT description, source_url FROM documents WHERE identifier = ?");
      row.bind(1, c.identifier);
      ASSERT_TRUE(row.step());
      EXPECT_EQ(row.optional_text(0), c.description);
      EXPECT_EQ(row.optional_text(1), c.url);
    }
    // A file that already has the column never goes through the move again.
    connection.execute("UPDATE documents SET description = 'http://new.fr', source_url = NULL "
                       "WHERE identifier = 'd7'");
  }
  auto connection = db::open_database(path);
  // d7 now looks as d1 did before the migration, so a second move would have left NULL here.
  EXPECT_EQ(optional_text(connection, "SELECT description FROM documents WHERE identifier = 'd7'"),
            "http://new.fr");
}

TEST(OpenDatabase, AFailedMigrationLeavesTheOlderFileWhole) {
  TemporaryDirectory directory;
  auto path = directory.path() / "old.sqlite3";
  write_older_file(path, /*with_failing_update=*/true);
  // The trigger's error must reach the caller; a half-upgraded connection is never returned.
  EXPECT_THROW(db::open_database(path), sqlite::DatabaseError);
  {
    // A plain connection shows the file as the failure left it, since open_database would try the
    // migration again.
    auto connection = sqlite::Connection::open(path.string());
    // Neither the new column nor the new tables stayed: the next opening
    // starts again and moves the links.
    EXPECT_EQ(columns(connection, "documents").size(), 7u);
    EXPECT_EQ(columns(connection, "persons").size(), 18u);
    EXPECT_EQ(integer(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'places'"), 0);
    // Removes the one obstacle, so the next opening can complete the same migration.
    connection.execute("DROP TRIGGER refuse");
  }
  auto connection = db::open_database(path);
  EXPECT_EQ(optional_text(connection, "SELECT source_url FROM documents WHERE identifier = 'd1'"),
            "http://a.fr");
}

TEST(OpenDatabase, EnforcesChecksForeignKeysCascadesAndDefaults) {
  auto connection = db::open_database(":memory:");
  const std::string person = PERSON;
  const std::string other = OTHER;
  connection.execute("INSERT INTO persons (identifier, first_name, last_name) VALUES (" + person +
                     ", 'Jean', 'Dupont'), (" + other + ", 'Marie', 'Durand')");
  // In SQL, || gives NULL as soon as one operand is NULL, so this single comparison proves that
  // all three defaults were filled in. Both rows rely on the defaults, so either may come first.
  EXPECT_EQ(optional_text(connection, "SELECT gender || '/' || vital_status || '/' || provenance "
                                      "FROM persons LIMIT 1"),
            "unknown/unknown/user");

  struct Refused {
    const char* name;
    std::string sql;
  };
  // The first two break rules inside the row itself; the third names a person who doesn't exist
  // and is refused only while foreign keys are on.
  const Refused refused[] = {
      {"own parent", "INSERT INTO parent_links (parent_identifier, child_identifier) VALUES (" +
                         person + ", " + person + ")"},
      {"union with oneself",
       "INSERT INTO unions (identifier, first_partner_identifier, second_partner_identifier) "
       "VALUES ('u', " + person + ", " + person + ")"},
      {"missing person", "INSERT INTO events (identifier, person_identifier) VALUES ('e', "
                         "'99999999999999999999999999999999')"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    try {
      connection.execute(r.sql);
      ADD_FAILURE() << "accepted";
    } catch (const sqlite::DatabaseError& error) {
      // A misspelt column would throw DatabaseError as well; this tells a refused row from a
      // broken statement.
      EXPECT_TRUE(error.is_constraint_violation());
    }
  }

  // Puts one row in each remaining table. The person to be deleted is the child in parent_links
  // and the second partner in unions, so those rows must go even though the parent and first
  // partner stays. Inserts without a column list also fail if the table's number of columns
  // changes.
  connection.execute_script(
      "INSERT INTO professions VALUES (" + person + ", 0, 'forgeron');"
      "INSERT INTO person_situations VALUES (" + person + ", 'orphan');"
      "INSERT INTO parent_links (parent_identifier, child_identifier) VALUES (" + other + ", " +
      person + ");"
      "INSERT INTO unions (identifier, first_partner_identifier, second_partner_identifier) "
      "VALUES ('u', " + other + ", " + person + ");"
      "INSERT INTO documents (identifier, person_identifier, title, file_name, media_type) "
      "VALUES ('d', " + person + ", 't', 'f', 'm');"
      "INSERT INTO events (identifier, person_identifier) VALUES ('e', " + person + ");"
      "INSERT INTO external_references VALUES (" + person + ", 's', '@I1@');"
      "INSERT INTO tree_settings VALUES ('root_person', " + person + ");"
      "INSERT INTO ignored_anomalies VALUES ('k');"
      "INSERT INTO places (key, label, status) VALUES ('p', 'P', 'found');"
      "INSERT INTO imports (content_hash, source) VALUES ('h', 's');"
      "INSERT INTO gedcom_records (tag, text) VALUES ('SOUR', '0 SOUR');");
  EXPECT_EQ(optional_text(connection, "SELECT kind FROM parent_links"), "biological");
  EXPECT_EQ(optional_text(connection, "SELECT kind FROM unions"), "unknown");
  EXPECT_EQ(optional_text(connection, "SELECT kind FROM events"), "other");

  // One DELETE has to clear all seven tables that refer to the person, with no other statement
  // helping.
  connection.execute("DELETE FROM persons WHERE identifier = " + person);
  for (const char* table : {"professions", "person_situations", "parent_links", "unions",
                            "documents", "events", "external_references"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(integer(connection, std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  // These rows don't depend on a person. That includes the tree_settings row, whose value is the
  // deleted identifier: it is kept as plain text and outlives the person.
  for (const char* table :
       {"tree_settings", "ignored_anomalies", "places", "imports", "gedcom_records"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(integer(connection, std::string("SELECT COUNT(*) FROM ") + table), 1);
  }
}

TEST(SplitTrailingLink, SplitsOnlyADescriptionThatEndsWithALink) {
  struct Case {
    const char* name;
    std::string description;
    bool matches;
    std::optional<std::string> text;
    std::string url;
  };
  const Case cases[] = {
      {"link only", "http://a.fr", true, std::nullopt, "http://a.fr"},
      {"blanks around", "\u00a0 http://a.fr \n", true, std::nullopt, "http://a.fr"},
      {"text, dots, link", "Acte.\nVoir... https://x.fr/a.", true, "Acte.\nVoir", "https://x.fr/a."},
      {"two links", "a http://b c http://d", true, "a http://b c", "http://d"},
      {"scheme glued to text", "xhttp://a.http://b", true, "x", "http://a.http://b"},
      {"words after the link", "voir http://a.fr puis", false, std::nullopt, ""},
      {"capital scheme", "HTTP://A.FR", false, std::nullopt, ""},
      {"scheme alone", "http://", false, std::nullopt, ""},
      {"empty", "", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = db::detail::split_trailing_link(c.description);
    // Stops the test if the outcome differs from the expected one, so past this point an empty
    // link means the case expected no match.
    ASSERT_EQ(link.has_value(), c.matches);
    if (!link) continue;
    EXPECT_EQ(link->text, c.text);
    EXPECT_EQ(link->url, c.url);
  }
}
