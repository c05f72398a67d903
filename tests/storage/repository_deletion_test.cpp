// Deletion of persons on a real profile database: what goes with them, what
// stays, the counts beforehand and the stored files left without a user.
#include "tests/fixtures/storage.hpp"

using corvanthel::testing::StoredPersons;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
using models::LifeEvent;
using models::PartialDate;
using Strings = std::vector<std::string>;

namespace {

// Deletes persons from a small family and checks which rows go with them, which birth references
// are released and which file names are handed back. Tests start from the family built in SetUp,
// and the assistant's connection adds states that come from another writer. Row counts and raw
// columns are read beside the repository's own answers, so a result can be checked even for a
// person that no longer loads as a record. delete_person needs an existing person, while
// delete_persons takes a set and passes over identifiers of nobody.
class Deletion : public StoredPersons<5> {
 protected:
  // 1 and 2 united (union 10), parents of 3; 4 a partner of 3 (union 11);
  // 5 alone, the root. Person 2 was born aged 25 at union 10, person 4 aged
  // 20 at union 11. Photos: 1 "p1.jpg", 3 "shared.jpg", 5 "shared.jpg".
  void SetUp() override {
    StoredPersons::SetUp();
    repository().add_union(union_of(10, 1, 2, {.start = LifeEvent(PartialDate(1900))}));
    repository().add_union(union_of(11, 3, 4, {.start = LifeEvent(PartialDate(1930))}));
    repository().add_parent_link(link(1, 3));
    repository().add_parent_link(link(2, 3));
    repository().add_event(event_of(20, 3));
    repository().add_document(document_of(30, 3, "d3.pdf"));
    repository().add_document(document_of(31, 5, "d5.pdf"));
    // The unions must be stored by now, because the birth years are counted back from their start:
    // 1900 - 25 = 1875 for person 2 and 1930 - 20 = 1910 for person 4.
    born_at(2, 25, 10);
    born_at(4, 20, 11);
    with_photo(1, "p1.jpg");
    with_photo(3, "shared.jpg");
    with_photo(5, "shared.jpg");
    repository().set_root(id(5));
    // Comes after the other writes, so that a deletion that stamps a remaining person shows up
    // against this old time.
    assistant_runs("UPDATE persons SET updated_at = '2000-01-01 00:00:00'");
  }
  // Starts from the stored record and replaces one field, so the update writes the other fields
  // back as they were.
  void born_at(int number, int age, int union_number) {
    auto fields = repository().get_person(id(number)).fields();
    fields.birth_from_age = models::BirthFromAge(age, "union:" + id(union_number));
    repository().update_person(models::Person(fields));
  }
  void with_photo(int number, const std::string& name) {
    auto fields = repository().get_person(id(number)).fields();
    fields.photo_file_name = name;
    repository().update_person(models::Person(fields));
  }
};

}  // namespace

TEST_F(Deletion, DeletingOnePersonTakesItsPiecesAndReleasesAgeLinks) {
  // The single deletion lists shared.jpg although person 5 still uses it; delete_persons leaves
  // such a name out. A caller must not remove files from this list without checking for other
  // users.
  EXPECT_EQ(repository().delete_person(id(3)), (Strings{"d3.pdf", "shared.jpg"}));
  EXPECT_EQ(rows_of("persons"), 4);
  EXPECT_EQ(rows_of("parent_links"), 0);
  EXPECT_EQ(rows_of("unions"), 1);
  EXPECT_EQ(rows_of("events"), 0);
  EXPECT_EQ(rows_of("documents"), 1);
  // The partner keeps the birth calculated at the union that went.
  EXPECT_EQ(column_of(4, "birth_year"), "1910");
  // Only the tie to union 11 is cut: the age goes, while the year 1930 - 20 = 1910 remains as a
  // plain value.
  EXPECT_EQ(column_of(4, "birth_age"), std::nullopt);
  EXPECT_EQ(column_of(4, "updated_at"), "2000-01-01 00:00:00");
  // Union 10 does not involve person 3, so the reference to it must survive.
  EXPECT_EQ(column_of(2, "birth_age_reference"), "union:" + id(10));
  EXPECT_EQ(repository().root_identifier(), id(5));
  // Deleting the root removes the settings row itself, not just the identifier in it.
  repository().delete_person(id(5));
  EXPECT_EQ(repository().root_identifier(), std::nullopt);
  EXPECT_EQ(rows_of("tree_settings"), 0);
}

