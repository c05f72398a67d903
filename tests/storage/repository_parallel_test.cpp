// Reads spread over several connections of one database state: whole-tree
// loading and get_persons give exactly what the plain reads give (records,
// order and refusals), and a writing assistant neither blocks them nor is
// seen half-way.
#include <atomic>
#include <chrono>
#include <thread>

#include "bench/tree_generator.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/errors.hpp"
#include "repository_operations_fixture.hpp"

using corvanthel::testing::OperationsFixture;
namespace models = corvanthel::domain::models;
namespace repo = corvanthel::storage::repository;
using models::Person;

namespace {

class ParallelReads : public OperationsFixture {
 protected:
  void import_generated(std::size_t count) {
    auto tree = corvanthel::bench::generate_tree({.person_count = count, .seed = 7});
    repo::ImportRecords records;
    records.persons = std::move(tree.persons);
    records.parent_links = std::move(tree.parent_links);
    records.unions = std::move(tree.unions);
    repository().import_records(records);
  }

  // Every person in display order, read by one plain statement.
  std::vector<Person> plain_persons() {
    auto select = assistant().prepare_uncached(
        "SELECT * FROM persons ORDER BY last_name = '?', last_name COLLATE NOCASE, "
        "first_name = '?', first_name COLLATE NOCASE, rowid");
    repo::detail::PersonRowReader reader(select);
    std::vector<repo::detail::StoredPerson> rows;
    std::vector<std::string> identifiers;
    while (select.step()) {
      rows.push_back(reader.read(select));
      identifiers.push_back(rows.back().identifier);
    }
    auto professions = repo::detail::professions_by_person(assistant(), identifiers);
    auto situations = repo::detail::situations_by_person(assistant(), identifiers);
    std::vector<Person> persons;
    for (auto& row : rows) {
      auto identifier = row.identifier;
      persons.push_back(repo::detail::person_from_row(std::move(row), professions[identifier],
                                                      situations[identifier]));
    }
    return persons;
  }

  // Runs `read` on the main connection alone: while the assistant holds the
  // write lock, no readers of one state can be had.
  template <class Read>
  auto on_the_main_connection(Read&& read) {
    assistant_runs("BEGIN IMMEDIATE");
    struct Rollback {
      ParallelReads& test;
      ~Rollback() { test.assistant_runs("ROLLBACK"); }
    } rollback{*this};
    return read();
  }

