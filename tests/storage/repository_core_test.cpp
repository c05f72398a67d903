// The repository's frame: counted transactions with a lazy BEGIN, the cache
// of whole-profile values per database state, threads and closing.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "repository_fixture.hpp"

using corvanthel::storage::repository::FamilyRepositoryTest;
using corvanthel::testing::identifier_of;
using corvanthel::testing::RepositoryFixture;
namespace sqlite = corvanthel::storage::sqlite;

namespace {

// A type of its own lets a test tell that the error thrown in a body comes out as it was, not
// turned into a DatabaseError.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Plain SQL, so the same insert can run on the repository's connection inside a transaction or on
// the assistant's, without going through add_person.
std::string insert_person_sql(int number) {
  return "INSERT INTO persons (identifier, first_name, last_name) VALUES ('" +
         identifier_of(number) + "', 'Jean', 'Dupont')";
}

}  // namespace

class RepositoryCore : public RepositoryFixture {
 protected:
  // A computation that counts its runs and gives a new value each time.
  auto counting(int& runs) {
    // The value equals the number of runs, so a test reads 1 for a kept entry and 2 for one
    // computed again. The counter is captured by reference and must outlive the returned function.
    return [&runs] { return ++runs; };
  }
};

TEST_F(RepositoryCore, CachedComputesOnceAndSharesTheSameInstance) {
  int runs = 0;
  auto first = repository().cached("value", counting(runs));
  auto second = repository().cached("value", counting(runs));
  EXPECT_EQ(runs, 1);
  // Compares addresses: equal values alone would not show that the instance is shared.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first, 1);
}

TEST_F(RepositoryCore, EveryTransactionEndsTheCacheEvenOneThatOnlyRead) {
  int runs = 0;
  int other_runs = 0;
  repository().cached("value", counting(runs));
  repository().cached("other", counting(other_runs));
  // The body writes nothing, yet both entries are computed again below: the end of a transaction
  // drops the whole cache, not single names.
  FamilyRepositoryTest::transaction(repository(), [](sqlite::Connection& connection) {
    connection.prepare("SELECT COUNT(*) FROM persons").step();
  });
  EXPECT_EQ(*repository().cached("value", counting(runs)), 2);
  EXPECT_EQ(*repository().cached("other", counting(other_runs)), 2);
}

TEST_F(RepositoryCore, BeginsOnlyBeforeTheFirstWriteAndCommitsAtTheEnd) {
  FamilyRepositoryTest::transaction(repository(), [&](sqlite::Connection& connection) {
    connection.prepare("SELECT COUNT(*) FROM persons").step();
    // Reading has not opened a transaction; the insert below is the first write, and the BEGIN
    // comes just before it.
    EXPECT_FALSE(connection.in_transaction());
    connection.execute(insert_person_sql(1));
    EXPECT_TRUE(connection.in_transaction());
    // Not visible to the other connection before the commit.
    EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM persons"), 0);
  });
  EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM persons"), 1);
}

TEST_F(RepositoryCore, AFailingBodyRollsBackCountsAndPassesTheSameError) {
  int runs = 0;
  repository().cached("value", counting(runs));
  try {
    FamilyRepositoryTest::transaction(repository(), [&](sqlite::Connection& connection) {
      // The insert comes before the throw so that there is something to roll back; the count of 0
      // below would otherwise prove nothing.
      connection.execute(insert_person_sql(1));
      throw Failure("échec voulu");
    });
    FAIL() << "no error";
  } catch (const Failure& error) {
    EXPECT_STREQ(error.what(), "échec voulu");
  }
  EXPECT_EQ(repository().count_persons(), 0);
  // The second run shows that a transaction ends the cache even when it is rolled back.
  EXPECT_EQ(*repository().cached("value", counting(runs)), 2);
  // The lock was released: another thread can use the repository.
  EXPECT_EQ(std::async(std::launch::async, [&] { return repository().count_persons(); }).get(), 0);
}

TEST_F(RepositoryCore, ARefusedCommitRollsBackAndPassesItsError) {
  int runs = 0;
  repository().cached("value", counting(runs));
  try {
    FamilyRepositoryTest::transaction(repository(), [&](sqlite::Connection& connection) {
      // This write comes first so that the transaction is already open: SQLite switches
      // defer_foreign_keys off again at each COMMIT or ROLLBACK.
      connection.execute(insert_person_sql(1));
      // Checked only at the commit: a profession of nobody.
      connection.execute("PRAGMA defer_foreign_keys = ON");
      // Person 9 does not exist, but the deferred check lets the insert pass. The body therefore
      // succeeds and the error arises only at the commit, which is the path under test.
      connection.execute("INSERT INTO professions VALUES ('" + identifier_of(9) + "', 0, 'x')");
    });
    FAIL() << "committed";
  } catch (const sqlite::DatabaseError& error) {
    EXPECT_TRUE(error.is_constraint_violation());
  }
  EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM persons"), 0);
  EXPECT_EQ(*repository().cached("value", counting(runs)), 2);
  repository().add_person(person(2));  // the connection is usable again
  EXPECT_EQ(repository().count_persons(), 1);
}

