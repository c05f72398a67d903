// Whole imported trees, written all or nothing, and the records of imports
// (external references, kept GEDCOM records, imported files).
#include <sqlite3.h>

#include <unordered_set>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/storage/text_folding.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

namespace {

// Imports at least this large (in rows of one table, and no smaller than
// what the table already holds) build that table's secondary indexes once,
// after their rows, instead of row by row: the identifiers are random, and
// each row would otherwise land on a random page of every index.
constexpr std::size_t LARGE_IMPORT_ROWS = 50000;

struct SecondaryIndex {
  const char* table;
  const char* name;
  const char* create;  // as the profile schema creates it
};
constexpr SecondaryIndex SECONDARY_INDEXES[] = {
    {"persons", "persons_names", "CREATE INDEX persons_names ON persons (last_name, first_name)"},
    {"parent_links", "parent_links_child",
     "CREATE INDEX parent_links_child ON parent_links (child_identifier)"},
    {"unions", "unions_first", "CREATE INDEX unions_first ON unions (first_partner_identifier)"},
    {"unions", "unions_second", "CREATE INDEX unions_second ON unions (second_partner_identifier)"},
    {"events", "events_person", "CREATE INDEX events_person ON events (person_identifier)"},
};

bool is_large(sqlite::Connection& connection, const char* table, std::size_t rows) {
  if (rows < LARGE_IMPORT_ROWS) return false;
  // Only the constant names above reach the text of the statement.
  auto select = connection.prepare(std::string("SELECT COALESCE(MAX(rowid), 0) FROM ") + table);
  select.step();
  return static_cast<std::int64_t>(rows) >= select.integer(0);
}

// Drops the table's secondary indexes that have exactly the schema's form;
// returns the statements that create them again. Runs inside the import's
// transaction, so a failure restores them with everything else.
std::vector<std::string> drop_secondary_indexes(sqlite::Connection& connection, const char* table) {
  std::vector<std::string> dropped;
  for (const auto& index : SECONDARY_INDEXES) {
    if (std::string_view(index.table) != table) continue;
    {
      // Finished before the schema changes: SQLite refuses to drop an index
      // while a statement on its connection is still running.
      auto select = connection.prepare(
          "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ? AND tbl_name = ?");
      select.bind(1, index.name).bind(2, index.table);
      if (!select.step() || select.optional_text(0) != std::optional<std::string>(index.create)) {
        continue;
      }
    }
    connection.execute(std::string("DROP INDEX ") + index.name);
    dropped.emplace_back(index.create);
  }
  return dropped;
}

// The foreign keys of a large import, tested in memory: every person named
// is among the new persons or already stored. The error is the one SQLite
// gives for the row it would refuse.
class PersonCheck {
 public:
  PersonCheck(sqlite::Connection& connection, const std::vector<Person>& persons)
      : connection_(connection) {
    known_.reserve(persons.size());
    for (const auto& person : persons) known_.insert(person.identifier);
  }
  void require(const std::string& identifier) {
    if (known_.contains(identifier)) return;
    auto select = connection_.prepare("SELECT 1 FROM persons WHERE identifier = ?");
    select.bind(1, identifier);
    if (!select.step()) {
      throw sqlite::DatabaseError("FOREIGN KEY constraint failed", SQLITE_CONSTRAINT,
                                  SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    known_.insert(identifier);
  }

 private:
  sqlite::Connection& connection_;
  std::unordered_set<std::string_view> known_;
};

}  // namespace

void FamilyRepository::import_records(const ImportRecords& records) {
  static const std::string insert_person = detail::insert_sql("persons", PERSON_COLUMNS);
  static const std::string insert_union = detail::insert_sql("unions", UNION_COLUMNS);
  static const std::string insert_event = detail::insert_sql("events", EVENT_COLUMNS);
  static const std::string insert_document = detail::insert_sql("documents", DOCUMENT_COLUMNS);

  // Each table: one prepared statement run for every row, in input order.
  // Plain inserts: a row that breaks a key or a constraint fails the whole
  // call, which rolls back everything written before it.
  // Every parameter is bound again for each row, and the texts are read in
  // place from the records (or from the row's values, alive until the run).
  auto each = [](sqlite::Statement& statement, auto&& bind) {
    bind(statement);
    statement.run();
    statement.rewind();
  };
  auto each_row = [](sqlite::Statement& statement, const std::vector<sqlite::Value>& values) {
    statement.bind_all_in_place(values);
    statement.run();
    statement.rewind();
  };
  const std::size_t total_rows = records.persons.size() + records.parent_links.size() +
                                 records.unions.size() + records.references.size() +
                                 records.events.size() + records.documents.size();
  std::lock_guard guard(lock_);
  sqlite::Connection& own = open_connection();
  // A large tree has its foreign keys tested in memory (PersonCheck) rather
  // than by a lookup per row; the pragma only takes effect outside a
  // transaction, and only on this connection.
  const bool check_in_memory = total_rows >= LARGE_IMPORT_ROWS && !in_transaction_;
  struct ForeignKeys {
    sqlite::Connection& connection;
    bool off;
    ~ForeignKeys() {
      if (!off) return;
      try {
        connection.execute("PRAGMA foreign_keys = ON");
      } catch (...) {
        // Only a closed or broken connection refuses it, and such a
        // connection runs nothing more.
      }
    }
  } foreign_keys{own, check_in_memory};
  if (check_in_memory) own.execute("PRAGMA foreign_keys = OFF");

  transaction([&](sqlite::Connection& connection) {
    std::optional<PersonCheck> check;
    if (check_in_memory) check.emplace(connection, records.persons);
    auto require = [&](const std::string& identifier) {
      if (check) check->require(identifier);
    };
    // Secondary indexes of a table dropped before its rows, built after.
    auto begin_table = [&](const char* table, std::size_t rows) {
      return is_large(connection, table, rows) ? drop_secondary_indexes(connection, table)
                                               : std::vector<std::string>{};
    };
    auto end_table = [&](const std::vector<std::string>& creates) {
      for (const auto& create : creates) connection.execute(create);
    };
    {
      auto indexes = begin_table("persons", records.persons.size());
      auto insert = connection.prepare(insert_person);
      for (const Person& person : records.persons) {
        each_row(insert, detail::person_values(person));
      }
      end_table(indexes);
    }
    {
      auto insert = connection.prepare(
          "INSERT INTO professions (person_identifier, position, name) VALUES (?, ?, ?)");
      for (const Person& person : records.persons) {
        std::int64_t position = 0;
        for (const auto& name : person.professions) {
          each(insert, [&](sqlite::Statement& s) {
            s.bind_in_place(1, person.identifier).bind(2, position++).bind_in_place(3, name);
          });
        }
      }
    }
    {
      auto insert = connection.prepare(
          "INSERT INTO person_situations (person_identifier, situation) VALUES (?, ?)");
      for (const Person& person : records.persons) {
        // The set iterates in the order of the situations' value texts.
        for (PersonSituation situation : person.situations) {
          each(insert, [&](sqlite::Statement& s) {
            s.bind_in_place(1, person.identifier).bind_in_place(2, models::to_value(situation));
          });
        }
      }
    }
    {
      auto indexes = begin_table("parent_links", records.parent_links.size());
      auto insert = connection.prepare(
          "INSERT INTO parent_links (parent_identifier, child_identifier, kind, provenance) "
          "VALUES (?, ?, ?, ?)");
      for (const auto& link : records.parent_links) {
        require(link.parent_identifier());
        require(link.child_identifier());
        each(insert, [&](sqlite::Statement& s) {
          s.bind_in_place(1, link.parent_identifier())
              .bind_in_place(2, link.child_identifier())
              .bind_in_place(3, models::to_value(link.kind()))
              .bind_in_place(4, models::to_value(link.provenance()));
        });
      }
      end_table(indexes);
    }
    {
      auto indexes = begin_table("unions", records.unions.size());
      auto insert = connection.prepare(insert_union);
      for (const auto& union_record : records.unions) {
        require(union_record.first_partner_identifier());
        require(union_record.second_partner_identifier());
        each_row(insert, detail::union_values(union_record));
      }
      end_table(indexes);
    }
    {
      auto insert = connection.prepare(
          "INSERT INTO external_references (person_identifier, source, reference) "
          "VALUES (?, ?, ?)");
      for (const auto& reference : records.references) {
        require(reference.person_identifier);
        each(insert, [&](sqlite::Statement& s) {
          s.bind(1, reference.person_identifier)
              .bind(2, reference.source)
              .bind(3, reference.reference);
        });
      }
    }
    if (!records.events.empty()) {
      auto indexes = begin_table("events", records.events.size());
      auto insert = connection.prepare(insert_event);
      for (const auto& event : records.events) {
        require(event.person_identifier());
        each_row(insert, detail::person_event_values(event));
      }
      end_table(indexes);
    }
    if (!records.documents.empty()) {
      auto insert = connection.prepare(insert_document);
      for (const auto& document : records.documents) {
        require(document.person_identifier());
        each_row(insert, detail::document_values(document));
      }
    }
    if (!records.gedcom_records.empty()) {
      auto insert = connection.prepare(
          "INSERT INTO gedcom_records (xref, tag, text, import_source) VALUES (?, ?, ?, ?)");
      std::optional<std::string> source;
      if (records.imported_file) source = records.imported_file->source;
      for (const auto& record : records.gedcom_records) {
        each(insert, [&](sqlite::Statement& s) {
          s.bind(1, record.xref).bind(2, record.tag).bind(3, record.text).bind(4, source);
        });
      }
    }
    if (records.imported_file) {
      connection.prepare("INSERT INTO imports (content_hash, source) VALUES (?, ?)")
          .bind(1, records.imported_file->content_hash)
          .bind(2, records.imported_file->source)
          .run();
    }
  });
}

std::vector<KeptRecord> FamilyRepository::gedcom_records() {
  std::vector<KeptRecord> records;
  const ReadAccess access = read_access();
  auto select = access.connection().prepare("SELECT xref, tag, text FROM gedcom_records ORDER BY position");
  while (select.step()) {
    records.push_back(KeptRecord{select.optional_text(0), select.text(1), select.text(2)});
  }
  return records;
}

ReferencesByPerson FamilyRepository::external_references() {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    const ReadAccess access = read_access();
    auto select = access.connection().prepare(
        "SELECT person_identifier, reference FROM external_references ORDER BY rowid");
    while (select.step()) rows.emplace_back(select.text(0), select.text(1));
  }
  ReferencesByPerson references;
  for (auto& [person, reference] : rows) {
    references.get_or_insert(person).push_back(std::move(reference));
  }
  return references;
}

std::optional<std::string> FamilyRepository::import_date(const std::string& content_hash) {
  const ReadAccess access = read_access();
  auto select = access.connection().prepare("SELECT imported_at FROM imports WHERE content_hash = ?");
  select.bind(1, content_hash);
  if (!select.step()) return std::nullopt;
  return select.text(0);
}

std::int64_t FamilyRepository::count_references(const std::string& source) {
  // References of files identified by their content carry "<source>@<hash>";
  // older ones the bare source name.
  const std::string pattern = text_folding::escape_like(source) + "@%";
  const ReadAccess access = read_access();
  auto select = access.connection().prepare(
      "SELECT COUNT(*) FROM external_references WHERE source = ? OR source LIKE ? ESCAPE '\\'");
  select.bind(1, source).bind(2, pattern);
  select.step();
  return select.integer(0);
}

}  // namespace corvanthel::storage::repository
