// Holding a snapshot over several reads. A lock snapshot: a write of another
// thread waits until the reads are done, a commit of another connection is
// not seen, and the reads and writes of the holding thread go on. A read
// snapshot: the same state for the holding thread's reads (cached values
// included) while other threads read and write and the assistant commits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/storage/repository_fixture.hpp"

namespace corvanthel::testing {
namespace {

class RepositorySnapshot : public RepositoryFixture {};

TEST_F(RepositorySnapshot, KeepsWritesOfOtherThreadsOutUntilReleased) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  std::atomic<bool> written{false};
  std::future<void> writer;
  {
    auto snapshot = repository().hold_snapshot();
    writer = std::async(std::launch::async, [&] {
      repository().delete_person(identifier_of(1));
      written = true;
    });
    // Give the writer every chance to slip in between the two reads.
    const models::Person first = repository().get_person(identifier_of(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written);
    const auto page = repository().search_persons("Martin");
    EXPECT_EQ(page.second, 1);
    EXPECT_EQ(repository().shared_persons()->size(), 1u);
    EXPECT_EQ(first.first_name, "Jeanne");
  }
  writer.get();
  EXPECT_TRUE(written);
  EXPECT_EQ(repository().count_persons(), 0);
}

// Closing only when nothing waits: not while another thread holds the
// repository's lock or a read snapshot of it; then as close() does.
TEST_F(RepositorySnapshot, ClosingWhenFreeLeavesARepositoryInUseOpen) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  for (const bool lock : {true, false}) {
    SCOPED_TRACE(lock ? "lock" : "read snapshot");
    std::promise<void> taken;
    std::promise<void> done;
    std::thread holder([&] {
      if (lock) {
        auto snapshot = repository().hold_snapshot();
        taken.set_value();
        done.get_future().wait();
      } else {
        auto snapshot = repository().read_snapshot();
        taken.set_value();
        done.get_future().wait();
      }
    });
    taken.get_future().wait();
    EXPECT_FALSE(repository().close_if_free());
    done.set_value();
    holder.join();
    EXPECT_EQ(repository().count_persons(), 1);
  }
  EXPECT_TRUE(repository().close_if_free());
  EXPECT_ANY_THROW(repository().count_persons());
}

TEST_F(RepositorySnapshot, LetsTheHoldingThreadWriteAndNestAnotherSnapshot) {
  auto outer = repository().hold_snapshot();
  {
    auto inner = repository().hold_snapshot();
    repository().add_person(person(2));
  }
  EXPECT_EQ(repository().count_persons(), 1);
}

TEST_F(RepositorySnapshot, HidesCommitsOfAnotherConnectionUntilReleased) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  {
    auto snapshot = repository().hold_snapshot();
    EXPECT_EQ(repository().count_persons(), 1);
    assistant_runs("DELETE FROM persons");
    EXPECT_EQ(repository().get_persons({identifier_of(1)}).size(), 1u);
    EXPECT_EQ(repository().shared_persons()->size(), 1u);
    {
      auto nested = repository().hold_snapshot();
      EXPECT_EQ(repository().count_persons(), 1);
    }
    EXPECT_EQ(repository().count_persons(), 1);
  }
  EXPECT_EQ(repository().count_persons(), 0);
  EXPECT_TRUE(repository().shared_persons()->empty());
}

TEST_F(RepositorySnapshot, AWriteOfTheHoldingThreadSeesAndCommitsTheLatestState) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  auto snapshot = repository().hold_snapshot();
  EXPECT_EQ(repository().count_persons(), 1);
  assistant_runs("INSERT INTO persons (identifier, first_name, last_name) VALUES ('" + identifier_of(3) +
                 "', 'Paul', 'Roux')");
  repository().add_person(person(2));
  repository().add_parent_link(models::ParentLink(identifier_of(1), identifier_of(2)));
  EXPECT_EQ(repository().count_persons(), 3);
  EXPECT_EQ(assistant_integer("SELECT count(*) FROM parent_links"), 1);
  {
    auto after_write = repository().hold_snapshot();
    assistant_runs("DELETE FROM persons WHERE identifier = '" + identifier_of(3) + "'");
    EXPECT_EQ(repository().count_persons(), 3);
  }
  EXPECT_EQ(repository().count_persons(), 2);
}

