// Whole imported trees, written all or nothing, and the records of imports
// (external references, kept GEDCOM records, imported files).
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_records.hpp"
#include "corvanthel/storage/text_folding.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

void FamilyRepository::import_records(const ImportRecords& records) {
  static const std::string insert_person = detail::insert_sql("persons", PERSON_COLUMNS);
  static const std::string insert_union = detail::insert_sql("unions", UNION_COLUMNS);
  static const std::string insert_event = detail::insert_sql("events", EVENT_COLUMNS);
  static const std::string insert_document = detail::insert_sql("documents", DOCUMENT_COLUMNS);

  // Each table: one prepared statement run for every row, in input order.
  // Plain inserts: a row that breaks a key or a constraint fails the whole
  // call, which rolls back everything written before it.
  auto each = [](sqlite::Statement& statement, auto&& bind) {
    bind(statement);
    statement.run();
    statement.reset();
  };
  transaction([&](sqlite::Connection& connection) {
    {
      auto insert = connection.prepare(insert_person);
      for (const Person& person : records.persons) {
        each(insert, [&](sqlite::Statement& s) { s.bind_all(detail::person_values(person)); });
      }
    }
    {
      auto insert = connection.prepare(
          "INSERT INTO professions (person_identifier, position, name) VALUES (?, ?, ?)");
      for (const Person& person : records.persons) {
        std::int64_t position = 0;
        for (const auto& name : person.professions) {
          each(insert, [&](sqlite::Statement& s) {
            s.bind(1, person.identifier).bind(2, position++).bind(3, name);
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
            s.bind(1, person.identifier).bind(2, models::to_value(situation));
          });
        }
      }
    }
    {
      auto insert = connection.prepare(
          "INSERT INTO parent_links (parent_identifier, child_identifier, kind, provenance) "
          "VALUES (?, ?, ?, ?)");
      for (const auto& link : records.parent_links) {
        each(insert, [&](sqlite::Statement& s) {
          s.bind(1, link.parent_identifier())
              .bind(2, link.child_identifier())
              .bind(3, models::to_value(link.kind()))
              .bind(4, models::to_value(link.provenance()));
        });
      }
    }
    {
      auto insert = connection.prepare(insert_union);
      for (const auto& union_record : records.unions) {
        each(insert,
             [&](sqlite::Statement& s) { s.bind_all(detail::union_values(union_record)); });
      }
    }
    {
      auto insert = connection.prepare(
          "INSERT INTO external_references (person_identifier, source, reference) "
          "VALUES (?, ?, ?)");
      for (const auto& reference : records.references) {
        each(insert, [&](sqlite::Statement& s) {
          s.bind(1, reference.person_identifier)
              .bind(2, reference.source)
              .bind(3, reference.reference);
        });
      }
    }
    if (!records.events.empty()) {
      auto insert = connection.prepare(insert_event);
      for (const auto& event : records.events) {
        each(insert, [&](sqlite::Statement& s) { s.bind_all(detail::person_event_values(event)); });
      }
    }
    if (!records.documents.empty()) {
      auto insert = connection.prepare(insert_document);
      for (const auto& document : records.documents) {
        each(insert, [&](sqlite::Statement& s) { s.bind_all(detail::document_values(document)); });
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
  std::lock_guard guard(lock_);
  auto select =
      open_connection().prepare("SELECT xref, tag, text FROM gedcom_records ORDER BY position");
  while (select.step()) {
    records.push_back(KeptRecord{select.optional_text(0), select.text(1), select.text(2)});
  }
  return records;
}

ReferencesByPerson FamilyRepository::external_references() {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    std::lock_guard guard(lock_);
    auto select = open_connection().prepare(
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
  std::lock_guard guard(lock_);
  auto select =
      open_connection().prepare("SELECT imported_at FROM imports WHERE content_hash = ?");
  select.bind(1, content_hash);
  if (!select.step()) return std::nullopt;
  return select.text(0);
}

std::int64_t FamilyRepository::count_references(const std::string& source) {
  // References of files identified by their content carry "<source>@<hash>";
  // older ones the bare source name.
  const std::string pattern = text_folding::escape_like(source) + "@%";
  std::lock_guard guard(lock_);
  auto select = open_connection().prepare(
      "SELECT COUNT(*) FROM external_references WHERE source = ? OR source LIKE ? ESCAPE '\\'");
  select.bind(1, source).bind(2, pattern);
  select.step();
  return select.integer(0);
}

}  // namespace corvanthel::storage::repository
