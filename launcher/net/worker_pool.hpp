#pragma once
// Threads for work that may block (request handlers). The pool starts a thread whenever a task
// would otherwise wait for one, up to maxThreads, and lets threads beyond keepIdle end after
// idleExit without work, so an idle process holds few threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  struct Limits {
    size_t maxThreads = 256;
    size_t keepIdle = 2;
    std::chrono::milliseconds idleExit{20000};
  };

  explicit WorkerPool(Limits limits);
  WorkerPool() : WorkerPool(Limits{}) {}
  ~WorkerPool();  // shutdown(0)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on a pool thread; after shutdown the task is dropped.
  void submit(Task task);

  // Drops queued tasks and ends idle threads; waits up to grace for running tasks. Threads
  // still busy after that finish their task on their own and then end.
  void shutdown(std::chrono::milliseconds grace);

  size_t threadCount() const;

 private:
  struct State;
  static void loop(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};
