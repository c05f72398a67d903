// Whole imported trees on a real profile database: all or nothing, the rows
// written, the records of imports, and readers while a tree is written.
#include <atomic>
#include <future>
#include <thread>

#include "tests/fixtures/storage.hpp"

using corvanthel::testing::StoredPersons;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
namespace sqlite = corvanthel::storage::sqlite;
using models::PartialDate;
using repo::ImportRecords;
using repo::KeptRecord;

namespace {

// Each test starts with no person stored (the empty import below expects zero rows in persons), so
// the persons, links and records it checks are those it imports itself.
class ImportRecordsTest : public StoredPersons<> {
 protected:
  // A family of three: 1 and 2 the parents of 3, united; one event each.
  ImportRecords family(int base = 0, const std::string& source = "arbre@h1") {
    // `base` shifts the identifiers: with 100 the persons are 101 to 103, the union 110, the event
    // 120 and the document 130, so two families can be stored side by side. The references @I1@
    // and @I3@ are not shifted, so a second family needs another source.
    ImportRecords records;
    for (int i = 1; i <= 3; ++i) records.persons.push_back(person(base + i));
    records.parent_links = {link(base + 1, base + 3), link(base + 2, base + 3)};
    records.unions = {union_of(base + 10, base + 1, base + 2)};
    records.references = {{id(base + 1), source, "@I1@"}, {id(base + 3), source, "@I3@"}};
    records.events = {event_of(base + 20, base + 3, {.date = PartialDate(1900)})};
    records.documents = {document_of(base + 30, base + 3, "f" + std::to_string(base) + ".pdf")};
    return records;
  }
  std::vector<std::int64_t> all_counts() {
    std::vector<std::int64_t> counts;
    // The order of the tables is fixed, so comparing two of these vectors shows a row gained or
    // lost in any table listed here.
    for (const char* table : {"persons", "professions", "person_situations", "parent_links", "unions",
                              "external_references", "events", "documents", "gedcom_records", "imports"}) {
      counts.push_back(rows_of(table));
    }
    return counts;
  }
};

}  // namespace

TEST_F(ImportRecordsTest, AWholeTreeIsWrittenWithEveryPiece) {
  auto records = family();
  auto fields = records.persons[0].fields();
  // Deliberately not in alphabetical order: the stored positions must follow the list as given,
  // which "0c,1a,2b" below shows.
  fields.professions = {"c", "a", "b"};
  // The situations, unlike the professions, do not keep the order given: ward_of_state comes first
  // here and last in the stored rows.
  fields.situations = {models::PersonSituation::WARD_OF_STATE, models::PersonSituation::ABANDONED,
                       models::PersonSituation::ORPHAN};
  records.persons[0] = models::Person(fields);
  records.imported_file = repo::ImportedFile{"h1", "arbre"};
  // The second record has no xref, so reading the records back also has to return an absent value.
  records.gedcom_records = {{"@S1@", "SOUR", "0 @S1@ SOUR"}, {std::nullopt, "NOTE", "0 NOTE x"}};
  repository().import_records(records);

  EXPECT_EQ(repository().get_person(id(1)).professions, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(assistant_text("SELECT group_concat(position || name, ',') FROM professions"), "0c,1a,2b");
  // The inner query sorts by rowid, so the text shows the order in which the rows were inserted.
  EXPECT_EQ(assistant_text("SELECT group_concat(situation, ',') FROM "
                           "(SELECT situation FROM person_situations ORDER BY rowid)"),
            "abandoned,orphan,ward_of_state");
  auto graph = repository().load_graph();
  EXPECT_EQ(graph.parents_of(id(3)), (std::vector<std::string>{id(1), id(2)}));
  EXPECT_EQ(repository().list_events(id(3)).size(), 1u);
  EXPECT_EQ(repository().list_documents(id(3)).size(), 1u);
  EXPECT_EQ(repository().gedcom_records(), records.gedcom_records);
  // Both records carry the name of the imported file as their source, while the import date is
  // looked up by its other value, "h1".
  EXPECT_EQ(assistant_text("SELECT group_concat(import_source) FROM gedcom_records"), "arbre,arbre");
  EXPECT_TRUE(repository().import_date("h1").has_value());
  EXPECT_EQ(repository().import_date("h2"), std::nullopt);
}

TEST_F(ImportRecordsTest, AFailureAnywhereLeavesTheProfileAsItWas) {
  // These rows are what some cases collide with: person 1, and the reference @I1@ under
  // "arbre@h1".
  repository().import_records(family(0));
  struct Case {
    const char* name;
    std::function<void(ImportRecords&)> spoil;
  };
  // Each case adds one bad row to a family numbered from 100. Person 99 exists in neither family,
  // the link 101 to 103 is already in the family, and the repeated reference names another person
  // (102) but the same source and xref as a stored one.
  const Case cases[] = {
      {"a person already in the profile", [&](ImportRecords& r) { r.persons.push_back(person(1)); }},
      {"two links between the same persons", [&](ImportRecords& r) { r.parent_links.push_back(link(101, 103)); }},
      {"a union of nobody", [&](ImportRecords& r) { r.unions.push_back(union_of(150, 101, 99)); }},
      {"a reference twice", [&](ImportRecords& r) { r.references.push_back({id(102), "arbre@h1", "@I1@"}); }},
      {"an event of nobody", [&](ImportRecords& r) { r.events.push_back(event_of(151, 99)); }},
      {"a document of nobody", [&](ImportRecords& r) { r.documents.push_back(document_of(152, 99, "x")); }},
      {"a file already imported", [&](ImportRecords& r) { r.imported_file = repo::ImportedFile{"h0", "b"}; }},
  };
  // The profile holds the first family and the record of file h0.
  repository().import_records(ImportRecords{.imported_file = repo::ImportedFile{"h0", "a"}});
  // Taken after both valid imports, so the counts include the record of h0 that the last case
  // repeats.
  const auto before = all_counts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = family(100, "other@h2");
    // Gives the failing import a row for gedcom_records too, so that table's count would also show
    // something left behind.
    records.gedcom_records = {{std::nullopt, "NOTE", "0 NOTE y"}};
    c.spoil(records);
    // A new probe for each case, taken just before the call, so that a change can only come from
    // this import.
    auto probe = write_probe();
    EXPECT_THROW(repository().import_records(records), sqlite::DatabaseError);
    EXPECT_NE(probe, write_probe()) << "a failed import still counts as a write";
    EXPECT_EQ(all_counts(), before);
    // Person 101 is valid in every case and stands first in the list; it must be gone although the
    // bad row is elsewhere.
    EXPECT_THROW(repository().get_person(id(101)), corvanthel::support::NotFoundError);
  }
}

