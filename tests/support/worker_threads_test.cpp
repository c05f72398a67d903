// The shared worker pool: tasks and their errors, and a pool whose threads
// cannot all be started.
#include "corvanthel/support/worker_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace {

using corvanthel::support::WorkerPool;

// Starts `allowed` threads, then refuses as the system does when out of threads.
WorkerPool::ThreadStarter refusing_after(std::size_t allowed, std::size_t& attempts) {
  return [allowed, &attempts](std::function<void()> body) {
    if (attempts++ >= allowed) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
}

void run_many(WorkerPool& pool) {
  std::atomic<int> done{0};
  WorkerPool::Group group(pool);
  for (int i = 0; i < 200; ++i) group.run([&done] { ++done; });
  group.wait();
  EXPECT_EQ(done.load(), 200);
}

TEST(WorkerPool, KeepsTheThreadsStartedWhenStartingOneFails) {
  std::size_t attempts = 0;
  {
    WorkerPool pool(6, refusing_after(2, attempts));
    EXPECT_EQ(pool.thread_count(), 2u);
    run_many(pool);
  }  // the two threads are joined here
  EXPECT_EQ(attempts, 3u);
}

TEST(WorkerPool, RunsTheTasksOnTheWaiterWhenNoThreadStarts) {
  std::size_t attempts = 0;
  WorkerPool pool(4, refusing_after(0, attempts));
  EXPECT_EQ(pool.thread_count(), 0u);
  run_many(pool);
}

TEST(WorkerPool, RethrowsTheErrorOfTheFirstFailingTaskInTheOrderRun) {
  WorkerPool pool(3);
  WorkerPool::Group group(pool);
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    group.run([i, &done] {
      ++done;
      if (i == 7) throw std::runtime_error("tâche 7");
      if (i == 30) throw std::logic_error("tâche 30");
    });
  }
  try {
    group.wait();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "tâche 7");
  }
  // Every task ran: none is left referring to the caller's data.
  EXPECT_EQ(done.load(), 50);
}

}  // namespace
