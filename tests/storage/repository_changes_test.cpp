// The cache across this repository's own writes: values brought up to date
// from the rows changed equal those a fresh repository computes, a value
// that a write cannot change is the same object, another connection's commit
// computes everything again, and superseded values are freed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/database.hpp"
#include "repository_fixture.hpp"

namespace corvanthel::testing {
namespace {

using repo::FamilyRepository;

class RepositoryChanges : public RepositoryFixture {
 protected:
  // What a repository opened afresh on the same file gives.
  std::unique_ptr<FamilyRepository> fresh() {
    return std::make_unique<FamilyRepository>(storage::database::open_database(path_));
  }
  static std::vector<std::string> identifiers(const std::vector<models::Person>& persons) {
    std::vector<std::string> result;
    for (const auto& person : persons) result.push_back(person.identifier);
    return result;
  }
  void expect_as_fresh(const std::string& step) {
    auto other = fresh();
    EXPECT_EQ(identifiers(*repository().shared_persons()), identifiers(*other->shared_persons())) << step;
    EXPECT_EQ(*repository().shared_persons(), *other->shared_persons()) << step;
    const auto events = repository().shared_events_by_person();
    const auto other_events = other->shared_events_by_person();
    std::vector<std::string> keys;
    std::vector<std::string> other_keys;
    for (const auto& [person, list] : *events) keys.push_back(person);
    for (const auto& [person, list] : *other_events) {
      other_keys.push_back(person);
      const auto* kept = events->get(person);
      ASSERT_NE(kept, nullptr) << step;
      EXPECT_EQ(*kept, list) << step;
    }
    EXPECT_EQ(keys, other_keys) << step;
    const auto graph = repository().shared_graph();
    const auto other_graph = other->shared_graph();
    EXPECT_EQ(graph->genders().keys(), other_graph->genders().keys()) << step;
    EXPECT_EQ(graph->parent_links().keys(), other_graph->parent_links().keys()) << step;
    EXPECT_EQ(graph->unions().keys(), other_graph->unions().keys()) << step;
    for (const auto& identifier : other_graph->genders().keys()) {
      EXPECT_EQ(graph->number_of(identifier), other_graph->number_of(identifier)) << step;
      EXPECT_EQ(graph->gender_of(identifier), other_graph->gender_of(identifier)) << step;
      EXPECT_EQ(graph->parents_of(identifier), other_graph->parents_of(identifier)) << step;
      EXPECT_EQ(graph->unions_of(identifier).size(), other_graph->unions_of(identifier).size()) << step;
    }
  }
  models::PersonEvent event_of(int person, int year) {
    return models::PersonEvent(models::PersonEventFields{
        .person_identifier = identifier_of(person),
        .kind = models::EventKind::RESIDENCE,
        .date = models::PartialDate(year)});
  }
};

TEST_F(RepositoryChanges, NamesTiedUnderNocaseKeepTheStorageOrderAfterEachRename) {
  // Names that NOCASE ties ("dupont", "DUPONT"), "?" last, accents by bytes.
  const std::vector<std::pair<std::string, std::string>> names{
      {"Jean", "Dupont"}, {"jean", "DUPONT"}, {"?", "Dupont"}, {"Émile", "dupont"}, {"Anne", "?"},
      {"Jean", "dupont"}, {"Zoé", "Martin"}, {"jean", "Dupont"}};
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    repository().add_person(person(i + 1, names[i].first, names[i].second));
  }
  repository().shared_persons();
  const std::vector<std::pair<int, std::pair<std::string, std::string>>> renames{
      {1, {"jean", "dupont"}}, {8, {"Jean", "Dupont"}}, {3, {"Anne", "?"}}, {5, {"?", "?"}},
      {2, {"Jean", "DUPONT"}}, {7, {"jean", "dupont"}}, {4, {"Émile", "Dupont"}}};
  for (const auto& [number, name] : renames) {
    repository().update_person(person(number, name.first, name.second));
    expect_as_fresh("rename of " + std::to_string(number));
  }
  // Several at once, and an addition among them.
  repository().update_person(person(1, "?", "?"));
  repository().update_person(person(6, "Jean", "Dupont"));
  repository().add_person(person(9, "jean", "dupont"));
  expect_as_fresh("three writes");
  repository().delete_person(identifier_of(2));
  expect_as_fresh("deletion");
}

// A long list takes a new person in parts on several threads: at the front,
// within, at the end, and two at once.
TEST_F(RepositoryChanges, NewPersonsTakeTheirPlacesInALongList) {
  std::vector<models::Person> many;
  for (int i = 0; i < 40000; ++i) many.push_back(person(i + 1, "Jean", "Nom" + std::to_string(100000 + i)));
  repository().import_records(repo::ImportRecords{.persons = many});
  repository().shared_persons();
  repository().add_person(person(50001, "Aaron", "Aa"));
  expect_as_fresh("at the front");
  repository().add_person(person(50002, "Jean", "Nom120000"));
  expect_as_fresh("within, after a namesake");
  repository().add_person(person(50003, "Zoé", "Zz"));
  expect_as_fresh("at the end");
  repository().add_person(person(50004, "Abel", "Ab"));
  repository().add_person(person(50005, "Jean", "Nom110000"));
  expect_as_fresh("two at once");
}

TEST_F(RepositoryChanges, ThePersonsChangedLastFollowEveryWriteAsAFreshRepositoryReadsThem) {
  // More persons than are kept, change times set by hand to few values (ties
  // ordered by rowid), writes and deletions at random: every length asked
  // for (a negative one asks for all) gives what the table gives.
  std::mt19937 random(7);
  int next = 1;
  std::vector<int> alive;
  for (; next <= 90; ++next) {
    repository().add_person(person(next));
    alive.push_back(next);
  }
  const auto set_time = [&](int number, int minute) {
    repo::FamilyRepositoryTest::transaction(repository(), [&](storage::sqlite::Connection& connection) {
      auto statement = connection.prepare("UPDATE persons SET updated_at = ? WHERE identifier = ?");
      statement.bind(1, "2026-01-01 10:0" + std::to_string(minute) + ":00");
      statement.bind(2, identifier_of(number));
      statement.run();
    });
  };
  for (int i = 0; i < 90; i += 3) set_time(alive[i], static_cast<int>(random() % 4));
  repository().recently_updated(6);
  for (int step = 0; step < 160; ++step) {
    const int pick = alive[random() % alive.size()];
    switch (random() % 5) {
      case 0:
        set_time(pick, static_cast<int>(random() % 10));
        break;
      case 1:
        repository().update_person(person(pick, "Paul"));
        break;
      case 2:
        repository().add_person(person(next));
        alive.push_back(next++);
        break;
      default:
        if (alive.size() > 3) {
          repository().delete_person(identifier_of(pick));
          std::erase(alive, pick);
        }
        break;
    }
    auto other = fresh();
    for (const std::int64_t limit : {1, 6, 20, 64, 65, -1}) {
      ASSERT_EQ(repository().recently_updated(limit), other->recently_updated(limit))
          << "step " << step << ", limit " << limit;
    }
  }
}

TEST_F(RepositoryChanges, EventsFollowEachPersonsFirstStoredEvent) {
  for (int i = 1; i <= 5; ++i) repository().add_person(person(i));
  std::vector<models::PersonEvent> stored;
  for (int i : {3, 1, 4, 1, 5, 2}) stored.push_back(repository().add_event(event_of(i, 1800 + i)));
  repository().shared_events_by_person();
  // The first event of person 3 goes: person 3 moves after those whose first
  // event came earlier than its second one (it has none left: it leaves).
  repository().remove_event(stored[0].identifier());
  expect_as_fresh("first event removed");
  repository().add_event(event_of(3, 1700));
  expect_as_fresh("event added");
  auto fields = stored[1].fields();
  fields.date = models::PartialDate(1990);
  repository().update_event(models::PersonEvent(fields));
  expect_as_fresh("event updated");
  repository().remove_event(stored[1].identifier());
  expect_as_fresh("first of two removed");
}

TEST_F(RepositoryChanges, TheGraphTakesNewLinksUnionsAndGendersAndIsKeptOverOtherWrites) {
  for (int i = 1; i <= 6; ++i) repository().add_person(person(i));
  repository().add_parent_link(models::ParentLink(identifier_of(1), identifier_of(3)));
  const auto first = repository().shared_graph();
  // An event, a rename: the graph is the same object.
  repository().add_event(event_of(2, 1850));
  repository().update_person(person(4, "Paul", "Durand"));
  EXPECT_EQ(repository().shared_graph(), first);
  // Links, a union, a person, a gender: brought up to date.
  repository().add_parent_link(models::ParentLink(identifier_of(2), identifier_of(3)));
  repository().add_parent_link(models::ParentLink(identifier_of(5), identifier_of(6), models::ParentLinkKind::FOSTER));
  repository().add_union(models::Union(models::UnionFields{.first_partner_identifier = identifier_of(1),
                                                           .second_partner_identifier = identifier_of(2)}));
  repository().add_person(person(7));
  auto woman = person(4, "Paule", "Durand");
  woman.gender = models::Gender::FEMALE;
  repository().update_person(woman);
  expect_as_fresh("links, union, person, gender");
  // A removal: built again, still equal.
  repository().remove_parent_link(identifier_of(1), identifier_of(3));
  expect_as_fresh("link removed");
}

TEST_F(RepositoryChanges, AnotherConnectionsCommitComputesEverythingAgain) {
  for (int i = 1; i <= 3; ++i) repository().add_person(person(i, "Jean", "Dupont"));
  const auto graph = repository().shared_graph();
  repository().shared_persons();
  assistant_runs("UPDATE persons SET first_name = 'Aaron', gender = 'male' WHERE identifier = '" +
                 identifier_of(3) + "'");
  EXPECT_NE(repository().shared_graph(), graph);
  EXPECT_EQ(repository().shared_persons()->front().first_name, "Aaron");
  expect_as_fresh("outside commit");
  // Then a write of this repository on top: updated from the recomputed values.
  repository().update_person(person(1, "Zoé", "Dupont"));
  expect_as_fresh("own write after");
}

TEST_F(RepositoryChanges, ARolledBackWriteChangesNothingAndSupersededValuesAreFreed) {
  for (int i = 1; i <= 3; ++i) repository().add_person(person(i));
  std::weak_ptr<const std::vector<models::Person>> old_persons = repository().shared_persons();
  const auto graph = repository().shared_graph();
  // A refused write (a link to nobody) rolls back.
  EXPECT_ANY_THROW(repository().add_parent_link(models::ParentLink(identifier_of(1), identifier_of(99))));
  EXPECT_EQ(repository().shared_graph(), graph);
  expect_as_fresh("rollback");
  // A rename makes a new list; the old one is freed off this thread.
  repository().update_person(person(2, "Zoé", "Martin"));
  const auto renamed = repository().shared_persons();
  for (int i = 0; i < 200 && !old_persons.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(old_persons.expired());
  expect_as_fresh("rename");
}

}  // namespace
}  // namespace corvanthel::testing
