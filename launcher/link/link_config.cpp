#include "link/link_config.hpp"

#include <cctype>
#include <filesystem>

#include "files/files.hpp"
#include "integrity/manifest.hpp"
#include "platform/platform.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

json::object linkCfgJSON(const linkCfg& c) {
  json::object o;
  o["v"] = c.V;
  o["key"] = c.Key;
  if (!c.OrvellaRoot.empty()) o["orvellaRoot"] = c.OrvellaRoot;
  if (!c.StavrixRoot.empty()) o["stavrixRoot"] = c.StavrixRoot;
  if (c.ShareUsers) o["shareUsers"] = true;
  o["at"] = c.At;
  return o;
}

std::optional<linkCfg> readLinkCfg(const std::string& path) {
  auto o = readJSONObject(path);
  if (!o) return std::nullopt;
  linkCfg c;
  c.Key = jstring(*o, "key").value_or("");
  if (c.Key.empty()) return std::nullopt;
  c.OrvellaRoot = jstring(*o, "orvellaRoot").value_or("");
  c.StavrixRoot = jstring(*o, "stavrixRoot").value_or("");
  c.ShareUsers = jbool(*o, "shareUsers").value_or(false);
  c.At = jstring(*o, "at").value_or("");
  return c;
}

std::string linkDirOf(linkSide side, const std::string& appFolder, const std::optional<linkCfg>& cfg) {
  if (side.invoicing) return joinPath(appFolder, "install/link");
  if (!cfg || cfg->OrvellaRoot.empty()) return std::string();
  return joinPath(cfg->OrvellaRoot, "install/link");
}

std::string otherRootOf(linkSide side, const linkCfg& cfg) { return side.invoicing ? cfg.StavrixRoot : cfg.OrvellaRoot; }

Status writeJSONFile(const std::string& path, const json::value& v) {
  (void)makeDirMode(parentDir(path), 0755);
  // Both servers write these files, and one server may write one twice at once.
  return replaceSharedFile(path, jsonWriteIndented(v), 0600);
}

Status removeIfPresent(const std::string& path) {
  std::error_code ec;
  fs::remove(fsPath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("remove " + path + ": " + ec.message());
  return {};
}

std::optional<std::string> readLinkFile(const std::string& path, size_t limit) {
  // The link folder and the other app's folder can hold anything another program put there:
  // a named pipe must not hang a request, nor a link to an endless device fill the memory.
  auto raw = readRegularFile(path, limit);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

std::optional<json::object> readJSONObject(const std::string& path, size_t limit) {
  auto raw = readLinkFile(path, limit);
  if (!raw) return std::nullopt;
  auto v = jsonParse(*raw);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

std::string utcStamp(SystemTime t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss hms{ns - day};
  std::string out = strf("%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                         int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
  long long frac = hms.subseconds().count();
  if (frac > 0) {
    std::string digits = strf("%09lld", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

namespace {
// Reads `n` digits at `i` into `out`; false when they are not all digits.
bool digitsAt(const std::string& s, size_t& i, size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k, ++i) {
    if (!std::isdigit((unsigned char)s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool charAt(const std::string& s, size_t& i, std::string_view oneOf) {
  if (i >= s.size() || oneOf.find(s[i]) == std::string_view::npos) return false;
  ++i;
  return true;
}
}  // namespace

std::optional<int64_t> parseUtcStamp(const std::string& s) {
  using namespace std::chrono;
  size_t i = 0;
  int y, mo, d, h, mi, sec;
  if (!digitsAt(s, i, 4, y) || !charAt(s, i, "-") || !digitsAt(s, i, 2, mo) || !charAt(s, i, "-") ||
      !digitsAt(s, i, 2, d) || !charAt(s, i, "Tt") || !digitsAt(s, i, 2, h) || !charAt(s, i, ":") ||
      !digitsAt(s, i, 2, mi) || !charAt(s, i, ":") || !digitsAt(s, i, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    for (; i < s.size() && std::isdigit((unsigned char)s[i]); ++i, scale /= 10)
      if (scale > 0) frac += (s[i] - '0') * scale;
    if (i == start) return std::nullopt;
  }
  int offset = 0;  // minutes east of UTC
  if (charAt(s, i, "Zz")) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1, oh, om;
    if (!digitsAt(s, i, 2, oh) || !charAt(s, i, ":") || !digitsAt(s, i, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs = sys_days(ymd).time_since_epoch() / seconds(1) + h * 3600 + mi * 60 + sec - offset * 60;
  return secs * 1000000000 + frac;
}

bool disconnectedAfter(const std::string& recordAt, const std::string& cfgAt) {
  auto rec = parseUtcStamp(recordAt);
  if (!rec) return false;
  auto cfg = parseUtcStamp(cfgAt);
  return !cfg || *rec > *cfg;
}

bool isAppRoot(const std::string& folder, const std::string& appKey) {
  auto m = readJSONObject(joinPath(folder, "release-manifest.json"), kManifestLimit);
  if (!m) return false;
  return jstring(*m, "format") == appKey + "-release";
}

orvState orvAccepted(const std::string& linkFolder, const std::string& ownRoot, const std::string& ownAt) {
  auto r = readJSONObject(joinPath(linkFolder, "request.json"));
  if (!r) return {};
  // Another copy's request, accepted or not, says nothing about this copy's own.
  auto at = jstring(*r, "at");
  if (!at || *at != ownAt || !sameFolder(jstring(*r, "stavrixRoot").value_or(""), ownRoot)) return {};
  auto present = [&](const char* k) {
    auto it = r->find(k);
    return it != r->end() && !it->value().is_null();
  };
  return {present("acceptedAt"), present("key")};
}
