// Whole-tree loading on a real profile database: every person in display
// order, and the family graph with the order of its lists.
#include "repository_operations_fixture.hpp"

using corvanthel::testing::OperationsFixture;
namespace models = corvanthel::domain::models;
using models::ParentLinkKind;
using models::Person;

namespace {

// Loads whole trees and checks the order of persons, the order of links in the family graph and
// the failure on values outside an enumeration. Small trees with hand-picked names and links show
// each rule by itself, and the last test repeats them on 40000 persons against a query of the
// database. Data goes in through the repository, while the assistant's connection stores values
// that the repository would not produce. Shared values are compared as objects, to see when a
// write replaces them.
class WholeTreeLoading : public OperationsFixture {};

// Joins first and last name, so that the order can be compared as one list of readable texts.
std::vector<std::string> names_of(const std::vector<Person>& persons) {
  std::vector<std::string> names;
  for (const auto& person : persons) names.push_back(person.first_name + " " + person.last_name);
  return names;
}

}  // namespace

TEST_F(WholeTreeLoading, AnEmptyProfileGivesNothing) {
  EXPECT_TRUE(repository().all_persons().empty());
  auto graph = repository().load_graph();
  EXPECT_EQ(graph.genders().size(), 0u);
  // A person unknown to the graph has no children; asking for them is not an error.
  EXPECT_TRUE(graph.children_of(id(1)).empty());
}

TEST_F(WholeTreeLoading, PersonsComeInDisplayOrder) {
  const std::pair<const char*, const char*> names[] = {
      {"Anne", "émond"}, {"Marc", "Zola"}, {"?", "?"},      {"Paul", "dupont"},
      {"Luc", "?"},      {"Anne", "Émond"}, {"Jean", "Dupont"}, {"?", "Zola"}};
  int number = 1;
  for (const auto& [first, last] : names) repository().add_person(person(number++, first, last));
  // An unknown last name goes to the end, and so does an unknown first name within its last name,
  // although a question mark sorts before letters. Case is ignored for ASCII letters only: dupont
  // equals Dupont and the first names decide, while É and é stay different and both follow Z.
  EXPECT_EQ(names_of(repository().all_persons()),
            (std::vector<std::string>{"Jean Dupont", "Paul dupont", "Marc Zola", "? Zola",
                                      "Anne Émond", "Anne émond", "Luc ?", "? ?"}));
}

TEST_F(WholeTreeLoading, PersonsComeCompleteWithProfessionsSituationsAndStoredBirths) {
  auto fields = person(1).fields();
  // The professions are not in alphabetical order, so a read that sorts them would fail.
  fields.professions = {"tisserand", "meunier", "soldat"};
  fields.situations = {models::SituationValue(models::PersonSituation::ORPHAN)};
  repository().add_person(Person(fields));
  repository().add_person(person(2, "Marie", "Martin"));
  // A birth derived from an age is read as stored, never computed again.
  assistant_runs("UPDATE persons SET birth_year = 1801, birth_qualifier = 'calculated', "
                 "birth_age = 30, birth_age_reference = 'death' WHERE identifier = '" + id(2) + "'");
  auto persons = repository().all_persons();
  ASSERT_EQ(persons.size(), 2u);
  EXPECT_EQ(persons[0].identifier, id(1));
  EXPECT_EQ(persons[0].professions, (std::vector<std::string>{"tisserand", "meunier", "soldat"}));
  EXPECT_EQ(persons[0].situations, std::set<models::PersonSituation>{models::PersonSituation::ORPHAN});
  EXPECT_TRUE(persons[1].professions.empty());
  EXPECT_TRUE(persons[1].situations.empty());
  ASSERT_TRUE(persons[1].birth.date());
  EXPECT_EQ(persons[1].birth.date()->year(), 1801);
  ASSERT_TRUE(persons[1].birth_from_age);
  EXPECT_EQ(persons[1].birth_from_age->reference(), "death");
}