// Values that a write cannot change stay cached over it, only when named,
// only when the cache belonged to the state before, and never over another
// connection's commit.
TEST_F(RepositorySnapshot, CarriesNamedCachedValuesOverItsOwnWritesOnly) {
  const auto kept = repository().cached("kept", [] { return 1; });
  const auto dropped = repository().cached("dropped", [] { return 2; });
  const auto prefixed = repository().cached("family:a", [] { return 8; });
  const auto not_prefixed = repository().cached("famil", [] { return 9; });
  {
    auto snapshot = repository().hold_snapshot();
    const auto before = repository().state();
    repository().set_anomaly_ignored("future_date:" + identifier_of(1), true);
    EXPECT_NE(repository().state(), before);
    EXPECT_TRUE(repository().carry_cached_over(before, {"kept", "family:*"}));
  }
  EXPECT_EQ(repository().cached("kept", [] { return 3; }), kept);
  EXPECT_NE(repository().cached("dropped", [] { return 4; }), dropped);
  EXPECT_EQ(repository().cached("family:a", [] { return 10; }), prefixed);
  EXPECT_NE(repository().cached("famil", [] { return 11; }), not_prefixed);

  // The cache did not belong to the state before: nothing is kept.
  {
    auto snapshot = repository().hold_snapshot();
    repository().set_anomaly_ignored("future_date:" + identifier_of(1), false);
    const auto before = repository().state();
    repository().set_anomaly_ignored("future_date:" + identifier_of(1), true);
    EXPECT_FALSE(repository().carry_cached_over(before, {"kept"}));
  }
  EXPECT_NE(repository().cached("kept", [] { return 5; }), kept);

  // Another connection committed in between: nothing is kept.
  const auto again = repository().cached("kept", [] { return 6; });
  {
    auto snapshot = repository().hold_snapshot();
    const auto before = repository().state();
    assistant_runs("INSERT INTO ignored_anomalies (key) VALUES ('other:" + identifier_of(2) + "')");
    repository().set_anomaly_ignored("future_date:" + identifier_of(1), false);
    EXPECT_FALSE(repository().carry_cached_over(before, {"kept"}));
  }
  EXPECT_NE(repository().cached("kept", [] { return 7; }), again);
}

// ---- Read snapshots ----------------------------------------------------------

TEST_F(RepositorySnapshot, ReadSnapshotLetsOtherThreadsWriteAndKeepsItsOwnState) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  std::shared_ptr<const std::vector<models::Person>> kept_by_the_writer;
  {
    auto snapshot = repository().read_snapshot();
    EXPECT_EQ(repository().count_persons(), 1);
    // Another thread writes, and caches the persons of its new state, while
    // the snapshot is held: nothing waits for it.
    std::async(std::launch::async, [&] {
      repository().delete_person(identifier_of(1));
      repository().add_person(person(2, "Paul", "Roux"));
      kept_by_the_writer = repository().shared_persons();
    }).get();
    ASSERT_EQ(kept_by_the_writer->size(), 1u);
    EXPECT_EQ(repository().get_person(identifier_of(1)).first_name, "Jeanne");
    EXPECT_THROW(repository().get_person(identifier_of(2)), support::NotFoundError);
    EXPECT_EQ(repository().search_persons("Martin").second, 1);
    EXPECT_EQ(repository().search_persons("Roux").second, 0);
    // The cache holds the values of the newer state: the snapshot computes
    // its own, kept for its state while it reads there.
    const auto own = repository().shared_persons();
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front().first_name, "Jeanne");
    EXPECT_EQ(repository().shared_graph()->gender_of(identifier_of(2)), models::Gender::UNKNOWN);
  }
  EXPECT_EQ(repository().shared_persons(), kept_by_the_writer);
  EXPECT_EQ(repository().count_persons(), 1);
}

