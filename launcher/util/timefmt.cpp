/*
 * Turns time points into text through broken-down local time, with a variant of the same
 * conversion for UTC. The named formats all go through localTimeFormat, which gives an empty text
 * when the time cannot be converted.
 */
#include "util/timefmt.hpp"

namespace {
std::optional<std::tm> timeParts(std::time_t t, bool utc) {
  std::tm tm{};
#ifdef _WIN32
  // The Windows calls take the result first and return 0 on success, the reverse of the POSIX
  // ones.
  bool ok = (utc ? gmtime_s(&tm, &t) : localtime_s(&tm, &t)) == 0;
#else
  bool ok = (utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) != nullptr;
#endif
  if (!ok) return std::nullopt;
  return tm;
}
}  // namespace

std::optional<std::tm> localParts(std::time_t t) { return timeParts(t, false); }
std::optional<std::tm> utcParts(std::time_t t) { return timeParts(t, true); }

std::string localTimeFormat(const char* format, SystemTime t) {
  auto tm = localParts(std::chrono::system_clock::to_time_t(t));
  if (!tm) return std::string();
  char buf[64];
  // strftime returns 0 when the text and its terminator exceed 64 bytes, so such a format gives an
  // empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &*tm);
  return std::string(buf, n);
}

std::string localTime(SystemTime t) { return localTimeFormat("%Y-%m-%d %H:%M:%S", t); }
std::string localTimeT(SystemTime t) { return localTimeFormat("%Y-%m-%dT%H:%M:%S", t); }
std::string localStamp(SystemTime t) { return localTimeFormat("%Y%m%d%H%M%S", t); }