TEST_F(RepositoryCore, AnotherConnectionsCommitEndsTheCache) {
  int runs = 0;
  repository().cached("value", counting(runs));
  assistant_runs(insert_person_sql(1));
  EXPECT_EQ(*repository().cached("value", counting(runs)), 2);
  // Still 2: the value computed after the outside commit is kept, as nothing has been committed
  // since.
  EXPECT_EQ(*repository().cached("value", counting(runs)), 2);
}

TEST_F(RepositoryCore, NestedCachedCallsNeitherBlockNorEmptyTheCache) {
  int inner_runs = 0;
  int outer_runs = 0;
  // The inner call runs on the same thread while the outer computation is under way, so it must
  // not wait for it. Inner gives 1 and outer 1 + 10 = 11; had the nested call emptied the cache,
  // the later calls would run counting() and give 2.
  auto outer = repository().cached("outer", [&] {
    ++outer_runs;
    return *repository().cached("inner", counting(inner_runs)) + 10;
  });
  EXPECT_EQ(*outer, 11);
  EXPECT_EQ(*repository().cached("outer", counting(outer_runs)), 11);
  EXPECT_EQ(*repository().cached("inner", counting(inner_runs)), 1);
  EXPECT_EQ(outer_runs, 1);
}

TEST_F(RepositoryCore, AComputationThatFailsLeavesNoEntry) {
  int runs = 0;
  // The return type is spelled out because a lambda that only throws would deduce void, while the
  // next call stores an int under the same name.
  EXPECT_THROW(repository().cached("value", []() -> int { throw Failure("non"); }), Failure);
  EXPECT_EQ(*repository().cached("value", counting(runs)), 1);
}

TEST_F(RepositoryCore, AValueComputedAcrossAnOutsideCommitIsNotKept) {
  int runs = 0;
  // The first run commits person 1 from outside and returns 1. The caller still receives that 1,
  // but the next call runs again and gives 2, which is then kept. A repeat of this computation
  // within the call would return 2 and fail the first check.
  auto value = repository().cached("value", [&] {
    ++runs;
    // The assistant commits while the value is being computed: the value may
    // mix the two states.
    assistant_runs(insert_person_sql(runs));
    return runs;
  });
  EXPECT_EQ(*value, 1);
  EXPECT_EQ(*repository().cached("value", counting(runs)), 2);
  EXPECT_EQ(*repository().cached("value", counting(runs)), 2);
}

TEST_F(RepositoryCore, TwoThreadsAskingForOneNameShareOneComputation) {
  std::atomic<int> runs = 0;
  std::promise<void> started;
  auto compute = [&] {
    // Only the first run fulfils the promise, since a second set_value would throw and hide the
    // real failure, a count of 2.
    if (++runs == 1) started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return static_cast<int>(runs);
  };
  auto first = std::async(std::launch::async, [&] { return repository().cached("value", compute); });
  // The second thread starts only once the first is inside the computation, whose sleep gives it
  // time to ask for the name while no value is ready.
  started.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return repository().cached("value", compute); });
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(a.get(), b.get());
}

TEST_F(RepositoryCore, CloseWaitsForTheRunningOperationAndRefusesLaterOnes) {
  std::promise<void> started;
  std::atomic<bool> finished = false;
  auto running = std::async(std::launch::async, [&] {
    return repository().cached("value", [&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The computation uses the repository again after close() has had time to be called: an
      // operation already running may finish its nested calls.
      int count = static_cast<int>(repository().count_persons());
      finished = true;
      return count;
    });
  });
  started.get_future().wait();
  repository().close();
  // Checked right after close() returns and before running.get(), so it is close() that waited for
  // the computation.
  EXPECT_TRUE(finished);
  EXPECT_EQ(*running.get(), 0);

  EXPECT_THROW(repository().count_persons(), sqlite::DatabaseError);
  EXPECT_THROW(repository().add_person(person(1)), sqlite::DatabaseError);
  // Refused although "value" was computed before: a closed repository does not answer from its
  // cache either.
  EXPECT_THROW(repository().cached("value", [] { return 1; }), sqlite::DatabaseError);
  EXPECT_EQ(assistant_integer("SELECT COUNT(*) FROM persons"), 0);
}

TEST_F(RepositoryCore, AWriteWaitsWhileTheAssistantHoldsTheWriteLock) {
  // BEGIN IMMEDIATE takes the write lock at once, so it is held before the releasing thread starts
  // and before add_person is called.
  assistant().execute_script("BEGIN IMMEDIATE");
  assistant().execute(insert_person_sql(1));
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    assistant().execute_script("COMMIT");
  });
  // Without a busy timeout this would fail at once with "database is locked".
  repository().add_person(person(2));
  // Waits for the releasing thread and passes on an error of its COMMIT. The count of 2 is person
  // 1 from the assistant plus person 2 from the repository.
  release.get();
  EXPECT_EQ(repository().count_persons(), 2);
}

TEST_F(RepositoryCore, ACachedNameKeepsItsType) {
  repository().cached("value", [] { return 1; });
  // The entry already holds an int, so asking for a string under that name is refused at run time
  // instead of giving back a value of the wrong type.
  EXPECT_THROW(repository().cached("value", [] { return std::string("x"); }), std::logic_error);
}