// A value asked by read snapshots of one state is computed once, whoever
// asks first; a snapshot of an older state takes the value of its state,
// made before or after the cache moved on, and computes it at most once.
TEST_F(RepositorySnapshot, ReadSnapshotsComputeAValueOncePerStateAndTakeTheirOwnStatesValue) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  std::atomic<int> computed{0};
  auto count = [&] {
    return repository().cached("count", [&] {
      ++computed;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return repository().count_persons();
    });
  };
  constexpr int READERS = 6;
  std::vector<std::shared_ptr<const std::int64_t>> values(READERS);
  std::latch begun(READERS + 1);
  std::latch asked(READERS / 2);
  std::promise<void> written;
  std::shared_future<void> after_write = written.get_future().share();
  std::vector<std::shared_ptr<const std::int64_t>> later(READERS);
  std::vector<std::thread> readers;
  for (int i = 0; i < READERS; ++i) {
    readers.emplace_back([&, i] {
      const auto snapshot = repository().read_snapshot();
      begun.arrive_and_wait();
      // Half of them ask before the write, all of them after it.
      if (i % 2 == 0) {
        values[i] = count();
        asked.count_down();
      }
      after_write.wait();
      later[i] = count();
    });
  }
  begun.arrive_and_wait();
  asked.wait();
  EXPECT_EQ(computed, 1);
  repository().add_person(person(2, "Paul", "Roux"));
  const auto newer = count();
  EXPECT_EQ(*newer, 2);
  EXPECT_EQ(computed, 2);
  written.set_value();
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < READERS; ++i) {
    ASSERT_TRUE(later[i]);
    EXPECT_EQ(*later[i], 1);
    EXPECT_EQ(later[i], values[0]);
  }
  EXPECT_EQ(computed, 2);
  // Readers of a state at which nobody asked, once a commit of another
  // connection has moved the cache on: one of them computes it, the others
  // take its value.
  repository().add_person(person(3, "Anne", "Roux"));
  auto& outside = assistant();
  std::latch opened(READERS + 1);
  std::promise<void> committed;
  std::shared_future<void> after_commit = committed.get_future().share();
  readers.clear();
  for (int i = 0; i < READERS; ++i) {
    readers.emplace_back([&, i] {
      const auto snapshot = repository().read_snapshot();
      opened.arrive_and_wait();
      after_commit.wait();
      later[i] = count();
    });
  }
  opened.arrive_and_wait();
  outside.execute_script("DELETE FROM persons WHERE identifier = '" + identifier_of(2) + "'");
  EXPECT_EQ(*count(), 2);
  EXPECT_EQ(computed, 3);
  committed.set_value();
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < READERS; ++i) {
    EXPECT_EQ(*later[i], 3);
    EXPECT_EQ(later[i], later[0]);
  }
  EXPECT_EQ(computed, 4);
}

