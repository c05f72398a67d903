// The online copy of a profile database.
#include <fstream>

#include "repository_operations_fixture.hpp"

using corvanthel::testing::OperationsFixture;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
namespace sqlite = corvanthel::storage::sqlite;
namespace places = corvanthel::domain::places;

namespace {

// copy_path() only composes a path inside a "copy" subdirectory that does not exist at first, so
// each test that expects a file there creates the directory itself. open_copy() reads the result
// through a second repository, so both sides of a comparison go through the same queries.
class Backup : public OperationsFixture {
 protected:
  std::filesystem::path copy_path() { return directory_.path() / "copy" / "corvanthel.sqlite3"; }
  std::unique_ptr<repo::FamilyRepository> open_copy() {
    return std::make_unique<repo::FamilyRepository>(corvanthel::storage::database::open_database(copy_path()));
  }
};

}  // namespace

TEST_F(Backup, AnEmptyProfileGivesTheSchemaWithoutRows) {
  std::filesystem::create_directories(copy_path().parent_path());
  // The probe is taken before and after the backup; equal values show that copying an empty
  // profile left what it captures of the source unchanged.
  auto probe = write_probe();
  repository().backup_to(copy_path());
  EXPECT_EQ(probe, write_probe());
  // A bare connection is used instead of open_copy(), so the tables counted are those backup_to
  // wrote, whatever opening a repository may do.
  auto copy = sqlite::Connection::open(copy_path().string(), false);
  auto tables = copy.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                             "('persons', 'unions', 'events', 'documents', 'places', 'imports')");
  tables.step();
  // sqlite_master has one row per table, so 6 means that each name in the list was found; further
  // tables would not be counted.
  EXPECT_EQ(tables.integer(0), 6);
  auto persons = copy.prepare("SELECT COUNT(*) FROM persons");
  persons.step();
  EXPECT_EQ(persons.integer(0), 0);
}

TEST_F(Backup, TheCopyHoldsEverythingAsOfTheCopyAndNothingLater) {
  add_persons(1, 3);
  repository().add_parent_link(link(1, 3));
  repository().add_union(union_of(10, 1, 2));
  repository().add_event(event_of(20, 3));
  repository().add_document(document_of(30, 3, "f.pdf"));
  repository().save_place(places::Place{"nantes", "Nantes", places::PlaceStatus::FOUND, std::nullopt, 47.2, -1.5});
  repository().set_root(id(3));
  repository().set_anomaly_ignored("k", true);
  // A commit of the assistant that may still sit in the write-ahead log.
  assistant_runs("UPDATE persons SET source = 'assistant' WHERE identifier = '" + id(2) + "'");
  std::filesystem::create_directories(copy_path().parent_path());
  repository().backup_to(copy_path());
  // Person 4 is written after backup_to has returned, so only the source has it.
  repository().add_person(person(4));

  auto copy = open_copy();
  auto persons = repository().all_persons();
  // Taking person 4 out of the source's list gives its state at the time of the copy; the others
  // keep their order, which the comparison checks too.
  std::erase_if(persons, [&](const models::Person& p) { return p.identifier == id(4); });
  EXPECT_EQ(copy->all_persons(), persons);
  // Passes only if the backup includes what another connection committed, not just this
  // repository's own writes.
  EXPECT_EQ(copy->get_person(id(2)).source, "assistant");
  EXPECT_EQ(copy->load_graph().children_of(id(1)), std::vector<std::string>{id(3)});
  EXPECT_EQ(copy->get_union(id(10)), repository().get_union(id(10)));
  EXPECT_EQ(copy->list_events(id(3)), repository().list_events(id(3)));
  EXPECT_EQ(copy->list_documents(id(3)), repository().list_documents(id(3)));
  EXPECT_EQ(*copy->all_places().get("nantes"), *repository().all_places().get("nantes"));
  EXPECT_EQ(copy->root_identifier(), id(3));
  EXPECT_EQ(copy->ignored_anomalies(), std::set<std::string>{"k"});
}

TEST_F(Backup, ADirectoryThatDoesNotExistFailsAndLeavesNoFile) {
  EXPECT_THROW(repository().backup_to(copy_path()), sqlite::DatabaseError);
  // Checking the parent directory covers the file as well, and shows that backup_to does not
  // create missing directories.
  EXPECT_FALSE(std::filesystem::exists(copy_path().parent_path()));
  // The source is untouched and still in use.
  add_persons(1, 1);
  EXPECT_EQ(repository().count_persons(), 1);
}

TEST_F(Backup, AFileThatIsNoDatabaseFailsTheCopy) {
  std::filesystem::create_directories(copy_path().parent_path());
  {
    // The inner block closes the stream, so all 4096 bytes are written before backup_to opens the
    // file. They do not start with the header of an SQLite database.
    std::ofstream out(copy_path());
    out << std::string(4096, 'x');
  }
  EXPECT_THROW(repository().backup_to(copy_path()), sqlite::DatabaseError);
}
