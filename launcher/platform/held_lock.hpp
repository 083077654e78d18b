#pragma once
// A file lock held for a scope, waited for while another process holds it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "util/error.hpp"

class HeldLock {
 public:
  // Tries every `poll` until `wait` has passed, calling `onWait` before each pause; gives up at
  // once when the lock file can't be opened.
  HeldLock(const std::string& path, std::chrono::milliseconds wait, std::chrono::milliseconds poll,
           const std::function<void()>& onWait = {}) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      LockAttempt a = lockFile(path);
      if (a.acquired && a.file) {
        file_ = *a.file;
        return;
      }
      if (a.error || std::chrono::steady_clock::now() >= deadline) {
        error = a.error ? Error{"lock " + path + ": " + a.error->text} : Error{path + " is held by another writer"};
        return;
      }
      if (onWait) onWait();
      std::this_thread::sleep_for(poll);
    }
  }
  ~HeldLock() {
    if (file_) unlockFile(*file_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return file_.has_value(); }
  std::optional<Error> error;  // set when not held

 private:
  std::optional<LockedFile> file_;
};
