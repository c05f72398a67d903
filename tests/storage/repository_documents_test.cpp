// Document records on a real profile database: order, what an update
// changes, and the stored file names of a person.
#include "tests/fixtures/storage.hpp"

using corvanthel::testing::StoredPersons;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
namespace sqlite = corvanthel::storage::sqlite;
using models::Document;

namespace {

// Stores documents for two persons and checks their listing order, what an update may change,
// which error a refused call gives and the file names collected for a person. Documents are
// written through the repository; the assistant's connection sets the creation times and empty
// photo names that a test needs. Updates return the record they were given, so the tests read the
// document again to see what was really stored.
class Documents : public StoredPersons<2> {
 protected:
  // Reduces a listing to its file names in the order received, so that one comparison checks both
  // content and order.
  std::vector<std::string> files_of(const std::vector<Document>& documents) {
    std::vector<std::string> files;
    for (const auto& document : documents) files.push_back(document.file_name());
    return files;
  }
};

}  // namespace

TEST_F(Documents, OldestComeFirstThenInTheOrderOfInsertion) {
  // b.pdf goes in before a.pdf, so a listing sorted by name would fail. The expected order holds
  // whether or not both get the same creation second, because insertion order decides between
  // equal times.
  repository().add_document(document_of(10, 1, "b.pdf"));
  repository().add_document(document_of(11, 1, "a.pdf"));
  repository().add_document(document_of(12, 2, "c.pdf"));
  // A document of an earlier second goes first, whatever its insertion.
  repository().add_document(document_of(13, 1, "old.pdf"));
  assistant_runs("UPDATE documents SET created_at = '2000-01-01 00:00:00' WHERE identifier = '" +
                 id(13) + "'");
  EXPECT_EQ(files_of(repository().list_documents(id(1))),
            (std::vector<std::string>{"old.pdf", "b.pdf", "a.pdf"}));
  auto all = repository().documents_by_person();
  // Stops the test here if entries are missing, since the next lines dereference the first entry
  // and the list of person 2.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin()->first, id(1));
  EXPECT_EQ(files_of(*all.get(id(2))), std::vector<std::string>{"c.pdf"});
  EXPECT_TRUE(repository().list_documents(id(99)).empty());
  repository().remove_document(id(12));
  // Once its last document is gone a person has no entry at all, so get gives null and not an
  // empty list. list_documents, by contrast, gives an empty list even for an unknown person.
  EXPECT_EQ(repository().documents_by_person().get(id(2)), nullptr);
}

TEST_F(Documents, RoundTripWithAndWithoutOptionalFields) {
  Document full(id(10), id(1), "Acte", "f.pdf", "application/pdf", "Naissance",
                "https://archives.example/1", models::Provenance::AI);
  EXPECT_EQ(repository().add_document(full), full);
  EXPECT_EQ(repository().get_document(id(10)), full);
  repository().add_document(document_of(11, 1, "g.pdf"));
  auto bare = repository().get_document(id(11));
  // Absent optional fields must come back as absent, not as empty text.
  EXPECT_EQ(bare.description(), std::nullopt);
  EXPECT_EQ(bare.source_url(), std::nullopt);
}

TEST_F(Documents, UpdateChangesTheFiveColumnsOnly) {
  repository().add_document(Document(id(10), id(1), "Acte", "f.pdf", "application/pdf",
                                     std::nullopt, std::nullopt, models::Provenance::AI));
  // Differs from the stored document in person and provenance as well as in the five columns, to
  // show that those two are not written.
  Document given(id(10), id(2), "Lettre", "l.txt", "text/plain", "d", "https://x.example",
                 models::Provenance::USER);
  EXPECT_EQ(repository().update_document(given), given);
  // An update that alters no value must still count as having found its document and must not
  // throw NotFoundError.
  EXPECT_EQ(repository().update_document(given), given) << "the same values again";
  auto stored = repository().get_document(id(10));
  // The document is found by its identifier alone and stays with person 1, although the given
  // record names person 2. Events behave differently: an update under another person does not find
  // them.
  EXPECT_EQ(stored.person_identifier(), id(1));
  EXPECT_EQ(stored.provenance(), models::Provenance::AI);
  EXPECT_EQ(stored.title(), "Lettre");
  EXPECT_EQ(stored.source_url(), "https://x.example");
}

TEST_F(Documents, MissingDocumentsAndRefusedInserts) {
  EXPECT_THROW(repository().update_document(document_of(10, 1, "x")), corvanthel::support::NotFoundError);
  repository().add_document(document_of(10, 1, "f.pdf"));
  repository().remove_document(id(10));
  EXPECT_THROW(repository().remove_document(id(10)), corvanthel::support::NotFoundError);
  EXPECT_THROW(repository().get_document(id(10)), corvanthel::support::NotFoundError);
  // The integrity error of the database, not a lookup error of ours.
  EXPECT_THROW(repository().add_document(document_of(11, 99, "f.pdf")), sqlite::DatabaseError);
  repository().add_document(document_of(12, 1, "f.pdf"));
  // The identifier is unique across persons, so person 2 cannot reuse the one that person 1 holds.
  EXPECT_THROW(repository().add_document(document_of(12, 2, "g.pdf")), sqlite::DatabaseError);
  // Document 10 was removed, 11 was refused and 12 was stored once, which leaves one row.
  EXPECT_EQ(*assistant_integer("SELECT COUNT(*) FROM documents"), 1);
}

TEST_F(Documents, TheFilesOfAPersonAreItsDocumentsThenItsPhoto) {
  // A known person without files gives an empty list; an unknown one throws, as checked further
  // down.
  EXPECT_TRUE(repository().file_names_of_person(id(1)).empty());
  repository().add_document(document_of(10, 1, "a.pdf"));
  repository().add_document(document_of(11, 1, "b.pdf"));
  auto fields = person(1).fields();
  fields.photo_file_name = "p.jpg";
  repository().update_person(models::Person(fields));
  EXPECT_EQ(repository().file_names_of_person(id(1)),
            (std::vector<std::string>{"a.pdf", "b.pdf", "p.jpg"}));
  // An empty photo name counts as no photo, so the list ends with the documents and holds no empty
  // name.
  assistant_runs("UPDATE persons SET photo_file_name = ''");
  EXPECT_EQ(repository().file_names_of_person(id(1)), (std::vector<std::string>{"a.pdf", "b.pdf"}));
  EXPECT_THROW(repository().file_names_of_person(id(99)), corvanthel::support::NotFoundError);
  // Deleting the person drops its records, never the files.
  repository().delete_person(id(1));
  EXPECT_EQ(*assistant_integer("SELECT COUNT(*) FROM documents"), 0);
}
