/*
 * Locates the folder through which two app installs exchange their link records, reads and writes
 * those records, and tells whether a folder holds an install of a given app. Both sides meet in
 * one place, install/link under the invoicing app: that side derives it from its own folder, the
 * other from its stored configuration. Records are written as indented JSON and read back under a
 * size limit before they are decoded. Times travel as text but are compared as parsed numbers,
 * which decides whether a disconnection outdates a configuration. The install test streams the
 * release manifest through a small parse handler instead of building the document in memory.
 * Nothing is remembered between calls.
 */
#include "link/link_config.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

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
  // Each side fills in one root only: a request stores orvellaRoot, an accept stavrixRoot. Leaving
  // out an empty root or a false shareUsers loses nothing, since readLinkCfg puts the same
  // defaults back.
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
  // Without a key there is no link, so the file then counts as no configuration at all. The other
  // members may be missing: an empty `at`, for example, makes the configuration older than any
  // readable disconnection.
  if (c.Key.empty()) return std::nullopt;
  c.OrvellaRoot = jstring(*o, "orvellaRoot").value_or("");
  c.StavrixRoot = jstring(*o, "stavrixRoot").value_or("");
  c.ShareUsers = jbool(*o, "shareUsers").value_or(false);
  c.At = jstring(*o, "at").value_or("");
  return c;
}

