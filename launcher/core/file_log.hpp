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
#include <string_view>

#include "util/format.hpp"

// A text as one log line shows it: every control character escaped, so that no value (a name,
// a path or text that came from a request) can end a line, write lines of its own or steer the
// terminal that shows the log. CR, LF and tab become \r, \n and \t, the other C0 controls
// and DEL \xHH, the C1 controls (NEL among them) \u0080 to \u009f when written in UTF-8 and
// \xHH as bare bytes; all else, other bytes that are not UTF-8 included, stays as it is.
std::string logText(std::string_view text);

class fileLog {
 public:
  static constexpr uintmax_t kRotateAbove = 1048576;

  fileLog() = default;
  // A missing file is made with `mode`.
  fileLog(std::string path, std::string tag, bool echo, unsigned mode = 0644);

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
    std::string message = strf(format, args...);
    write(message, message, std::chrono::seconds(1));
  }
  // The same for lines that differ (they name what each request asked for): the lines of one
  // key are written at most once a period; the next one written says how many were left out.
  template <class... Args>
  void PrintfEvery(const std::string& key, std::chrono::milliseconds period, std::string_view format,
                   const Args&... args) const {
    if (!s_) return;
    write(strf(format, args...), key, period);
  }

  bool present() const { return bool(s_); }
  const std::string& path() const;

 private:
  struct Repeat {
    std::chrono::steady_clock::time_point written;
    long long left = 0;  // messages of the key left out since
    std::chrono::milliseconds period;
    std::string latest;  // the last of them
  };
  struct State {
    ~State();
    void line(const std::string& message);  // with mu held
    std::mutex mu;
    std::string path, tag;
    bool echo = false;
    unsigned mode = 0644;
    std::map<std::string, Repeat, std::less<>> repeats;
  };
  // Without a key every line is written.
  void write(const std::string& message, const std::string& key = {},
             std::chrono::milliseconds period = {}) const;
  std::shared_ptr<State> s_;
};
