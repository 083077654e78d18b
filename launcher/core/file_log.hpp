#pragma once
// An append-only text log: "<local time>  [<tag>] <message>" per line, rotated to ".old"
// past 1 MiB. A default-made fileLog is absent: Printf on it does nothing, so code that
// logs can be handed no log at all.
#include <cstdint>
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

  bool present() const { return bool(s_); }
  const std::string& path() const;

 private:
  struct State {
    std::mutex mu;
    std::string path, tag;
    bool echo = false;
  };
  void write(const std::string& message) const;
  std::shared_ptr<State> s_;
};