TEST_F(ImportRecordsTest, AnEmptyCallWritesNothingAndCountsAWrite) {
  auto probe = write_probe();
  // The braces make records with no rows and no imported file, so nothing is entered in imports
  // either, yet cached values are dropped.
  repository().import_records({});
  EXPECT_NE(probe, write_probe());
  EXPECT_EQ(rows_of("persons"), 0);
  EXPECT_EQ(rows_of("imports"), 0);
}

TEST_F(ImportRecordsTest, RecordsOfImportsOutliveTheirPersons) {
  auto first = family(0, "arbre@h1");
  first.imported_file = repo::ImportedFile{"h1", "arbre"};
  first.gedcom_records = {{"@S1@", "SOUR", "0 @S1@ SOUR"}};
  repository().import_records(first);
  auto second = family(100, "arbre@h2");
  // An import may refer to a person stored by an earlier one: person 1 then has one reference from
  // each source.
  second.references.push_back({id(1), "arbre@h2", "@I9@"});
  // This import names no file, so its record is stored with a NULL source, although its references
  // do have one.
  second.gedcom_records = {{"@S2@", "SOUR", "0 @S2@ SOUR"}};
  repository().import_records(second);

  auto references = repository().external_references();
  EXPECT_EQ(*references.get(id(1)), (std::vector<std::string>{"@I1@", "@I9@"}));
  // The lookup gives a null pointer for a person without references; a family has them only for
  // its persons 1 and 3.
  EXPECT_EQ(references.get(id(2)), nullptr);
  auto kept = repository().gedcom_records();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].xref, "@S1@");
  // quote() turns SQL NULL into the text NULL, which tells a missing source from an empty one.
  EXPECT_EQ(assistant_text("SELECT quote(import_source) FROM gedcom_records WHERE xref = '@S2@'"), "NULL");

  // The references go with the persons, but the import date and both GEDCOM records stay.
  repository().delete_persons({id(1), id(2), id(3)});
  EXPECT_EQ(repository().external_references().get(id(1)), nullptr);
  EXPECT_TRUE(repository().import_date("h1").has_value());
  EXPECT_EQ(repository().gedcom_records().size(), 2u);
}

TEST_F(ImportRecordsTest, ReferencesAreCountedBySourceName) {
  add_persons(1, 1);
  int reference = 0;
  // Seven sources, of which four count for "Arbre_1". "ArbreX1@h3" would match if `_` were read as
  // a LIKE wildcard, and "Arbre_1b@h4" if any longer name were accepted.
  for (const char* source : {"Arbre_1@h1", "ARBRE_1@h2", "Arbre_1", "arbre_1", "ArbreX1@h3",
                             "Arbre_1b@h4", "Arbre_1@"}) {
    repository().import_records(ImportRecords{
        .references = {{id(1), source, "@I" + std::to_string(++reference) + "@"}}});
  }
  EXPECT_EQ(repository().count_references("Arbre_1"), 4);
  // Zero shows that `%` is taken literally; as a wildcard it would match the sources above.
  EXPECT_EQ(repository().count_references("Arbre%"), 0);
  EXPECT_EQ(repository().count_references("nothing"), 0);
}

