// Document records. The files themselves live in the profile's file store,
// which the callers keep in step with these rows.
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;
using models::Document;

namespace {

// The text is built once, on the first call, and shared by the readers below. Each appends its own
// WHERE or ORDER BY with operator+, which makes a new string and leaves this one unchanged.
const std::string& select_documents_sql() {
  static const std::string sql = detail::select_sql("documents", DOCUMENT_COLUMNS);
  return sql;
}

}  // namespace

Document FamilyRepository::add_document(const Document& document) {
  static const std::string sql = detail::insert_sql("documents", DOCUMENT_COLUMNS);
  transaction([&](sqlite::Connection& connection) {
    // The person is not looked up: the foreign key refuses a document of
    // nobody, and that integrity error is the caller's signal.
    connection.prepare(sql).bind_all(detail::document_values(document)).run();
  });
  return document;
}

std::vector<Document> FamilyRepository::list_documents(const std::string& person_identifier) {
  // Rows are gathered in stored form while the read access is held, and become Document values
  // only after the block has released it, so the conversion does not prolong the access.
  std::vector<detail::StoredDocument> rows;
  {
    const ReadAccess access = read_access();
    // The rowid settles ties: two documents with the same created_at come out in rowid order, so
    // the listing stays stable between calls.
    auto select = access.connection().prepare(select_documents_sql() +
                                              " WHERE person_identifier = ? ORDER BY created_at, rowid");
    select.bind(1, person_identifier);
    detail::DocumentRowReader reader(select);
    while (select.step()) rows.push_back(reader.read(select));
  }
  std::vector<Document> documents;
  documents.reserve(rows.size());
  for (auto& row : rows) documents.push_back(detail::document_from_stored(std::move(row)));
  return documents;
}

// One sorted scan is split by person, so each list keeps the order list_documents gives. Entries
// come from rows alone: a person without documents has none.
DocumentsByPerson FamilyRepository::documents_by_person() {
  std::vector<detail::StoredDocument> rows;
  {
    const ReadAccess access = read_access();
    auto select = access.connection().prepare(select_documents_sql() + " ORDER BY created_at, rowid");
    detail::DocumentRowReader reader(select);
    while (select.step()) rows.push_back(reader.read(select));
  }
  DocumentsByPerson documents;
  for (auto& row : rows) {
    auto document = detail::document_from_stored(std::move(row));
    // std::move is only a cast here: the person's list is found before push_back moves the
    // document, so the identifier is still intact when it serves as the key.
    documents.get_or_insert(document.person_identifier()).push_back(std::move(document));
  }
  return documents;
}

Document FamilyRepository::get_document(const std::string& identifier) {
  std::optional<detail::StoredDocument> stored;
  {
    const ReadAccess access = read_access();
    auto select = access.connection().prepare(select_documents_sql() + " WHERE identifier = ?");
    select.bind(1, identifier);
    if (select.step()) stored = detail::DocumentRowReader(select).read(select);
  }
  // No row is told apart from a row by the empty optional, and the error is raised once the read
  // access is released.
  if (!stored) throw support::NotFoundError(identifier);
  return detail::document_from_stored(std::move(*stored));
}

Document FamilyRepository::update_document(const Document& document) {
  transaction([&](sqlite::Connection& connection) {
    // The person, the provenance and the creation time stay as stored.
    connection
        .prepare(
            "UPDATE documents SET title = ?, file_name = ?, media_type = ?, description = ?, "
            "source_url = ? WHERE identifier = ?")
        .bind(1, document.title())
        .bind(2, document.file_name())
        .bind(3, document.media_type())
        .bind(4, document.description())
        .bind(5, document.source_url())
        .bind(6, document.identifier())
        .run();
    // SQLite counts the rows the WHERE clause matched, even if the new values equal the old, so
    // saving an unchanged document is no error; zero means the identifier is unknown.
    if (connection.changes() == 0) throw support::NotFoundError(document.identifier());
  });
  // This is the caller's argument, not the row read back: its person, provenance and creation time
  // are not compared with the stored ones.
  return document;
}

// Only the row is deleted. Whether another document or a photo still uses the file is a question
// for names_stored_file.
void FamilyRepository::remove_document(const std::string& identifier) {
  transaction([&](sqlite::Connection& connection) {
    connection.prepare("DELETE FROM documents WHERE identifier = ?").bind(1, identifier).run();
    if (connection.changes() == 0) throw support::NotFoundError(identifier);
  });
}

// Document names come first, in list order, then the photo: documents a and b with photo p give a,
// b, p. A name used twice is listed twice.
std::vector<std::string> FamilyRepository::file_names_of_person(const std::string& identifier) {
  Person person = get_person(identifier);
  std::vector<std::string> names;
  for (const auto& document : list_documents(identifier)) names.push_back(document.file_name());
  if (person.photo_file_name && !person.photo_file_name->empty()) {
    names.push_back(*person.photo_file_name);
  }
  return names;
}

bool FamilyRepository::names_stored_file(const std::string& file_name) {
  const ReadAccess access = read_access();
  auto select = access.connection().prepare(
      "SELECT EXISTS (SELECT 1 FROM persons WHERE photo_file_name = ?) "
      "OR EXISTS (SELECT 1 FROM documents WHERE file_name = ?)");
  select.bind(1, file_name).bind(2, file_name);
  // The SELECT has no FROM, so it yields a single row holding 0 or 1.
  return select.step() && select.integer(0) != 0;
}

}  // namespace corvanthel::storage::repository
