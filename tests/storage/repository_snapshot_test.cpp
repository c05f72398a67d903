// Holding a snapshot over several reads: a write of another thread waits
// until the reads are done, a commit of another connection is not seen, and
// the reads and writes of the holding thread go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace corvanthel::testing