TEST_F(ImportRecordsTest, ReadersSeeTheTreeBeforeOrAfterNeverInBetween) {
  ImportRecords records;
  for (int i = 1; i <= 3000; ++i) records.persons.push_back(person(i));
  // A single line of descent: 3000 persons and 2999 links.
  for (int i = 2; i <= 3000; ++i) records.parent_links.push_back(link(i - 1, i));
  std::atomic<bool> done{false};
  // The assistant reads through its own connection; a thread of this
  // process reads through the repository.
  auto outside = std::async(std::launch::async, [&] {
    auto reader = corvanthel::storage::database::open_database(path_);
    std::set<std::int64_t> seen;
    while (!done) {
      auto count = reader.prepare("SELECT COUNT(*) FROM persons");
      count.step();
      // Only distinct counts are kept, so however many rounds run, the set stays small: 0 and 3000
      // at most if the import is never seen in part.
      seen.insert(count.integer(0));
    }
    return seen;
  });
  auto inside = std::async(std::launch::async, [&] {
    std::set<std::int64_t> seen;
    while (!done) seen.insert(static_cast<std::int64_t>(repository().load_graph().genders().size()));
    return seen;
  });
  // Gives both readers time to read the empty profile before the import starts; the second pause
  // does the same for the finished tree.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  repository().import_records(records);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done = true;
  for (auto* future : {&outside, &inside}) {
    // get() waits for the reader to end and rethrows what it threw. A count such as 1500 would
    // mean that a half-written tree was seen.
    for (std::int64_t count : future->get()) EXPECT_TRUE(count == 0 || count == 3000) << count;
  }
  EXPECT_EQ(repository().load_graph().children_of(id(1)), std::vector<std::string>{id(2)});
}

TEST_F(ImportRecordsTest, ALargeTreeIsAlsoAllOrNothingAndKeepsTheSchema) {
  // Large enough to build the indexes after the rows and to test the
  // persons named in memory.
  auto large = [&](int base, int count) {
    ImportRecords records;
    // Persons base + 1 to base + count in one line of descent, so 30000 persons give 29999 links.
    for (int i = 1; i <= count; ++i) records.persons.push_back(person(base + i));
    for (int i = 2; i <= count; ++i) records.parent_links.push_back(link(base + i - 1, base + i));
    return records;
  };
  const auto schema = [&] {
    // SQLite stores no SQL text for the indexes it makes itself for constraints; their
    // concatenation is NULL and group_concat skips it. The text therefore compares the indexes
    // made by CREATE INDEX.
    return assistant_text("SELECT group_concat(name || ':' || sql, ';') FROM "
                          "(SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name)");
  };
  const auto before = schema();
  repository().import_records(large(0, 30000));
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(rows_of("parent_links"), 29999);

  struct Case {
    const char* name;
    std::function<void(ImportRecords&)> spoil;
  };
  // The import holds persons 100001 to 130000 and the profile 1 to 30000, so 99999 is nobody and 5
  // is a duplicate. The bad row comes last in its list, after the valid ones.
  const Case cases[] = {
      {"a link to nobody at the end", [&](ImportRecords& r) { r.parent_links.push_back(link(100001, 99999)); }},
      {"an event of nobody", [&](ImportRecords& r) { r.events.push_back(event_of(900, 99999)); }},
      {"a person already stored", [&](ImportRecords& r) { r.persons.push_back(person(5)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = large(100000, 30000);
    // A link to a person stored by the earlier import is allowed.
    records.parent_links.push_back(link(1, 100001, models::ParentLinkKind::GUARDIAN));
    c.spoil(records);
    try {
      repository().import_records(records);
      ADD_FAILURE() << "accepted";
    } catch (const sqlite::DatabaseError& error) {
      // The error must be a constraint violation even when the missing person is found in memory,
      // so that callers see the same kind of error for a small and a large tree.
      EXPECT_TRUE(error.is_constraint_violation()) << error.what();
    }
    EXPECT_EQ(rows_of("persons"), 30000);
    EXPECT_EQ(rows_of("parent_links"), 29999);
    // A failed import must also leave the indexes as they were, not only the rows.
    EXPECT_EQ(schema(), before);
  }
  // Foreign keys are enforced again afterwards.
  EXPECT_THROW(repository().add_document(document_of(1, 99999, "f")), sqlite::DatabaseError);
  // The same tree without the bad row now goes in, which shows that the failures left none of its
  // persons behind.
  auto records = large(100000, 30000);
  records.parent_links.push_back(link(1, 100001, models::ParentLinkKind::GUARDIAN));
  repository().import_records(records);
  EXPECT_EQ(rows_of("persons"), 60000);
  EXPECT_EQ(repository().load_graph().care_links().list(id(100001)).size(), 1u);
}