TEST_F(RepositorySnapshot, ReadSnapshotHidesCommitsOfAnotherConnectionFromEveryRead) {
  // Enough persons for get_persons to read them on several connections.
  repo::ImportRecords records;
  std::vector<std::string> identifiers;
  for (int number = 1; number <= 2'400; ++number) {
    records.persons.push_back(person(number, "Jean", number % 2 == 0 ? "Dupont" : "Lefort"));
    identifiers.push_back(identifier_of(number));
  }
  repository().import_records(records);
  EXPECT_EQ(repository().shared_persons()->size(), 2'400u);
  {
    auto snapshot = repository().read_snapshot();
    // The snapshot's state is the latest: its own reads, and readers of its
    // state, see every person.
    EXPECT_EQ(repository().get_persons(identifiers).size(), 2'400u);
    assistant_runs("DELETE FROM persons WHERE last_name = 'Dupont'");
    EXPECT_EQ(repository().get_persons(identifiers).size(), 2'400u);
    EXPECT_EQ(repository().all_persons().size(), 2'400u);
    EXPECT_EQ(repository().shared_persons()->size(), 2'400u);
    EXPECT_EQ(repository().shared_graph()->gender_of(identifier_of(2)), models::Gender::UNKNOWN);
    EXPECT_EQ(repository().search_persons("Dupont").second, 1'200);
    EXPECT_EQ(repository().count_rows("persons"), 2'400);
    EXPECT_EQ(repository().suggest("last_name", "dupont"), std::vector<std::string>{"Dupont"});
    {
      auto nested = repository().read_snapshot();
      EXPECT_EQ(repository().count_persons(), 2'400);
    }
    EXPECT_EQ(repository().count_persons(), 2'400);
  }
  EXPECT_EQ(repository().count_persons(), 1'200);
  EXPECT_EQ(repository().get_persons(identifiers).size(), 1'200u);
  EXPECT_EQ(repository().shared_persons()->size(), 1'200u);
  EXPECT_EQ(repository().search_persons("Dupont").second, 0);
  EXPECT_TRUE(repository().suggest("last_name", "dupont").empty());
}

// The assistant commits after the reader has begun its read transaction and
// before its first read fixes the state it sees: the snapshot then belongs to
// the state after that commit, and no value cached for the one before is
// taken for it.
TEST_F(RepositorySnapshot, ReadSnapshotBelongsToTheStateItsReaderSeesWhenACommitFallsAsItBegins) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  ASSERT_EQ(repository().shared_persons()->size(), 1u);
  struct Hook {
    std::function<void()> commit;
    bool fired = false;
    static int trace(unsigned, void* self_pointer, void* statement, void*) {
      auto* self = static_cast<Hook*>(self_pointer);
      const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
      if (!self->fired && sql != nullptr &&
          std::string_view(sql).starts_with("SELECT 1 FROM sqlite_schema")) {
        self->fired = true;
        self->commit();
      }
      return 0;
    }
  } hook{[this] { assistant_runs("DELETE FROM persons"); }};
  sqlite3* reader = repo::FamilyRepositoryTest::next_snapshot_reader(repository());
  sqlite3_trace_v2(reader, SQLITE_TRACE_STMT, &Hook::trace, &hook);
  {
    auto snapshot = repository().read_snapshot();
    EXPECT_TRUE(hook.fired);
    EXPECT_EQ(repository().count_persons(), 0);
    EXPECT_TRUE(repository().shared_persons()->empty());
  }
  sqlite3_trace_v2(reader, 0, nullptr, nullptr);
  EXPECT_TRUE(repository().shared_persons()->empty());
}

TEST_F(RepositorySnapshot, AWriteOnTheThreadOfAReadSnapshotSeesAndCommitsTheLatestState) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  auto snapshot = repository().read_snapshot();
  EXPECT_EQ(repository().count_persons(), 1);
  assistant_runs("INSERT INTO persons (identifier, first_name, last_name) VALUES ('" + identifier_of(3) +
                 "', 'Paul', 'Roux')");
  EXPECT_EQ(repository().count_persons(), 1);
  repository().add_person(person(2));
  // The write's checks see the assistant's person.
  repository().add_parent_link(models::ParentLink(identifier_of(3), identifier_of(2)));
  EXPECT_EQ(repository().count_persons(), 3);
  EXPECT_EQ(repository().shared_persons()->size(), 3u);
  EXPECT_EQ(assistant_integer("SELECT count(*) FROM parent_links"), 1);
  {
    auto after_write = repository().read_snapshot();
    assistant_runs("DELETE FROM persons WHERE identifier = '" + identifier_of(3) + "'");
    EXPECT_EQ(repository().count_persons(), 3);
  }
  EXPECT_EQ(repository().count_persons(), 2);
}

TEST_F(RepositorySnapshot, ALockSnapshotInsideAReadSnapshotReadsTheLatestState) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  auto snapshot = repository().read_snapshot();
  assistant_runs("DELETE FROM persons");
  EXPECT_EQ(repository().count_persons(), 1);
  {
    auto held = repository().hold_snapshot();
    EXPECT_EQ(repository().count_persons(), 0);
  }
  EXPECT_EQ(repository().count_persons(), 0);
}

TEST_F(RepositorySnapshot, ReadSnapshotsOfTwoThreadsAtOnceSeeTheirTwoStates) {
  repository().add_person(person(1));
  std::promise<void> first_taken;
  std::promise<void> second_done;
  std::future<void> first = std::async(std::launch::async, [&] {
    auto snapshot = repository().read_snapshot();
    EXPECT_EQ(repository().count_persons(), 1);
    first_taken.set_value();
    second_done.get_future().wait();
    EXPECT_EQ(repository().count_persons(), 1);
    EXPECT_EQ(repository().shared_persons()->size(), 1u);
  });
  first_taken.get_future().wait();
  repository().add_person(person(2));
  std::async(std::launch::async, [&] {
    auto snapshot = repository().read_snapshot();
    EXPECT_EQ(repository().count_persons(), 2);
    EXPECT_EQ(repository().shared_persons()->size(), 2u);
  }).get();
  second_done.set_value();
  first.get();
  EXPECT_EQ(repository().shared_persons()->size(), 2u);
}

TEST_F(RepositorySnapshot, CloseWaitsForTheReadSnapshotOfAnotherThread) {
  repository().add_person(person(1));
  std::atomic<bool> closed{false};
  std::future<void> closer;
  {
    auto snapshot = repository().read_snapshot();
    closer = std::async(std::launch::async, [&] {
      repository().close();
      closed = true;
    });
    // Give the closer every chance to close the connection under the reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed);
    EXPECT_EQ(repository().get_person(identifier_of(1)).identifier, identifier_of(1));
    EXPECT_EQ(repository().count_persons(), 1);
  }
  closer.get();
  EXPECT_TRUE(closed);
  EXPECT_THROW(repository().read_snapshot(), storage::sqlite::DatabaseError);
  EXPECT_THROW(repository().count_persons(), storage::sqlite::DatabaseError);
}

// A read snapshot's thread computes a value of a state that another
// connection's commits have left behind. A new snapshot that asks for
// another value begins at once and takes it; snapshots that name the value
// being computed wait for that computation, then begin at the latest state
// and share one computation of it, however many commits came meanwhile.
TEST_F(RepositorySnapshot, ANewReadSnapshotWaitsOnlyForTheValuesItNames) {
  // Longer than the test: a snapshot that waited without cause would hold it.
  repo::FamilyRepositoryTest::set_longest_wait_for_older_values(repository(), std::chrono::hours(1));
  repository().add_person(person(1, "Jeanne", "Martin"));
  std::atomic<int> slow_computed{0};
  std::promise<void> computing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = [&] {
    return repository().cached("slow", [&] {
      if (++slow_computed == 1) {
        computing.set_value();
        released.wait();
      }
      return repository().count_persons();
    });
  };
  auto inserted = [this](int number) {
    assistant_runs("INSERT INTO persons (identifier, first_name, last_name) VALUES ('" + identifier_of(number) +
                   "', 'Paul', 'Roux')");
  };
  std::thread older([&] {
    const auto snapshot = repository().read_snapshot({"slow"});
    EXPECT_EQ(*slow(), 1);
  });
  computing.get_future().wait();
  inserted(2);
  // Another value, while the older one is still being computed.
  auto other = std::async(std::launch::async, [&] {
    const auto snapshot = repository().read_snapshot();
    return *repository().cached("other", [&] { return repository().count_persons(); });
  });
  const bool answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  EXPECT_EQ(slow_computed, 1);
  // Two snapshots that name it, with a commit between them.
  std::vector<std::int64_t> shared(2);
  std::latch asking(1);
  std::thread first([&] {
    asking.count_down();
    const auto snapshot = repository().read_snapshot({"sl*"});
    shared[0] = *slow();
  });
  asking.wait();
  inserted(3);
  std::thread second([&] {
    const auto snapshot = repository().read_snapshot({"slow"});
    shared[1] = *slow();
  });
  release.set_value();
  older.join();
  first.join();
  second.join();
  if (answered) EXPECT_EQ(other.get(), 2);
  EXPECT_EQ(shared, (std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(slow_computed, 2);
}

// A value that leaves the cache while a snapshot of its state reads it is
// kept for that snapshot, and given back as soon as the snapshot ends.
TEST_F(RepositorySnapshot, AnOlderStatesValueIsGivenBackWhenItsLastSnapshotEnds) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  auto count = [&] { return repository().cached("count", [&] { return repository().count_persons(); }); };
  std::weak_ptr<const std::int64_t> older;
  std::promise<void> computed;
  std::promise<void> release;
  std::thread reader([&] {
    const auto snapshot = repository().read_snapshot();
    older = count();
    computed.set_value();
    release.get_future().wait();
  });
  computed.get_future().wait();
  assistant_runs("INSERT INTO persons (identifier, first_name, last_name) VALUES ('" + identifier_of(2) +
                 "', 'Paul', 'Roux')");
  EXPECT_EQ(*count(), 2);
  EXPECT_FALSE(older.expired());
  release.set_value();
  reader.join();
  // Freed on the releasing thread, which a loaded machine may hold back.
  for (int turn = 0; turn < 100 && !older.expired(); ++turn) {
    repo::FamilyRepository::await_releases([&] { return older.expired(); });
  }
  EXPECT_TRUE(older.expired());
}

// Persons come and go in pairs, through this repository (another thread) and
// through the assistant; every read of one read snapshot counts the same odd
// number of persons, however many threads read at once.
TEST_F(RepositorySnapshot, ReadSnapshotsOfManyThreadsEachReadOneStateWhileWritesAndCommitsCome) {
  repository().add_person(person(1, "Jeanne", "Martin"));
  std::atomic<int> running{2};
  std::thread writer([&] {
    for (int round = 0; round < 25; ++round) {
      repo::ImportRecords pair;
      pair.persons = {person(10, "Luc", "Paire"), person(11, "Lucie", "Paire")};
      repository().import_records(pair);
      repository().delete_persons({identifier_of(10), identifier_of(11)});
    }
    --running;
  });
  std::thread outside([&] {
    auto connection = storage::database::open_database(path_);
    for (int round = 0; round < 25; ++round) {
      connection.execute_script("INSERT INTO persons (identifier, first_name, last_name) VALUES ('" +
                                identifier_of(20) + "', 'Eve', 'Paire'), ('" + identifier_of(21) +
                                "', 'Yves', 'Paire')");
      connection.execute_script("DELETE FROM persons WHERE identifier IN ('" + identifier_of(20) + "', '" +
                                identifier_of(21) + "')");
    }
    --running;
  });
  constexpr int READERS = 4;
  std::vector<std::string> faults(READERS);
  std::vector<std::thread> readers;
  for (int reader = 0; reader < READERS; ++reader) {
    readers.emplace_back([&, reader] {
      for (int turn = 0; running > 0 || turn < 10; ++turn) {
        auto snapshot = repository().read_snapshot();
        const std::int64_t count = repository().count_persons();
        const auto persons = repository().shared_persons();
        std::vector<std::string> identifiers;
        for (const auto& stored : *persons) identifiers.push_back(stored.identifier);
        const std::int64_t found = static_cast<std::int64_t>(repository().get_persons(identifiers).size());
        const std::int64_t searched = repository().search_persons("", 1).second;
        const std::int64_t named = repository().search_persons("Paire", 0).second;
        if (count % 2 != 1 || static_cast<std::int64_t>(persons->size()) != count || found != count ||
            searched != count || named != count - 1) {
          faults[reader] = std::to_string(count) + " " + std::to_string(persons->size()) + " " +
                           std::to_string(found) + " " + std::to_string(searched) + " " +
                           std::to_string(named);
          return;
        }
      }
    });
  }
  writer.join();
  outside.join();
  for (std::thread& reader : readers) reader.join();
  for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_EQ(repository().count_persons(), 1);
}

}  // namespace
}  // namespace corvanthel::testing
