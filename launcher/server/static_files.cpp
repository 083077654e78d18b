// The app's web files and the custom brand files the page uploads.
#include <boost/regex.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/platform.hpp"
#include "server/data_store.hpp"
#include "server/server.hpp"
#include "splash/brand.hpp"
#include "util/codec.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
const std::map<std::string, std::string>& contentTypes() {
  static const std::map<std::string, std::string> table{
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},           {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".webp", "image/webp"},               {".csv", "text/csv; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
  };
  return table;
}

const boost::regex& deniedPaths() {
  static const boost::regex re(
      R"((^|/)(data|launcher)(/|$)|^backups(/|$)|^install/install\.ini$|(^|/)install/link|(^|/)\.|\.app(/|$)|^[^/]+\.exe$)",
      boost::regex::icase);
  return re;
}

// Whether the relative path matches deniedPaths. Every alternative of the pattern needs one of
// a few words in the path, so most paths are cleared by a plain search.
bool denied(const std::string& rel) {
  std::string low = toLower(rel);
  bool maybe = startsWith(low, ".");
  for (std::string_view word : {"data", "launcher", "backups", "install", "/.", ".app", ".exe"})
    maybe = maybe || low.find(word) != std::string::npos;
  return maybe && boost::regex_search(rel, deniedPaths());
}

std::string extensionOf(const std::string& full) {
  size_t sep = full.find_last_of(kNativeStyle == PathStyle::windows ? "/\\" : "/");
  size_t dot = full.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  return toLower(full.substr(dot));
}

// head: the body's first bytes (all of a name file's).
bool brandBodyOk(const std::string& name, const std::string& head, uint64_t size) {
  if (size == 0 || size > 1572864) return false;
  if (endsWith(name, ".png")) return size > 4 && startsWith(head, "\x89PNG");
  if (endsWith(name, ".ico")) return size > 6 && head.compare(0, 4, std::string("\0\0\1\0", 4)) == 0;
  if (endsWith(name, ".txt")) {
    if (size > 200 || size % 2 || head.size() != size) return false;
    std::string text = utf16le(head);
    if (startsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);  // U+FEFF
    for (unsigned char c : text)
      if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos) return false;
    return true;
  }
  return false;
}

// Whether s, lower-cased, begins with folder followed by sep, lower-cased.
bool startsWithFold(std::string_view s, std::string_view folder, char sep) {
  return s.size() > folder.size() && s[folder.size()] == sep && equalFold(s.substr(0, folder.size()), folder);
}

// A page's own scripts and style sheets (relative addresses ending in .js or .css) at
// addresses that carry this start's value, so that no copy of them that an earlier holder of
// the port left in the browser (its cache, or a page's memory of it) stands in for them.
std::string withStartValue(const std::string& html, const std::string& start) {
  static const boost::regex ref(R"re(((?:src|href)\s*=\s*)(["'])([^"'<>]*)\2)re", boost::regex::icase);
  static const boost::regex own(R"re(^(?![a-z][a-z0-9+.-]*:|//)[^?#]*\.(?:js|css)(?:[?#].*)?$)re", boost::regex::icase);
  std::string out;
  auto last = html.cbegin();
  for (boost::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) {
    const auto& m = *it;
    std::string url = m[3].str();
    if (!boost::regex_match(url, own)) continue;
    size_t hash = std::min(url.find('#'), url.size());
    url.insert(hash, (url.substr(0, hash).find('?') == std::string::npos ? "?s=" : "&s=") + start);
    out.append(last, m[3].first).append(url);
    last = m[3].second;
  }
  return out.append(last, html.cend());
}

constexpr uint64_t kPageLimit = 16 << 20;  // a larger page is sent as it is

const char* const kBrandFiles[] = {"custom.ico", "custom-32.png", "custom-180.png", "custom-192.png", "custom-512.png",
                                   "custom-name.txt"};
}  // namespace