TEST_F(Deletion, ARowThatIsNoValidPersonIsDeletedWithItsFilesListedOldestDocumentFirst) {
  // Written by another program: no names, a photo, two documents whose
  // insertion order differs from their dates, one file name that is no text.
  assistant_runs("UPDATE persons SET first_name = '', last_name = '', photo_file_name = 'face.png' "
                 "WHERE identifier = '" + id(4) + "';"
                 "INSERT INTO documents (identifier, person_identifier, title, file_name, media_type, created_at) "
                 "VALUES ('" + id(40) + "', '" + id(4) + "', 'B', 'new.pdf', 'application/pdf', '2020-01-01'),"
                 "('" + id(41) + "', '" + id(4) + "', 'A', 'old.pdf', 'application/pdf', '2010-01-01'),"
                 "('" + id(42) + "', '" + id(4) + "', 'C', x'00ff', 'application/pdf', '2015-01-01');");
  // The record refuses this row, so the deletion has to work from the columns without building a
  // person first.
  EXPECT_THROW(repository().get_person(id(4)), models::DomainError);
  // By date the documents run 2010, 2015, 2020; the one of 2015 has a blob as its name and is left
  // out of the list, and the photo follows the documents.
  EXPECT_EQ(repository().delete_person(id(4)), (Strings{"old.pdf", "new.pdf", "face.png"}));
  EXPECT_EQ(rows_of("persons"), 4);
  EXPECT_EQ(rows_of("unions"), 1);
  // All three added rows are gone, the one with the blob name included, which leaves documents 30
  // and 31.
  EXPECT_EQ(rows_of("documents"), 2);
  EXPECT_THROW(repository().delete_person(id(4)), corvanthel::support::NotFoundError);
}

TEST_F(Deletion, DeletingNobodyChangesNothing) {
  EXPECT_THROW(repository().delete_person(id(9)), corvanthel::support::NotFoundError);
  EXPECT_EQ(rows_of("persons"), 5);
  EXPECT_EQ(repository().root_identifier(), id(5));
  EXPECT_EQ(column_of(4, "birth_age"), "20");
}

TEST_F(Deletion, TheSummaryCountsWhatWouldGo) {
  // Gives persons 1 and 2 different provenances, so that the summary can tell them apart.
  assistant_runs("UPDATE persons SET provenance = 'ai_reviewed' WHERE identifier = '" + id(2) + "'");
  struct Case {
    const char* name;
    std::set<std::string> identifiers;
    repo::RemovalSummary expected;
  };
  // The couple has one photo, two parent links and one union. Persons 3 and 5 count two photos
  // though both name shared.jpg, since photos are counted by person and not by file; identifier 8
  // adds nothing. Quotes and brackets in an identifier must be taken as plain text that matches
  // nobody.
  const Case cases[] = {
      {"nobody", {}, {}},
      {"identifiers of nobody", {id(8), "not an identifier", "\"]"}, {}},
      {"a couple with their union and links", {id(1), id(2)}, {2, 1, 1, 2, 1, 0, 0, false}},
      {"the child and the root", {id(3), id(5), id(8)}, {2, 2, 2, 2, 1, 1, 2, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = write_probe();
    EXPECT_EQ(repository().removal_summary(c.identifiers), c.expected);
    EXPECT_EQ(probe, write_probe()) << "a summary writes nothing";
  }
}

TEST_F(Deletion, AnEmptyPhotoNameIsNoPhoto) {
  assistant_runs("UPDATE persons SET photo_file_name = '' WHERE identifier = '" + id(1) + "'");
  EXPECT_EQ(repository().removal_summary({id(1)}).photos, 0);
  // A name "" would make the caller delete the store's own directory.
  EXPECT_EQ(repository().delete_persons({id(1)}), Strings{});
}

TEST_F(Deletion, DeletingASetReturnsTheFilesNothingUsesAnyMore) {
  auto probe = write_probe();
  EXPECT_EQ(repository().delete_persons({}), Strings{});
  EXPECT_NE(probe, write_probe()) << "an empty deletion still counts as a write";
  // An unknown identifier in a set is passed over, where delete_person throws NotFoundError.
  EXPECT_EQ(repository().delete_persons({id(8)}), Strings{});
  EXPECT_EQ(rows_of("persons"), 5);

  // shared.jpg stays in use by person 5.
  EXPECT_EQ(repository().delete_persons({id(1), id(3), id(8)}), (Strings{"d3.pdf", "p1.jpg"}));
  EXPECT_EQ(rows_of("persons"), 3);
  // Union 10 goes with person 1 and union 11 with person 3, although a partner of each remains.
  EXPECT_EQ(rows_of("unions"), 0);
  EXPECT_EQ(column_of(2, "birth_year"), "1875");
  EXPECT_EQ(column_of(2, "birth_age_reference"), std::nullopt);
  EXPECT_EQ(column_of(4, "birth_age_reference"), std::nullopt);
  EXPECT_EQ(column_of(4, "updated_at"), "2000-01-01 00:00:00");
  EXPECT_EQ(repository().root_identifier(), id(5));

  // The name held back before is returned now that its last user goes, so the file is not
  // forgotten.
  EXPECT_EQ(repository().delete_persons({id(5)}), (Strings{"d5.pdf", "shared.jpg"}));
  EXPECT_EQ(repository().root_identifier(), std::nullopt);
}
