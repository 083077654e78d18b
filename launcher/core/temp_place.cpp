#include "core/temp_place.hpp"

#include <vector>

#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
constexpr char kSep = kNativeSep;

// The separator ends every prefix, so "/tmpfiles" is not under "/tmp".
std::string asPrefix(const std::string& path) {
  std::string p = cleanPath(path);
  if (p.empty() || p.back() != kSep) p += kSep;
  return p;
}
}  // namespace

bool tempLike(const std::string& folder) {
  std::string f = asPrefix(folder);
  std::string home = homeDir();
#ifdef _WIN32
  std::vector<std::string> places{tempDir()};
#else
  std::string tmp = getEnv("TMPDIR");
  std::vector<std::string> places{tmp.empty() ? "/tmp" : tmp};
#endif
  places.insert(places.end(), {"/tmp", "/var/tmp", "/private/var/folders", getEnv("XDG_RUNTIME_DIR")});
  if (!home.empty()) {
    places.push_back(joinPath(home, ".cache"));
    places.push_back(joinPath(home, ".local", "share", "Trash"));
  }
  for (const std::string& place : places)
    if (!place.empty() && startsWith(f, asPrefix(place))) return true;
  // Archive tools extract into folders like these before running anything from them.
  return contains(f, "/.fr-") || contains(f, "\\AppData\\Local\\Temp\\") || contains(toLower(f), ".zip\\");
}
