#include "integrity/update_zip.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <boost/regex.hpp>

#include "core/config.hpp"
#include "files/files.hpp"
#include "integrity/manifest.hpp"
#include "product/product.hpp"
#include "util/crypto.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/zip_reader.hpp"

namespace {
constexpr size_t kMaxEntries = 5000;
constexpr uint64_t kMaxTotal = 209715200;
constexpr size_t kControlLimit = 4194304, kSignedLimit = 8388608, kLinkTextLimit = 4096;

bool isInstallOnlyDir(const std::string& lower) {
  static const std::set<std::string> dirs{"install", "data", "backups", "assets", "demo", "seed", "import"};
  return dirs.count(lower) > 0;
}

// On Windows also a name that Windows would read as a device, a drive or a trimmed name.
bool unsafeRest(const std::string& rest) {
  if (startsWith(rest, "/") || contains(rest, ":")) return true;
  if (kNativeStyle == PathStyle::windows && unsafeOnWindows(rest)) return true;
  for (const std::string& part : splitOn(rest, '/'))
    if (part == "..") return true;
  return false;
}

std::string launcherEntry() {
  const Product& p = product();
#ifdef _WIN32
  return toLower(std::string("Start ") + p.camelName + ".exe");
#else
  return toLower(std::string("launcher/bin/") + p.platformTag + "/" + p.key);
#endif
}

Result<ZipReader> openZip(const std::string& path) {
  auto zip = ZipReader::open(path);
  if (!zip) return fail(kNotAZip);
  return zip;
}

// A control file read for its text (up to the limit). An entry that cannot be read whole to
// there (it unpacks to more than its recorded size, its data is damaged) is the refusal itself:
// its content would otherwise read as empty and be refused for the wrong reason.
Result<std::string> readControl(const ZipReader& zip, size_t index, size_t limit) {
  auto bytes = zip.readEntry(index, limit);
  if (!bytes) return fail("This zip is damaged, so it can't be a genuine update. " + bytes.error().text);
  return bytes;
}

// The maker's products, for a zip of one of them handed to the other (its folder renamed).
std::string productNamed(const std::string& key) {
  if (key == "orvellaplus") return "Orvella+";
  if (key == "stavrixplus") return "Stavrix+";
  return "";
}

// Every link entry must lead, by its text, to an entry of the update: the rule the updater
// applies when it installs the link, here before the app stops for it.
Status linksStayInside(const ZipReader& zip, const std::string& folder) {
  auto key = [](std::string rel) { return kNativeStyle == PathStyle::windows ? toLower(rel) : rel; };
  std::map<std::string, TreeEntry> tree;  // paths inside the update folder, folders implied by names
  std::map<std::string, size_t> linkEntries;
  for (size_t i = 0; i < zip.entries().size(); ++i) {
    const ZipEntry& e = zip.entries()[i];
    std::string rest = slashName(e.name).substr(folder.size());
    while (endsWith(rest, "/")) rest.pop_back();
    if (rest.empty()) continue;
    tree[key(rest)] = e.isSymlink() ? TreeEntry::link : TreeEntry::other;
    if (e.isSymlink()) linkEntries[key(rest)] = i;
    for (size_t at = rest.find('/'); at != std::string::npos; at = rest.find('/', at + 1))
      tree.emplace(key(rest.substr(0, at)), TreeEntry::other);
  }
  auto at = [&](const std::string& rel) {
    auto it = tree.find(key(rel));
    return it == tree.end() ? TreeEntry::none : it->second;
  };
  std::map<size_t, std::string> texts;
  for (const auto& [rel, i] : linkEntries) {
    auto text = readControl(zip, i, kLinkTextLimit);
    if (!text) return std::unexpected(text.error());
    texts[i] = *text;
  }
  auto textAt = [&](const std::string& rel) {
    auto it = linkEntries.find(key(rel));
    return it == linkEntries.end() ? std::string() : texts[it->second];
  };
  for (size_t i = 0; i < zip.entries().size(); ++i) {
    if (!zip.entries()[i].isSymlink()) continue;
    std::string rest = slashName(zip.entries()[i].name).substr(folder.size());
    const std::string& text = texts[i];
    if (!linkLeadsInside(rest, text, at, textAt))
      return fail(strf("This zip holds a link that leads outside the update (%s -> %s), so it can't be installed.",
                       rest, text));
  }
  return {};
}
}  // namespace

std::string updateFolder() { return std::string(product().camelName) + "-update/"; }

