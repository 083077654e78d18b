#include "migrate/migrate.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "files/files.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
struct Flavor {
  std::string port, state, name;
};

// The first capture of the pattern in the text, if it matches anywhere.
std::optional<std::string> capture(const std::string& text, const boost::regex& re, int group = 1) {
  boost::smatch m;
  if (!boost::regex_search(text, m, re)) return std::nullopt;
  return m[group].str();
}

// One left-to-right pass; at each position the first pair whose text starts there wins.
std::string replaceEach(const std::string& s, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& [from, to] : pairs)
      if (!from.empty() && s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    if (!hit) out += s[i++];
  }
  return out;
}

// Names of a folder's entries in name order, each with whether it is a folder (links
// followed); empty when the folder cannot be listed.
std::vector<std::pair<std::string, bool>> listSorted(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(dir), ec), end; !ec && it != end; it.increment(ec))
    out.emplace_back(u8(it->path().filename()), dirExists(u8(it->path())));
  std::sort(out.begin(), out.end());
  return out;
}

// The "+" form of name= and shortcut= lines whose value ends in the product word.
std::string plusNames(const std::string& text) {
  static const boost::regex line(R"((\s*(?:name|shortcut)\s*=\s*(?:.*\s)?Orvella)([ \t\r]*))");
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string one = text.substr(start, end - start);
    boost::smatch m;
    if (boost::regex_match(one, m, line)) one = m[1].str() + "+" + m[2].str();
    out += one;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

Flavor flavorRow(const std::string& flavor, const std::string& brand) {
  if (flavor == "demo") return {"8769", "OrvellaDemo", "Orvella+ DEMO"};
  if (flavor == "blank") return {"8767", "Orvella", "Orvella+"};
  static const boost::regex shortName(R"(shortName:\s*'([^']*)')");
  std::string sn = capture(brand, shortName).value_or("Orvella");
  std::string state;
  for (char c : sn)
    if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) state += c;
  return {"8765", state, sn + " Orvella+"};
}

void migrateAssets(const std::string& appFolder, const std::string& inst) {
  std::string oldAssets = joinPath(appFolder, "assets"), assets = joinPath(inst, "assets");
  if (!dirExists(oldAssets)) return;
  (void)makeDirMode(assets, 0755);
  for (const auto& [name, isDir] : listSorted(oldAssets))
    if (!isDir && !fileExists(joinPath(assets, name)))
      (void)copyFile(joinPath(oldAssets, name), joinPath(assets, name), 0644);
  std::string manifest = joinPath(assets, "manifest.json");
  if (auto text = readRegularFile(manifest))
    (void)writeFileMode(manifest,
                        replaceEach(*text, {{R"("../index.html")", R"("../../index.html")"},
                                            {R"("scope": "../")", R"("scope": "../../")"}}),
                        0644, false);
}

void writeBrandCopy(std::string brand, const std::string& inst) {
  std::string copy = replaceEach(brand, {{"'assets/", "'install/assets/"}, {"'demo/", "'install/demo/"}});
  if (!contains(copy, "manifest:") && fileExists(joinPath(inst, "assets", "manifest.json"))) {
    static const boost::regex flavorEntry(R"((flavor:\s*'\w+',))");
    boost::smatch m;
    if (boost::regex_search(copy, m, flavorEntry)) {
      size_t after = size_t(m[0].second - copy.cbegin());
      copy.insert(after, "\n  manifest: 'install/assets/manifest.json',");
    }
  }
  (void)writeFileMode(joinPath(inst, "brand-config.js"), copy, 0644, false);
}

// Port and state from the old Windows launcher scripts; a later script wins.
void readOldScripts(const std::string& appFolder, Flavor& row) {
  static const boost::regex port(R"(Const PORT = (\d+))");
  static const boost::regex state(R"re(\\([^\\"]+)\\server\.log)re");
  for (const auto& [name, isDir] : listSorted(appFolder)) {
    if (isDir || !startsWith(name, "Start ") || !endsWith(toLower(name), ".vbs") || name == "Start OrvellaPlus.vbs")
      continue;
    auto text = readRegularFile(joinPath(appFolder, name));
    if (!text) continue;
    if (auto p = capture(*text, port)) row.port = *p;
    if (auto s = capture(*text, state)) row.state = *s;
  }
}

std::string iconPath(const std::string& inst) {
  for (const auto& [name, isDir] : listSorted(joinPath(inst, "assets")))
    if (!isDir && endsWith(toLower(name), ".ico") && name != "custom.ico") return "install\\assets\\" + name;
  return "defaults\\app.ico";
}

