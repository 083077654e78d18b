#pragma once
// A signal that carries no value, as the splash windows use them (shown, done): closed once,
// waited for by any number of threads.
#include <chrono>
#include <condition_variable>
#include <mutex>

class Signal {
 public:
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // True when the signal was closed within d.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};