std::string versionText(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (!v.is_number()) return "";
  double d = v.to_number<double>();
  if (!std::isfinite(d)) return "";
  // The shortest digits that read back as the same number, then placed as a general number
  // format does: plain from 1e-4 up to six integer digits, else with an exponent.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

Result<std::string> validateUpdateZip(const std::string& zipPath) {
  const Product& p = product();
  const std::string display = p.displayName, camel = p.camelName, folder = updateFolder();
  auto zip = openZip(zipPath);
  if (!zip) return std::unexpected(zip.error());
  const auto& entries = zip->entries();
  if (entries.empty() || entries.size() > kMaxEntries)
    return fail("This is not an " + display + " update (wrong number of files).");

  std::map<std::string, size_t> recorded;  // lower-case rest -> entry index
  std::set<std::string> seen;              // case-folded names, for duplicates
  uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string name = slashName(entries[i].name);
    if (!startsWith(name, folder))
      return fail("This is not an " + display + " update zip (there is no \"" + camel + "-update\" folder inside).");
    std::string rest = name.substr(folder.size());
    if (unsafeRest(rest)) return fail("This zip has unsafe file names.");
    std::string first = toLower(rest.substr(0, rest.find('/')));
    if (isInstallOnlyDir(first) && rest.size() > first.size())
      return fail(strf("This zip contains the %s folder, which belongs to an install - not a program update.", first));
    // A file or link named as a folder the install keeps (backups, install, data) would never
    // be installed: the updater leaves those names alone.
    if (equalFold(rest, "launcher/browser.txt") || equalFold(rest, "js/brand-config.js") || isKeptDir(rest))
      return fail(strf("This zip contains %s, which belongs to an install - not a program update.", rest));
    // Two entries for one file would let one copy be checked and the other installed.
    if (!seen.insert(entryKey(entries[i].name)).second)
      return fail(strf("This zip holds %s more than once, so it can't be a genuine update.", rest));
    recorded[toLower(rest)] = i;
    total += entries[i].size;
  }
  if (total > kMaxTotal) return fail("This zip is too large to be an " + display + " update.");
  for (const char* required : {"index.html", "js/app.js", "js/brand.js", "defaults/alive.txt", "update-manifest.json"})
    if (!recorded.count(required))
      return fail(strf("This is not a complete %s update (%s is missing).", display, required));
  auto marker = readControl(*zip, recorded["update-manifest.json"], kControlLimit);
  if (!marker) return std::unexpected(marker.error());
  std::string format, version;
  if (auto doc = jsonParse(*marker); doc && doc->is_object()) {
    format = jstring(doc->as_object(), "format").value_or("");
    if (const json::value* v = jfind(doc->as_object(), "version")) version = versionText(*v);
  }
  // The other product's update with its folder renamed has no launcher of this one: the
  // marker tells what it is.
  if (std::string other = endsWith(format, "-update") ? productNamed(format.substr(0, format.size() - 7)) : "";
      !other.empty() && other != display)
    return fail(strf("This is an update for %s, not for %s: install it from %s.", other, display, other));
  if (!recorded.count(launcherEntry()))
    return fail(strf("This update has no launcher for this computer (%s).", p.platformTag));
  static const boost::regex versionRe(R"(^[0-9]+(\.[0-9]+)*$)");
  if (format != std::string(p.key) + "-update" || !boost::regex_match(version, versionRe))
    return fail("This is not an " + display + " update (no valid version marker).");
  size_t index = recorded["index.html"];
  auto html = readControl(*zip, index, kControlLimit);
  if (!html) return std::unexpected(html.error());
  if (appVersionIn(*html) != version) {
    if (entries[index].size > kControlLimit)
      return fail(strf("This update's index.html is larger than %d MB, so its version can't be read.",
                       kControlLimit >> 20));
    return fail(strf("This update's files don't match its version (%s).", version));
  }
  return version;
}

Status checkUpdateLinks(const std::string& zipPath) {
  auto zip = openZip(zipPath);
  if (!zip) return std::unexpected(zip.error());
  return linksStayInside(*zip, updateFolder());
}

Status checkUpdateSignature(const std::string& zipPath, const std::string& version) {
  const Product& p = product();
  const std::string folder = updateFolder(), site = p.makerSite;
  auto zip = openZip(zipPath);
  if (!zip) return std::unexpected(zip.error());
  std::map<std::string, size_t> files;  // path inside the update folder, exactly as written
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    std::string name = slashName(zip->entries()[i].name);
    if (endsWith(name, "/")) continue;
    if (startsWith(name, folder)) name.erase(0, folder.size());
    files[name] = i;
  }
  auto readSigned = [&](const char* name) -> std::optional<std::string> {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    auto bytes = zip->readEntry(it->second, kSignedLimit);
    return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
  };
  auto manifestBytes = readSigned("release-manifest.json");
  auto sigBytes = readSigned("release-manifest.json.sig");
  if (!manifestBytes || !sigBytes)
    return fail("This update isn't signed by Kelvaro, so it wasn't installed. Download updates only from " + site + ".");
  auto manifest = parseManifestAs(*manifestBytes, *sigBytes, p.key);
  if (!manifest)
    return fail(strf("This update wasn't installed: %s. Download it again from %s.", manifest.error().text, site));
  if (manifest->Version != version)
    return fail(strf("This update wasn't installed: its signed version (%s) doesn't match its files (%s).",
                     manifest->Version, version));
  std::set<std::string> listed;
  std::string buf(65536, '\0');
  for (const manifestFile& f : manifest->Files) {
    listed.insert(f.P);
    auto it = files.find(f.P);
    if (it == files.end()) return fail(strf("This update wasn't installed: it is incomplete (%s is missing).", f.P));
    auto entry = zip->openEntry(it->second);
    if (!entry) return std::unexpected(entry.error());
    Sha256 hash;
    int64_t count = 0;
    for (;;) {
      auto n = entry->read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      hash.update(buf.data(), *n);
      count += int64_t(*n);
    }
    // A link's entry holds its target text: the same bytes as a file would be another thing.
    if (hash.hex() != f.H || count != f.N || zip->entries()[it->second].isSymlink() != f.Link)
      return fail(strf("This update wasn't installed: %s was changed after Kelvaro signed it.", f.P));
  }
  for (const auto& [name, index] : files)
    if (name != "release-manifest.json" && name != "release-manifest.json.sig" && !listed.count(name))
      return fail(strf("This update wasn't installed: it contains a file Kelvaro didn't sign (%s).", name));
  return {};
}