std::string linkDirOf(linkSide side, const std::string& appFolder, const std::optional<linkCfg>& cfg) {
  if (side.invoicing) return joinPath(appFolder, "install/link");
  // Callers on the stock-keeping side must expect the empty string and test for it before they
  // build a path from it.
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

void sweepStaleTemps(const std::string& folder, std::chrono::seconds age) {
  auto isTemp = [](const std::string& name) {
    // The shortest match is 18 bytes: one of the name, 13 of ".<12 hex>" and 4 of ".tmp". For
    // "request.json.0123456789ab.tmp", 29 bytes long, the middle part starts at 29 - 17 = 12 and
    // is ".0123456789ab".
    if (!endsWith(name, ".tmp") || name.size() < 18) return false;
    std::string_view mid = std::string_view(name).substr(name.size() - 17, 13);  // ".<12 hex>"
    return mid[0] == '.' && std::all_of(mid.begin() + 1, mid.end(), [](char c) { return std::isxdigit((unsigned char)c); });
  };
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  // A folder that cannot be opened gives an empty range, so nothing is swept and no error is
  // raised.
  for (const auto& e : fs::directory_iterator(fsPath(folder), ec)) {
    std::error_code ignored;
    if (!isTemp(u8(e.path().filename())) || !e.is_regular_file(ignored)) continue;
    auto written = e.last_write_time(ignored);
    // A file whose time cannot be read, or lies in the future, is kept. A failed removal is
    // ignored, as another process may have been quicker.
    if (!ignored && now - written > age) fs::remove(e.path(), ignored);
  }
}

std::optional<std::string> readLinkFile(const std::string& path, size_t limit) {
  // The link folder and the other app's folder can hold anything another program put there:
  // a named pipe must not hang a request, nor a link to an endless device fill the memory.
  auto raw = readRegularFile(path, limit);
  // The reason for a failure is dropped. accept() compares two such reads, so a request that has
  // become unreadable in between counts as changed.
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
  // Floor rather than truncation keeps the time of day non-negative for times before 1970 too.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss hms{ns - day};
  std::string out = strf("%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                         int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
  long long frac = hms.subseconds().count();
  if (frac > 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and, once
    // trimmed, ".005". The trimming stops because a fraction above zero has a digit other than 0.
    std::string digits = strf("%09lld", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

namespace {
// Reads `n` digits at `i` into `out`; false when they are not all digits.
bool digitsAt(const std::string& s, size_t& i, size_t n, int& out) {
  // On failure `i` may already have moved past some digits, so a caller has to give up then and
  // not try another reading.
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k, ++i) {
    if (!std::isdigit((unsigned char)s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool charAt(const std::string& s, size_t& i, std::string_view oneOf) {
  // `i` moves only on a match, so the caller can test the same position for something else, as the
  // zone check does after "Z".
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
  // ok() rejects days the calendar lacks, such as February 30. Second 60 is let through for leap
  // seconds and counts as second 0 of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After the ninth
    // digit the scale is 0: further digits are read over but add nothing.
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
    // East is positive and is subtracted below: 1970-01-01T01:00:00+01:00 gives 3600 - 60 * 60 = 0
    // seconds.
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
  // Equal times void nothing. Comparing the texts would misorder them: "10:00:00.5Z" sorts before
  // "10:00:00Z" because "." comes before "Z".
  return !cfg || *rec > *cfg;
}

namespace {
// Reads a JSON document piece by piece, keeping nothing but the string values of its top-level
// object's members named `format` in any case (as jfind would match them). A planted file of
// any size thus costs a few kilobytes and one pass.
struct formatFinder {
  // The parser requires these limits of its handler. They are set so high that they never apply;
  // isAppRoot bounds the whole file instead.
  static constexpr size_t max_array_size = size_t(-1), max_object_size = size_t(-1), max_string_size = size_t(-1),
                          max_key_size = size_t(-1);
  static constexpr size_t kKeep = 64;  // longer values cannot be a format name; kept cut short
  struct member {
    std::string key;
    std::optional<std::string> value;  // none: not a string
  };
  int depth = 0;
  bool topObject = false;
  std::string key, value;  // the member being read (the key's first bytes only)
  bool keyFits = true, inFormat = false;
  std::vector<member> found;  // in order of first appearance; a repeated key keeps its last value

  bool onTop() const { return depth == 1 && topObject; }
  // Ends the member being read, and does nothing unless on_key marked it as a format member. Every
  // kind of value must end here, or the mark would carry over to a later value.
  void finishValue(std::optional<std::string> v) {
    if (!inFormat) return;
    inFormat = false;
    auto m = std::find_if(found.begin(), found.end(), [&](const member& f) { return f.key == key; });
    if (m != found.end())
      m->value = std::move(v);
    else
      found.push_back({key, std::move(v)});
    key.clear();
  }
  bool open(bool object) {
    if (depth == 0) topObject = object;
    // Must run before the depth grows: an array or object as the format's value is recorded as not
    // a string, and strings inside it are then ignored.
    finishValue(std::nullopt);
    ++depth;
    return true;
  }
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return open(false); }
  bool on_array_end(size_t, boost::system::error_code&) { return --depth, true; }
  bool on_object_begin(boost::system::error_code&) { return open(true); }
  bool on_object_end(size_t, boost::system::error_code&) { return --depth, true; }
  bool on_string_part(json::string_view s, size_t, boost::system::error_code&) {
    // A string can arrive in several parts, for instance when it spans two chunks of the file. A
    // value cut at 64 bytes still cannot equal the 19 bytes of "orvellaplus-release".
    if (inFormat && value.size() < kKeep) value.append(s.data(), std::min(s.size(), kKeep - value.size()));
    return true;
  }
  bool on_string(json::string_view s, size_t n, boost::system::error_code& ec) {
    on_string_part(s, n, ec);
    finishValue(std::move(value));
    value.clear();
    return true;
  }
  bool on_key_part(json::string_view s, size_t, boost::system::error_code&) {
    if (!onTop()) return true;
    // Six is the length of "format". Parts "for" and "mat" fit; a longer key clears keyFits and
    // stores no more.
    if (key.size() + s.size() > 6) keyFits = false;
    if (keyFits) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t n, boost::system::error_code& ec) {
    on_key_part(s, n, ec);
    // keyFits matters here: "formatter" split after "format" leaves exactly "format" in `key`,
    // which would match without it.
    inFormat = onTop() && keyFits && equalFold(key, "format");
    if (!inFormat) key.clear();
    keyFits = true;
    value.clear();
    return true;
  }
  bool scalar() {
    finishValue(std::nullopt);
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_uint64(uint64_t, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};
}  // namespace

bool isAppRoot(const std::string& folder, const std::string& appKey) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // as jsonParse
  json::basic_parser<formatFinder> p(opts);
  boost::system::error_code ec;
  size_t total = 0;
  Status read = streamRegularFile(joinPath(folder, "release-manifest.json"), [&](const char* data, size_t n) -> Status {
    total += n;
    if (total > kManifestLimit) return fail("too large");
    // `true` tells the parser that more input may follow, so a chunk may end in the middle of a
    // token.
    size_t used = p.write_some(true, data, n, ec);
    if (ec) return fail(ec.message());
    if (used != n) return fail("more after the document");
    return {};
  });
  if (!read) return false;
  p.write_some(false, nullptr, 0, ec);  // the end: a document cut short fails here
  if (ec || !p.done() || !p.handler().topObject) return false;
  const auto& found = p.handler().found;
  const formatFinder::member* m = nullptr;  // the exact name first, else the first in any case
  for (const auto& f : found)
    if (f.key == "format") m = &f;
  if (!m && !found.empty()) m = &found.front();
  // A format that is not a string holds no value and so never matches.
  return m && m->value == appKey + "-release";
}

orvState orvAccepted(const std::string& linkFolder, const std::string& ownRoot, const std::string& ownAt) {
  auto r = readJSONObject(joinPath(linkFolder, "request.json"));
  if (!r) return {};
  // Another copy's request, accepted or not, says nothing about this copy's own.
  auto at = jstring(*r, "at");
  // request() writes the same stamp into the request and the own configuration, so the texts can
  // be compared as they are.
  if (!at || *at != ownAt || !sameFolder(jstring(*r, "stavrixRoot").value_or(""), ownRoot)) return {};
  auto present = [&](const char* k) {
    auto it = r->find(k);
    return it != r->end() && !it->value().is_null();
  };
  // A fresh request carries a key and is pending; accept() removes the key and adds acceptedAt,
  // which turns it into accepted.
  return {present("acceptedAt"), present("key")};
}
