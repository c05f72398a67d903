// The shared worker pool: tasks and their errors, a pool whose threads
// cannot all be started, and groups that never wait for one another.
#include "corvanthel/support/worker_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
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

// A task that holds its thread until the test opens the gate: a long
// computation of another profile whose end the test decides. The bound only
// keeps a broken pool from hanging the suite.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> ready = opened.get_future().share();
  bool wait() const { return ready.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void open() { opened.set_value(); }
};

TEST(WorkerPool, AWaiterRunsOnlyItsOwnGroupsTasks) {
  WorkerPool pool(1);
  Gate gate;
  std::latch started(1);
  std::atomic<bool> second_started{false};
  std::atomic<bool> held{true};
  WorkerPool::Group long_search(pool);
  long_search.run([&] {
    started.count_down();
    held = gate.wait();
  });
  started.wait();  // the pool's only thread is taken
  long_search.run([&] {
    second_started = true;
    held = gate.wait() && held;
  });
  // Another profile's request: its tasks are queued behind the long search's.
  int answered = 0;
  {
    WorkerPool::Group request(pool);
    for (int i = 0; i < 3; ++i) request.run([&answered] { ++answered; });
    request.wait();
  }
  EXPECT_EQ(answered, 3);
  EXPECT_FALSE(second_started.load());
  gate.open();
  long_search.wait();
  EXPECT_TRUE(second_started.load());
  EXPECT_TRUE(held.load());
}

TEST(WorkerPool, ServesTheQueuedGroupsInTurn) {
  WorkerPool pool(1);
  Gate gate;
  std::latch started(1);
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string name) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(name));
  };
  WorkerPool::Group many(pool);
  many.run([&] {
    started.count_down();
    EXPECT_TRUE(gate.wait());
    note("many 0");
  });
  started.wait();
  for (int i = 1; i <= 20; ++i) many.run([&note, i] { note("many " + std::to_string(i)); });
  WorkerPool::Group few(pool);
  std::latch few_done(1);
  few.run([&] {
    note("few");
    few_done.count_down();
  });
  // Only the pool's thread runs tasks until the few are done.
  gate.open();
  few_done.wait();
  few.wait();
  many.wait();
  ASSERT_EQ(order.size(), 22u);
  const auto position = std::find(order.begin(), order.end(), "few") - order.begin();
  // The one queued task of the second group comes right after one more of the first.
  EXPECT_EQ(position, 2);
}

}  // namespace
