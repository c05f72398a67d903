#include "corvanthel/storage/leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::storage::leftovers {
namespace {

// Two users in one process are two users: each holds the lock file through
// its own open file.
TEST(DataDirectoryUse, ASweepRunsOnlyWhereNoOtherUserHoldsTheDirectory) {
  testing::TemporaryDirectory directory;
  int runs = 0;
  const auto sweep = [&runs] { ++runs; };
  DataDirectoryUse first(directory.path());
  {
    DataDirectoryUse second(directory.path());
    EXPECT_FALSE(first.sweep_alone(sweep));
    EXPECT_FALSE(second.sweep_alone(sweep));
  }
  EXPECT_TRUE(first.sweep_alone(sweep));
  EXPECT_EQ(runs, 1);
  // The hold is shared again after the sweep, even one that failed: another
  // user starts, and no sweep runs beside it.
  EXPECT_THROW(first.sweep_alone([] { throw std::runtime_error("refusé"); }), std::runtime_error);
  DataDirectoryUse third(directory.path());
  EXPECT_FALSE(first.sweep_alone(sweep));
  EXPECT_FALSE(third.sweep_alone(sweep));
  EXPECT_EQ(runs, 1);
}

TEST(DataDirectoryUse, AUserStartingDuringASweepWaitsForItsEnd) {
  testing::TemporaryDirectory directory;
  DataDirectoryUse first(directory.path());
  std::atomic<bool> started{false};
  std::thread later;
  EXPECT_TRUE(first.sweep_alone([&] {
    later = std::thread([&] {
      DataDirectoryUse second(directory.path());
      started = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(started);
  }));
  later.join();
  EXPECT_TRUE(started);
}

TEST(DataDirectoryUse, WithoutALockFileNothingIsEverSwept) {
  testing::TemporaryDirectory directory;
  DataDirectoryUse use(directory.path() / "missing");
  EXPECT_FALSE(use.sweep_alone([] { ADD_FAILURE() << "swept"; }));
}

TEST(Owners, OnlyAnOwnerKnownToHaveEndedIsTakenForEnded) {
  const std::string self = std::to_string(::getpid());
  const std::optional<std::uint64_t> start = start_time_of(self);
  ASSERT_TRUE(start);
  const std::string started = std::to_string(*start);
  EXPECT_EQ(owner_of_this_process(), self + "-" + started);
  // A child that has ended and been waited for: no process has its id.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::_Exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child);
  struct Case {
    std::string process;
    std::string start;
    bool ended;
  };
  const Case cases[] = {
      {self, started, false},      {self, "0", false},  // start unknown when named
      {self, started + "7", true}, {ended, "0", true},  // another process, or none at all
      {ended, started, true},      {"", "0", false},    // not an owner's name
      {"12ab", "0", false},        {self, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process + "-" + c.start);
    EXPECT_EQ(owner_known_dead(c.process, c.start), c.ended);
  }
}

}  // namespace
}  // namespace corvanthel::storage::leftovers
