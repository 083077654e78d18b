#include "util/timefmt.hpp"

#include <ctime>
#include <mutex>

std::string localTimeFormat(const char* format, SystemTime t) {
  static std::mutex mu;  // std::localtime shares one buffer
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[64];
  size_t n;
  {
    std::lock_guard lock(mu);
    std::tm* tm = std::localtime(&tt);
    if (!tm) return std::string();
    n = std::strftime(buf, sizeof buf, format, tm);
  }
  return std::string(buf, n);
}

std::string localTime(SystemTime t) { return localTimeFormat("%Y-%m-%d %H:%M:%S", t); }
std::string localTimeT(SystemTime t) { return localTimeFormat("%Y-%m-%dT%H:%M:%S", t); }
std::string localStamp(SystemTime t) { return localTimeFormat("%Y%m%d%H%M%S", t); }