TEST_F(WholeTreeLoading, TheGraphKeepsTheOrderOfLinksAndUnions) {
  add_persons(1, 5);
  for (int child : {2, 3, 4}) repository().add_parent_link(link(1, child));
  repository().add_union(union_of(20, 1, 5));
  // Changing the kind keeps the place of the link, so child 2 is still listed first.
  repository().update_parent_link(link(1, 2, ParentLinkKind::ADOPTIVE));
  EXPECT_EQ(repository().load_graph().children_of(id(1)),
            (std::vector<std::string>{id(2), id(3), id(4)}));
  // Removing and adding the link again makes it a new one, which goes behind those of 3 and 4.
  repository().remove_parent_link(id(1), id(2));
  repository().add_parent_link(link(1, 2));
  auto graph = repository().load_graph();
  EXPECT_EQ(graph.children_of(id(1)), (std::vector<std::string>{id(3), id(4), id(2)}));
  // Person 5 is the second partner of the union and has to find it as well.
  ASSERT_EQ(graph.unions_of(id(5)).size(), 1u);
  EXPECT_EQ(graph.unions_of(id(5))[0].identifier(), id(20));
  EXPECT_EQ(graph.gender_of(id(3)), models::Gender::UNKNOWN);
}

TEST_F(WholeTreeLoading, AnExcludedLinkIsLeftOutByItsOrderedPair) {
  add_persons(1, 4);
  repository().add_parent_link(link(1, 2));
  // A guardian link is care and not filiation, so person 3 is listed under the caregiver links and
  // not among the children.
  repository().add_parent_link(link(1, 3, ParentLinkKind::GUARDIAN));
  struct Case {
    const char* name;
    std::pair<int, int> excluded;
    std::vector<std::string> children;
    std::vector<std::string> care;
  };
  const Case cases[] = {
      {"no such link", {3, 4}, {id(2)}, {id(3)}},
      {"the pair the other way round", {2, 1}, {id(2)}, {id(3)}},
      {"a filiation link", {1, 2}, {}, {id(3)}},
      {"a care link", {1, 3}, {id(2)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pair is parent first, then child. The pair (2, 1) therefore leaves out nothing, while
    // (1, 2) takes away the only child.
    auto graph = repository().load_graph(std::make_pair(id(c.excluded.first), id(c.excluded.second)));
    EXPECT_EQ(graph.children_of(id(1)), c.children);
    std::vector<std::string> care;
    for (const auto& cared : graph.caregiver_links().list(id(1))) care.push_back(cared.child_identifier());
    EXPECT_EQ(care, c.care);
  }
}

TEST_F(WholeTreeLoading, AStoredValueOutsideItsEnumerationFailsTheWholeRead) {
  add_persons(1, 2);
  repository().add_parent_link(link(1, 2));
  // Stored values are matched by exact case, so the capital letter is enough to fail the load.
  assistant_runs("UPDATE parent_links SET kind = 'Biological'");
  EXPECT_THROW(repository().load_graph(), corvanthel::support::ValueError);
  // The link is repaired in the same script, so that the gender alone causes the next errors.
  assistant_runs("UPDATE parent_links SET kind = 'biological'; UPDATE persons SET gender = 'x'");
  EXPECT_THROW(repository().load_graph(), corvanthel::support::ValueError);
  EXPECT_THROW(repository().all_persons(), corvanthel::support::ValueError);
}

TEST_F(WholeTreeLoading, SharedValuesFollowTheWrites) {
  add_persons(1, 2);
  auto before = repository().shared_graph();
  // Two reads with no write between them share one object; a write makes the next read give a new
  // one.
  EXPECT_EQ(before, repository().shared_graph());
  repository().add_parent_link(link(1, 2));
  auto after = repository().shared_graph();
  EXPECT_NE(before, after);
  EXPECT_EQ(after->children_of(id(1)), std::vector<std::string>{id(2)});
  EXPECT_EQ(repository().shared_persons()->size(), 2u);
}

TEST_F(WholeTreeLoading, ALargeTreeComesInTheOrderOfTheDatabase) {
  // Enough persons to be read and built in several chunks at once.
  const char* const lasts[] = {"Dupont", "dupont", "Émond", "émond", "Zola", "?", "Zoé", "DUPONT"};
  const char* const firsts[] = {"Anne", "anne", "?", "Élise", "Marc", "Zoé"};
  corvanthel::storage::repository::ImportRecords records;
  for (int i = 1; i <= 40000; ++i) {
    // The pair of names repeats every 24 persons, so well over a thousand persons share each pair.
    // Their order then depends on the last tie-break, the rowid.
    auto fields = person(i, firsts[(i * 7) % 6], lasts[(i * 13) % 8]).fields();
    if (i % 5 == 0) fields.professions = {"p" + std::to_string(i), "q"};
    if (i % 9 == 0) fields.situations = {models::SituationValue(models::PersonSituation::FOUNDLING)};
    records.persons.push_back(Person(fields));
    // Each person is the parent of the next. Where the child's number is a multiple of 3 the link
    // is foster care, otherwise it is biological, and the checks below follow the same split.
    if (i > 1) records.parent_links.push_back(link(i - 1, i, i % 3 ? models::ParentLinkKind::BIOLOGICAL
                                                                  : models::ParentLinkKind::FOSTER));
    // The offset of 100000 keeps union identifiers apart from the 40000 persons.
    if (i % 2 == 0) records.unions.push_back(union_of(100000 + i, i - 1, i));
  }
  repository().import_records(records);
  auto graph = repository().load_graph();
  for (int i : {2, 16384, 16385, 20000, 39999, 40000}) {
    SCOPED_TRACE(i);
    if (i % 3) {
      EXPECT_EQ(graph.parents_of(id(i)), std::vector<std::string>{id(i - 1)});
    } else {
      // Foster links are found among the care links: person 39999, a multiple of 3, has one from
      // 39998.
      EXPECT_EQ(graph.care_links().list(id(i)).size(), 1u);
    }
    // Persons 2k - 1 and 2k are united by union 100000 + 2k.
    auto unions = graph.unions_of(id(i));
    ASSERT_EQ(unions.size(), 1u);
    // Adding i % 2 leads both partners to the same union: 39999 gives 100000 + 39999 + 1 = 140000,
    // as 40000 does.
    EXPECT_EQ(unions[0].identifier(), id(100000 + i + i % 2));
  }
  auto persons = repository().all_persons();
  // The database's own sorting is the reference. Comparing with a question mark gives 0 or 1,
  // which puts unknown names last, and the rowid settles equal names.
  auto select = assistant().prepare_uncached(
      "SELECT identifier FROM persons ORDER BY last_name = '?', last_name COLLATE NOCASE, "
      "first_name = '?', first_name COLLATE NOCASE, rowid");
  std::size_t position = 0;
  while (select.step()) {
    // Stops before reading past the end if fewer persons were loaded than the table holds.
    ASSERT_LT(position, persons.size());
    ASSERT_EQ(persons[position].identifier, select.text(0)) << position;
    ++position;
  }
  EXPECT_EQ(position, 40000u);
  // The order alone would not show professions or situations given to the wrong person, so both
  // are worked out again from the number: person 45 has two professions, the first p45, and one
  // situation.
  for (const auto& loaded : persons) {
    const int number = std::stoi(loaded.identifier);
    EXPECT_EQ(loaded.professions.size(), number % 5 == 0 ? 2u : 0u);
    EXPECT_EQ(loaded.situations.size(), number % 9 == 0 ? 1u : 0u);
    if (number % 5 == 0) EXPECT_EQ(loaded.professions[0], "p" + std::to_string(number));
  }
  // One bad row among them fails the whole read.
  assistant_runs("UPDATE persons SET vital_status = 'dead' WHERE identifier = '" + id(33333) + "'");
  EXPECT_THROW(repository().all_persons(), corvanthel::support::ValueError);
}
