// The threads on which whole-tree work runs in parallel (the repository
// building records and reading tables, the anomaly and duplicate searches):
// one bounded pool shared by the whole process, instead of threads started
// per request.
//
// A task never waits for another task, so the pool cannot deadlock on
// itself; a caller that waits for its tasks runs its own queued ones
// meanwhile, so that its work goes on even when every thread is busy (or when
// none could be started), and never one of another group: a request must not
// wait for another profile's computation. The threads take the groups with
// queued tasks in turn, one task at a time, so that a group of a few tasks
// is served while another group's thousands are queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanthel::support {

class WorkerPool {
 public:
  // Starts a thread running the given function; may throw (std::system_error
  // when the system refuses a thread).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // Starts up to `threads` threads with `start`. When starting one fails, the
  // threads already started are kept (and joined on destruction); with none
  // started, the tasks run on the threads that wait for them.
  explicit WorkerPool(std::size_t threads, const ThreadStarter& start = default_starter());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool of the process: as many threads as cores, at most 16.
  static WorkerPool& shared();
  static ThreadStarter default_starter();

  std::size_t thread_count() const noexcept { return threads_.size(); }

  // A set of tasks whose end one caller waits for, queued in their order.
  // wait() runs the group's own queued tasks while some are unfinished,
  // then rethrows the error of the first task started by this group that
  // failed, in the order of run().
  class Group {
   public:
    explicit Group(WorkerPool& pool) : pool_(pool) {}
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    void run(std::function<void()> task);
    void wait();
    // The same, errors dropped (for a destructor).
    void wait_quietly() noexcept;

   private:
    friend class WorkerPool;
    struct State {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t pending = 0;
      std::vector<std::exception_ptr> errors;
      // Guarded by the pool's mutex.
      std::deque<std::function<void()>> queue;
    };
    WorkerPool& pool_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };

 private:
  using GroupState = Group::State;
  void work();
  // Takes the next task of `group` under the held lock, dropping the group
  // from the turn once its queue is empty; empty when it has none queued.
  std::function<void()> take_locked(GroupState& group);

  std::mutex mutex_;
  std::condition_variable wake_;
  // The groups with queued tasks, in the order the threads serve them: a
  // thread takes one task of the first and sends it to the back.
  std::deque<std::shared_ptr<GroupState>> turn_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvanthel::support
