#include "net/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

// Threads are detached and share the state with the pool object, so a task that never returns
// cannot keep the owner from being destroyed; the thread ends whenever its task does.
struct WorkerPool::State {
  Limits limits;
  std::mutex mu;
  std::condition_variable work, ended;
  std::deque<Task> queue;
  size_t threads = 0;
  size_t idle = 0;  // threads without a task
  bool down = false;
};

WorkerPool::WorkerPool(Limits limits) : s_(std::make_shared<State>()) {
  s_->limits = limits;
  if (s_->limits.maxThreads == 0) s_->limits.maxThreads = 1;
}

WorkerPool::~WorkerPool() { shutdown(std::chrono::milliseconds(0)); }

void WorkerPool::submit(Task task) {
  std::unique_lock lk(s_->mu);
  if (s_->down) {
    lk.unlock();
    return;  // the task is destroyed here, outside the lock
  }
  s_->queue.push_back(std::move(task));
  if (s_->queue.size() > s_->idle && s_->threads < s_->limits.maxThreads) {
    ++s_->threads;
    lk.unlock();
    try {
      std::thread([s = s_] { loop(s); }).detach();
    } catch (const std::system_error&) {
      // No thread now: the queued task waits for a running one.
      std::lock_guard relock(s_->mu);
      --s_->threads;
    }
    return;
  }
  lk.unlock();
  s_->work.notify_one();
}

void WorkerPool::shutdown(std::chrono::milliseconds grace) {
  std::deque<Task> dropped;
  {
    std::unique_lock lk(s_->mu);
    s_->down = true;
    dropped.swap(s_->queue);
    s_->work.notify_all();
    if (grace.count() > 0) s_->ended.wait_for(lk, grace, [&] { return s_->threads == 0; });
  }
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

void WorkerPool::loop(std::shared_ptr<State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    ++s->idle;
    bool woken = s->work.wait_for(lk, s->limits.idleExit, [&] { return s->down || !s->queue.empty(); });
    --s->idle;
    if (s->down) break;
    if (s->queue.empty()) {
      if (!woken && s->threads > s->limits.keepIdle) break;
      continue;
    }
    {
      Task task = std::move(s->queue.front());
      s->queue.pop_front();
      lk.unlock();
      try {
        task();
      } catch (...) {
        // Tasks report their own errors; one that throws must not end the thread.
      }
    }  // the task's captures are released before the lock is taken again
    lk.lock();
  }
  --s->threads;
  s->ended.notify_all();
}
