// The server's workers: a fixed set of threads running tasks. Internal to
// the server.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanthel::http {

// A fixed set of threads. A task goes to the worker that became idle last
// (its cache and its allocator's memory are still warm), or waits in order
// when every worker is busy.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t count) {
    if (count == 0) count = 1;
    workers_.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        Worker* worker = workers_.back().get();
        worker->thread = std::thread([this, worker] { work(*worker); });
      }
    } catch (...) {
      stop();
      throw;
    }
  }
  ~WorkerPool() { stop(); }

  void submit(std::function<void()> task) {
    std::lock_guard guard(lock_);
    if (idle_.empty()) {
      waiting_.push_back(std::move(task));
      return;
    }
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    worker->has_task = true;
    worker->wake.notify_one();
  }

  // Runs what was submitted, then joins.
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      for (const auto& worker : workers_) worker->wake.notify_one();
    }
    for (const auto& worker : workers_) {
      if (worker->thread.joinable()) worker->thread.join();
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    std::function<void()> task;
    bool has_task = false;
  };

  void work(Worker& self) {
    std::unique_lock guard(lock_);
    for (;;) {
      std::function<void()> task;
      if (self.has_task) {
        task = std::move(self.task);
        self.has_task = false;
      } else if (!waiting_.empty()) {
        task = std::move(waiting_.front());
        waiting_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&self);
        self.wake.wait(guard, [&] { return self.has_task || stopping_; });
        if (!self.has_task) idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        continue;
      }
      guard.unlock();
      task();
      task = nullptr;
      guard.lock();
    }
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  std::deque<std::function<void()>> waiting_;
  bool stopping_ = false;
};

}  // namespace corvanthel::http