  template <class Read>
  std::string refusal_of(Read&& read) {
    try {
      read();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no refusal";
  }
};

// What the graph answers about every person.
std::vector<std::string> described(const corvanthel::domain::graph::FamilyGraph& graph,
                                   const std::vector<Person>& persons) {
  std::vector<std::string> lines;
  for (const auto& person : persons) {
    std::string line = person.identifier + " " +
                       std::string(models::to_value(graph.gender_of(person.identifier))) + " <";
    for (const auto& parent : graph.parents_of(person.identifier)) line += " " + parent;
    line += " >";
    for (const auto& child : graph.children_of(person.identifier)) line += " " + child;
    line += " &";
    for (const auto& union_record : graph.unions_of(person.identifier)) {
      line += " " + union_record.identifier();
    }
    line += " care " + std::to_string(graph.care_links().list(person.identifier).size()) + " " +
            std::to_string(graph.caregiver_links().list(person.identifier).size());
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST_F(ParallelReads, GiveWhatThePlainReadsGive) {
  // Enough rows for several ranges and blocks per table.
  import_generated(40'000);
  const auto expected = plain_persons();
  EXPECT_EQ(repository().all_persons(), expected);
  EXPECT_EQ(on_the_main_connection([&] { return repository().all_persons(); }), expected);

  const auto graph = repository().load_graph();
  const auto plain_graph = on_the_main_connection([&] { return repository().load_graph(); });
  EXPECT_EQ(described(graph, expected), described(plain_graph, expected));
  std::optional<std::pair<std::string, std::string>> excluded;
  for (const auto& link : graph.parent_links().list(expected[500].identifier)) {
    excluded.emplace(link.parent_identifier(), link.child_identifier());
  }
  ASSERT_TRUE(excluded);
  EXPECT_EQ(described(repository().load_graph(excluded), expected),
            described(on_the_main_connection([&] { return repository().load_graph(excluded); }),
                      expected));

  // Identifiers in no order, repeated, and some of nobody.
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < 9'000; ++i) asked.push_back(expected[(i * 7919) % expected.size()].identifier);
  asked.push_back(id(999'999'999));
  asked.push_back(expected[5].identifier);
  std::vector<Person> one_by_one;
  for (const auto& identifier : asked) {
    if (identifier == id(999'999'999)) continue;
    one_by_one.push_back(repository().get_person(identifier));
  }
  EXPECT_EQ(repository().get_persons(asked), one_by_one);
}

TEST_F(ParallelReads, BuildTheSearchIndexAsThePlainReadDoes) {
  import_generated(30'000);
  auto pages = [&] {
    // A repository of its own, whose first search builds its index.
    repo::FamilyRepository fresh(corvanthel::storage::database::open_database(path_));
    std::vector<std::string> found;
    for (const char* query : {"", "a", "martin", "?", "jean marie", "é", "de la"}) {
      for (std::int64_t offset : {0, 17, 5'000}) {
        auto [persons, total] = fresh.search_persons(query, 25, offset);
        std::string page = std::string(query) + " " + std::to_string(total) + ":";
        for (const auto& person : persons) page += " " + person.identifier;
        found.push_back(std::move(page));
      }
    }
    return found;
  };
  EXPECT_EQ(pages(), on_the_main_connection(pages));
}

TEST_F(ParallelReads, RefuseWithTheSameErrorAsThePlainReads) {
  import_generated(40'000);
  const auto persons = plain_persons();
  // Several bad rows of each kind: the plain reads refuse on the first row
  // that cannot be read in storage order, before any record that cannot be
  // built.
  assistant_runs("UPDATE persons SET vital_status = 'dead' WHERE rowid = 10");
  assistant_runs("UPDATE persons SET birth_year = 'vers 1800' WHERE rowid IN (25000, 38000)");
  assistant_runs("UPDATE persons SET gender = 'x' WHERE rowid = 30000");
  auto all_persons = [&] { return repository().all_persons(); };
  const std::string parallel = refusal_of(all_persons);
  EXPECT_EQ(parallel, refusal_of([&] { return on_the_main_connection(all_persons); }));
  EXPECT_NE(parallel.find("birth_year"), std::string::npos) << parallel;

  std::vector<std::string> asked;
  for (const auto& person : persons) asked.push_back(person.identifier);
  auto get_persons = [&] { return repository().get_persons(asked); };
  EXPECT_EQ(refusal_of(get_persons),
            refusal_of([&] { return on_the_main_connection(get_persons); }));

  // The graph reads genders first, then links, then unions.
  auto load_graph = [&] { return repository().load_graph(); };
  const std::string graph_refusal = refusal_of(load_graph);
  EXPECT_EQ(graph_refusal, refusal_of([&] { return on_the_main_connection(load_graph); }));
  EXPECT_NE(graph_refusal, "no refusal");
  assistant_runs("UPDATE persons SET gender = 'male' WHERE rowid = 30000");
  assistant_runs("UPDATE parent_links SET kind = 'oncle' WHERE rowid IN (900, 30000)");
  assistant_runs("UPDATE parent_links SET provenance = 7 WHERE rowid = 20000");
  assistant_runs("UPDATE unions SET kind = 'pacte' WHERE rowid = 3");
  EXPECT_EQ(refusal_of(load_graph), refusal_of([&] { return on_the_main_connection(load_graph); }));
  assistant_runs("UPDATE parent_links SET kind = 'biological' WHERE rowid IN (900, 30000)");
  assistant_runs("UPDATE parent_links SET provenance = 'user' WHERE rowid = 20000");
  EXPECT_EQ(refusal_of(load_graph), refusal_of([&] { return on_the_main_connection(load_graph); }));
}

TEST_F(ParallelReads, LetIdleReadersBeReleasedBesideThem) {
  // Enough persons for get_persons to read on several connections, which it
  // opens again after each release.
  import_generated(3'000);
  const auto expected = plain_persons();
  std::vector<std::string> asked;
  for (const auto& person : expected) asked.push_back(person.identifier);
  std::atomic<bool> stop{false};
  std::thread releasing([&] {
    while (!stop.load()) repository().release_idle_readers(std::chrono::seconds(0));
  });
  for (int round = 0; round < 30; ++round) {
    EXPECT_EQ(repository().get_persons(asked), expected);
    EXPECT_EQ(repository().all_persons().size(), expected.size());
  }
  stop = true;
  releasing.join();
}

TEST_F(ParallelReads, NeitherWaitForNorSeeHalfOfAnOutsideWrite) {
  import_generated(20'000);
  const std::size_t stored = plain_persons().size();
  // The assistant holds the write lock with a person not yet committed: the
  // reads go on at once, without it.
  assistant_runs("BEGIN IMMEDIATE");
  assistant_runs(
      "INSERT INTO persons (identifier, first_name, last_name) VALUES ('" + id(900'000) +
      "', 'Adèle', 'Nouvelle')");
  EXPECT_EQ(repository().all_persons().size(), stored);
  EXPECT_EQ(repository().load_graph().gender_of(id(900'000)), models::Gender::UNKNOWN);
  assistant_runs("COMMIT");
  EXPECT_EQ(repository().all_persons().size(), stored + 1);

  // The assistant commits, again and again, a daughter of one person and
  // her profession; every loading sees a whole number of those commits.
  const std::string mother = id(900'000);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto connection = corvanthel::storage::database::open_database(path_);
    for (int n = 1; !stop.load() && n < 100'000; ++n) {
      const std::string child = id(1'000'000 + n);
      connection.execute_script(
          "BEGIN IMMEDIATE;"
          "INSERT INTO persons (identifier, first_name, last_name, gender) VALUES ('" + child +
          "', 'Fille', 'Nouvelle', 'female');"
          "INSERT INTO professions (person_identifier, position, name) VALUES ('" + child +
          "', 0, 'brodeuse');"
          "INSERT INTO parent_links (parent_identifier, child_identifier) VALUES ('" + mother +
          "', '" + child + "');"
          "COMMIT");
    }
  });
  for (int round = 0; round < 6; ++round) {
    const auto graph = repository().load_graph();
    const auto daughters = graph.children_of(mother);
    for (const auto& daughter : daughters) {
      EXPECT_EQ(graph.gender_of(daughter), models::Gender::FEMALE) << daughter;
    }
    std::size_t new_persons = 0;
    for (const auto& person : repository().all_persons()) {
      if (person.last_name != "Nouvelle" || person.identifier == mother) continue;
      ++new_persons;
      EXPECT_EQ(person.professions, std::vector<std::string>{"brodeuse"}) << person.identifier;
    }
    EXPECT_GE(new_persons, daughters.size());
  }
  stop = true;
  writer.join();
}

}  // namespace
