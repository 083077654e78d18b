#pragma once
// An append-only text log: "<local time>  [<tag>] <message>" per line, rotated to ".old"
// past 1 MiB. A default-made fileLog is absent: Printf on it does nothing, so code that
// logs can be handed no log at all.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/format.hpp"

class fileLog {
 public:
  static constexpr uintmax_t kRotateAbove = 1048576;

  fileLog() = default;
  fileLog(std::string path, std::string tag, bool echo);

  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const {
    if (!s_) return;
    write(strf(format, args...));
  }

  // For lines that outside requests can cause in bulk (refusals): an identical message
  // within a second of its last written copy is only counted, and the next copy written
  // says how many were left out.
  template <class... Args>
  void PrintfLimited(std::string_view format, const Args&... args) const {
    if (!s_) return;
    write(strf(format, args...), true);
  }

  bool present() const { return bool(s_); }
  const std::string& path() const;

 private:
  struct Repeat {
    std::chrono::steady_clock::time_point written;
    long long left = 0;  // identical messages left out since
  };
  struct State {
    ~State();
    void line(const std::string& message);  // with mu held
    std::mutex mu;
    std::string path, tag;
    bool echo = false;
    std::map<std::string, Repeat, std::less<>> repeats;
  };
  void write(const std::string& message, bool limited = false) const;
  std::shared_ptr<State> s_;
};