Result<std::string> migrateOldLayout(const std::string& appFolder, const std::string& carriedData) {
  std::string inst = joinPath(appFolder, "install");
  (void)makeDirMode(inst, 0755);
  std::string brand = readRegularFile(joinPath(appFolder, "js", "brand-config.js")).value_or("");
  static const boost::regex flavorRe(R"(flavor:\s*'(\w+)')");
  std::string flavor = capture(brand, flavorRe).value_or("blank");

  migrateAssets(appFolder, inst);
  if (dirExists(joinPath(appFolder, "demo"))) (void)copyTree(joinPath(appFolder, "demo"), joinPath(inst, "demo"));
  if (!brand.empty() && (flavor == "blank" || flavor == "demo"))
    brand = replaceEach(brand, {{"'Orvella DEMO'", "'Orvella+ DEMO'"},
                                {"appName: 'Orvella',", "appName: 'Orvella+',"},
                                {"shortName: 'Orvella',", "shortName: 'Orvella+',"}});
  if (!brand.empty()) writeBrandCopy(brand, inst);
  std::string oldBrowser = joinPath(appFolder, "launcher", "browser.txt");
  if (fileExists(oldBrowser) && !fileExists(joinPath(inst, "browser.txt")))
    (void)copyFile(oldBrowser, joinPath(inst, "browser.txt"), 0644);

  Flavor row = flavorRow(flavor, brand);
  readOldScripts(appFolder, row);
  static const boost::regex appName(R"(appName:\s*'([^']*)')");
  static const boost::regex endsInWord(R"((?:\A|\s)Orvella\z)");
  std::string name = capture(brand, appName).value_or(row.name);
  if (boost::regex_search(name, endsInWord)) name += "+";

  std::string ini =
      "; install\\install.ini - THIS install's settings, read by the launchers. Updates never overwrite install\\.\r\n"
      "; made by the launcher (migrate) from the files of the earlier version\r\n"
      "port=" + row.port + "\r\nstate=" + row.state + "\r\nname=" + name + "\r\nshortcut=" + name +
      "\r\nicon=" + iconPath(inst) + "\r\n" + carriedData;
  if (Status s = replaceFile(joinPath(inst, "install.ini"), ini, 0644); !s) return std::unexpected(s.error());
  return strf("migrated: flavor=%s port=%s state=%s name=%s", flavor, row.port, row.state, name);
}

// A settings file that an interrupted replacement left only as <name>.tmp: when the copy is
// whole (it ends with a line break) it takes the missing file's place, so the settings,
// data= among them, are not rebuilt from the old layout. The data= line of a copy cut short
// is carried into the rebuilt file. Returns that line (or "").
std::string recoverLeftover(const std::string& ini) {
  auto tmp = readRegularFile(ini + ".tmp");
  if (!tmp || tmp->empty()) return "";
  if (tmp->back() == '\n') {
    std::error_code ec;
    fs::rename(fsPath(ini + ".tmp"), fsPath(ini), ec);
    return "";
  }
  std::string kept;
  size_t whole = tmp->rfind('\n');
  if (whole == std::string::npos) return "";
  for (const std::string& raw : splitOn(std::string_view(*tmp).substr(0, whole), '\n')) {
    std::string line = trimSpace(raw);
    size_t eq = line.find('=');
    if (eq != std::string::npos && toLower(trimSpace(line.substr(0, eq))) == "data") kept = line + "\r\n";
  }
  return kept;
}
}  // namespace

Result<std::string> migrate(const std::string& appFolder) {
  if (std::string_view(product().key) != "orvellaplus") return std::string();
  std::string ini = joinPath(appFolder, "install", "install.ini");
  std::string carriedData;
  if (!fileExists(ini)) carriedData = recoverLeftover(ini);
  auto text = readRegularFile(ini);
  if (!text) {
    // Only a missing file is rebuilt: one that is there but could not be read this time (a
    // sharing violation, a link gone wrong) keeps the settings it holds, data= and the port.
    std::error_code ec;
    if (fs::symlink_status(fsPath(ini), ec).type() != fs::file_type::not_found)
      return fail("can't read " + ini + " (" + text.error().text + "); the settings were left as they are");
    return migrateOldLayout(appFolder, carriedData);
  }
  std::string renamed = plusNames(*text);
  if (renamed == *text) return std::string("already migrated");
  if (Status s = replaceFile(ini, renamed, 0644); !s) return std::unexpected(s.error());
  return std::string("renamed to Orvella+ already migrated");
}