Reply Server::serveFile(const Request& req, const std::string& escapedPath) const {
  auto notFound = [&] { return send(req, 404, "text/plain", "Not found"); };
  auto decoded = percentDecode(escapedPath, false);  // one path segment: "+" stays
  if (!decoded) return notFound();
  std::string rel = std::move(*decoded);
  rel.erase(0, rel.find_first_not_of('/'));
  if (rel.empty()) rel = "index.html";
  if (auto it = iconSwap.find(rel); it != iconSwap.end() && fileExists(joinPath(assetDir, it->second)))
    rel = "install/assets/" + it->second;
  for (char& c : rel)
    if (c == '\\') c = '/';
  std::string full = joinPath(root, rel);
  const char sep = kNativeStyle == PathStyle::windows ? '\\' : '/';
  if (!startsWithFold(full, root, sep)) return notFound();
  // Match the rules against the path that is actually served, and refuse any other
  // spelling of it (empty segments, a trailing or leading separator).
  std::string cleanRel = full.substr(root.size() + 1);
  for (char& c : cleanRel)
    if (c == '\\') c = '/';
  if (cleanRel != rel) return notFound();
  if (denied(cleanRel) || rel.find('\0') != std::string::npos) return notFound();
  // The same rules hold for the file that is actually read, once links are resolved: the one
  // that is open, where the system names it, so nothing can change between check and read.
  // When the app folder's own path has no link in it, the file is first opened without
  // following any: then it is the one the rules above were checked on.
  std::string realRoot = resolvedRoot();
  if (realRoot.empty()) return notFound();
  auto file = HttpFile::open(full, realRoot == root);
  if (!file) return notFound();
  std::error_code ec;
  std::string real = file->realPath().value_or("");
  if (real.empty()) real = u8(std::filesystem::canonical(fsPath(full), ec));
  if (ec || !startsWithFold(real, realRoot, sep)) return notFound();
  std::string realRel = real.substr(realRoot.size() + 1);
  for (char& c : realRel)
    if (c == '\\') c = '/';
  if (realRel != cleanRel && denied(realRel)) return notFound();
  // Sent from the open file, piece by piece; its length is the open file's.
  auto ct = contentTypes().find(extensionOf(full));
  const std::string& type = ct == contentTypes().end() ? "application/octet-stream" : ct->second;
  if (type.starts_with("text/html") && file->size() <= kPageLimit) {
    std::string html(file->size(), '\0');
    for (size_t got = 0; got < html.size();) {
      auto n = file->read(html.data() + got, html.size() - got);
      if (!n || *n == 0) return notFound();
      got += *n;
    }
    return send(req, 200, type, withStartValue(html, startTag));
  }
  return sendFile(req, type, std::move(*file));
}

std::string Server::resolvedRoot() const {
  std::lock_guard lock(realRootMu);
  if (realRoot.empty()) {
    std::error_code ec;
    std::string r = u8(std::filesystem::canonical(fsPath(root), ec));
    if (!ec) realRoot = r;
  }
  return realRoot;
}

std::pair<bool, std::optional<Error>> Server::saveBrand(const std::string& name, Request& req) const {
  bool known = false;
  for (const char* f : kBrandFiles) known = known || name == f;
  if (!known) {  // "reset", or a name never saved: the body only has to be acceptable
    if (!req.readBodyTo(bodyLimits::brand, [](std::string_view) {})) return {false, std::nullopt};
    (void)makeDirMode(assetDir, 0755);
    if (name != "reset") return {false, std::nullopt};
    std::lock_guard lock(brandMu);
    std::error_code ec;
    for (const char* f : kBrandFiles) std::filesystem::remove(fsPath(joinPath(assetDir, f)), ec);
    log.Printf("app icon reset to the standard one");
    return {true, std::nullopt};
  }
  // Received straight into a transient file of its own, so that uploads of one name at once
  // never share one; checked by its first bytes and its length.
  std::string target = joinPath(assetDir, name);
  ReceivedFile got(req, bodyLimits::brand, target, 0644, folderFirst(assetDir), false);
  if (!got.bodyOk || !brandBodyOk(name, got.head, got.size)) return {false, std::nullopt};
  if (got.error) return {false, got.error};
  std::lock_guard lock(brandMu);
  // Moved over the old file, never deleted first: a failure keeps the earlier icon, and a
  // new file left out of place is not saved.
  if (Status moved = renameOver(got.part(), target); !moved)
    return {false, Error{"rename " + got.part() + " " + target + ": " + moved.error().text}};
  got.keep();
  return {true, std::nullopt};
}
