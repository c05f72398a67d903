// The shared pool of worker threads of the repository.
#include "corvanthel/support/worker_threads.hpp"

#include <algorithm>
#include <chrono>

namespace corvanthel::support {

WorkerPool::WorkerPool(std::size_t threads, const ThreadStarter& start) {
  // Room is made up front so that push_back has no reason to allocate once a thread is running: a
  // started std::thread that is destroyed without being joined ends the process.
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.push_back(start([this] { work(); }));
    } catch (...) {
      // The threads started so far serve; waiters run the rest themselves.
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    // The flag changes under the mutex, so a worker cannot test it, miss the change and then sleep
    // through notify_all.
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16));
  return pool;
}

WorkerPool::ThreadStarter WorkerPool::default_starter() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [this] { return stopping_ || !turn_.empty(); });
      // Queued tasks are finished before the pool stops: a waiter counts on them.
      if (turn_.empty()) return;
      // A group is in turn_ only while its queue holds a task, so front() below has one. With A
      // holding three tasks and B one, a single thread runs A1, B1, A2, A3.
      std::shared_ptr<GroupState> group = std::move(turn_.front());
      turn_.pop_front();
      task = std::move(group->queue.front());
      group->queue.pop_front();
      if (!group->queue.empty()) turn_.push_back(std::move(group));
    }
    task();
  }
}

std::function<void()> WorkerPool::take_locked(GroupState& group) {
  if (group.queue.empty()) return {};
  std::function<void()> task = std::move(group.queue.front());
  group.queue.pop_front();
  if (group.queue.empty()) {
    auto found = std::find_if(turn_.begin(), turn_.end(),
                              [&group](const std::shared_ptr<GroupState>& queued) { return queued.get() == &group; });
    if (found != turn_.end()) turn_.erase(found);
  }
  return task;
}

WorkerPool::Group::~Group() {
  // Tasks refer to what their caller owns: they end before it goes.
  wait_quietly();
}

void WorkerPool::Group::wait_quietly() noexcept {
  try {
    wait();
  } catch (...) {
    // The caller is leaving on another error, or has taken this one.
  }
}

void WorkerPool::Group::run(std::function<void()> task) {
  std::size_t number;
  {
    std::lock_guard guard(state_->mutex);
    number = state_->errors.size();
    state_->errors.emplace_back();
    ++state_->pending;
  }
  // The task shares ownership of the state: the waiter may see pending at 0 and destroy its Group
  // while this thread is still releasing the mutex.
  auto wrapped = [state = state_, number, task = std::move(task)] {
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard guard(state->mutex);
    state->errors[number] = error;
    if (--state->pending == 0) state->done.notify_all();
  };
  try {
    {
      std::lock_guard guard(pool_.mutex_);
      state_->queue.push_back(std::move(wrapped));
      // A size of 1 means the queue was empty and the group had left the turn; a longer queue
      // already has its place there, and a second entry would break the rule work() relies on.
      if (state_->queue.size() == 1) {
        try {
          pool_.turn_.push_back(state_);
        } catch (...) {
          state_->queue.pop_back();
          throw;
        }
      }
    }
    pool_.wake_.notify_one();
  } catch (...) {
    std::lock_guard guard(state_->mutex);
    --state_->pending;
    // The slot added above is still the last one as long as run() calls on the same group do not
    // overlap.
    state_->errors.pop_back();
    throw;
  }
}

void WorkerPool::Group::wait() {
  for (;;) {
    {
      std::unique_lock guard(state_->mutex);
      if (state_->pending == 0) break;
    }
    std::function<void()> task;
    {
      std::lock_guard guard(pool_.mutex_);
      task = pool_.take_locked(*state_);
    }
    if (task) {
      task();
      continue;
    }
    // Nothing of its own queued: the remaining tasks run on other threads.
    std::unique_lock guard(state_->mutex);
    // done is notified only when pending reaches 0, so the time limit sends the loop back to pick
    // up tasks queued to the group meanwhile.
    state_->done.wait_for(guard, std::chrono::milliseconds(2),
                          [this] { return state_->pending == 0; });
  }
  std::vector<std::exception_ptr> errors;
  {
    std::lock_guard guard(state_->mutex);
    // The errors are taken out before one is thrown, so the destructor's later wait finds none. If
    // tasks 1 and 2 failed, 1 is rethrown and 2 dropped.
    errors.swap(state_->errors);
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace corvanthel::support
