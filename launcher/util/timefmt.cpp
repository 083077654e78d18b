#include "util/timefmt.hpp"

std::optional<std::tm> localParts(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
#else
  if (!localtime_r(&t, &tm)) return std::nullopt;
#endif
  return tm;
}

std::optional<std::tm> utcParts(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  if (gmtime_s(&tm, &t) != 0) return std::nullopt;
#else
  if (!gmtime_r(&t, &tm)) return std::nullopt;
#endif
  return tm;
}

std::string localTimeFormat(const char* format, SystemTime t) {
  auto tm = localParts(std::chrono::system_clock::to_time_t(t));
  if (!tm) return std::string();
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &*tm);
  return std::string(buf, n);
}

std::string localTime(SystemTime t) { return localTimeFormat("%Y-%m-%d %H:%M:%S", t); }
std::string localTimeT(SystemTime t) { return localTimeFormat("%Y-%m-%dT%H:%M:%S", t); }
std::string localStamp(SystemTime t) { return localTimeFormat("%Y%m%d%H%M%S", t); }
