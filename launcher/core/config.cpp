/*
 * Locates the install on disk and turns its settings into usable values. appRoot finds the app
 * folder from the executable's path, readInstallConfig lays install.ini over the product's
 * defaults, and stateDir turns the resulting State name into a folder. Unusable port or state
 * settings fall back to defaults instead of stopping the start, while an app folder that can't be
 * found is an error worded for the user. The other helpers look after the state folder, read the
 * page's version tag and work out where the app bundle sits.
 */
#include "core/config.hpp"

#include <filesystem>
#include <map>
#include <optional>

#include <boost/regex.hpp>

#include "platform/platform.hpp"
#include "product/product.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
constexpr size_t kIndexHtmlLimit = 16 << 20;  // the most of index.html read for its version tag

const boost::regex& appVersionPattern() {
  static const boost::regex re(R"re(js/(?:orv-)?app\.js\?v=([0-9.]+)")re");
  return re;
}

// The state name becomes a single folder below the base in stateDir; a separator or ".." would
// lead out of that base.
bool badStateName(const std::string& s) {
  return s == "." || s == ".." || s.find_first_of("\\/:*?\"<>|") != std::string::npos;
}

// A folder qualifies as the app folder when it holds both marker files.
bool qualifies(const std::string& dir) {
  return fileExists(joinPath(dir, "index.html")) && fileExists(joinPath(dir, "defaults", "alive.txt"));
}

// The app folder of a launcher in its place (Linux: launcher/bin/<platform>/<key> below it;
// Windows: at its top) that still holds the rest of an install but no index.html.
std::optional<std::string> installWithoutPage(const std::string& exe) {
  const Product& p = product();
#ifdef _WIN32
  std::string root = parentDir(exe);
  bool inPlace = equalFold(baseName(exe), "Start " + std::string(p.camelName) + ".exe");
#else
  std::string root = parentDir(parentDir(parentDir(parentDir(exe))));
  bool inPlace = baseName(exe) == p.key && baseName(parentDir(exe)) == p.platformTag &&
                 baseName(parentDir(parentDir(exe))) == "bin" && baseName(parentDir(parentDir(parentDir(exe)))) == "launcher";
#endif
  if (!inPlace || fileExists(joinPath(root, "index.html"))) return std::nullopt;
  // One surviving piece is enough to call this a damaged install. With none, appRootFrom reports
  // that it can't find the app folder instead of advising a repair.
  bool kept = dirExists(joinPath(root, "install")) || fileExists(joinPath(root, "defaults", "alive.txt")) ||
              fileExists(joinPath(root, "release-manifest.json"));
  if (!kept) return std::nullopt;
  return root;
}
}  // namespace

InstallConfig defaultInstallConfig() {
  const Product& p = product();
  // The parse result is used without a test, so the product's defaultPort must be a number.
  return InstallConfig{int(*parseInt(p.defaultPort)), p.stateName, p.displayName, p.displayName, "defaults\\app.ico", ""};
}

InstallConfig parseInstallConfig(const std::string& appFolder, std::string_view content) {
  const Product& p = product();
  std::map<std::string, std::string> table{{"icon", "defaults\\app.ico"}, {"port", p.defaultPort},
                                           {"state", p.stateName},      {"name", p.displayName},
                                           {"shortcut", p.displayName}};
  for (const std::string& raw : splitOn(content, '\n')) {
    std::string line = trimSpace(raw);
    // A byte order mark left in place would become part of the first key, or hide a leading ';' or
    // '#'.
    if (startsWith(line, "\xEF\xBB\xBF")) line.erase(0, 3);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = toLower(trimSpace(line.substr(0, eq)));
    std::string value = trimSpace(line.substr(eq + 1));
    // An empty value keeps what is there, so "port=" leaves the default. Of repeated keys the last
    // one with a value wins.
    if (!value.empty()) table[key] = value;
  }
  InstallConfig cfg = defaultInstallConfig();
  cfg.State = badStateName(table["state"]) ? p.stateName : table["state"];
  auto port = parseInt(table["port"]);
  // Text that isn't a number, or a number validPort refuses, leaves the default port from
  // defaultInstallConfig.
  if (port && validPort(*port)) cfg.Port = int(*port);
  cfg.Data = dataPath(appFolder, table["data"]);
  cfg.Name = table["name"];
  cfg.Shortcut = table["shortcut"];
  cfg.Icon = table["icon"];
  return cfg;
}

InstallConfig readInstallConfig(const std::string& appFolder) {
  auto content = readFile(joinPath(appFolder, "install", "install.ini"));
  return parseInstallConfig(appFolder, content ? *content : std::string());
}

std::string dataPath(const std::string& appFolder, std::string_view setting) {
  std::string t = trimSpace(setting);
  if (t.empty()) return "";
  std::string home = homeDir();
  // Only a bare "~" or one followed by a slash means the home folder. "~bob/x", or any "~" path
  // when no home is known, is treated as relative to the app folder.
  if (!home.empty() && (t == "~" || startsWith(t, "~/") || startsWith(t, "~\\"))) t = joinPath(home, t.substr(1));
  if (!isAbsPath(t)) t = joinPath(appFolder, t);
  return cleanPath(t);
}

Result<std::string> appRootFrom(const std::string& executable, const std::string& workDir) {
  std::string exe = executable;
  std::error_code ec;
  // Links are resolved first, so a launcher started through a link elsewhere still searches around
  // its real location. If that fails, the path is used as given.
  auto resolved = std::filesystem::canonical(fsPath(exe), ec);
  if (!ec) exe = u8(resolved);
  std::string dir = parentDir(exe);
  // Level 0 is the executable's own folder. For launcher/bin/<platform>/<key>, level 2 is launcher
  // and level 3 the app folder. The search looks at five folders at most and stops early at the
  // root, where the parent is the folder itself.
  for (int level = 0; level < 5; ++level) {
    if (qualifies(dir)) return dir;
    // At this depth the app may also sit in an "app" folder beside a bundle, the layout that
    // macBundle recognizes; the folder itself is checked first.
    if (level == 3 && qualifies(joinPath(dir, "app"))) return joinPath(dir, "app");
    std::string up = parentDir(dir);
    if (up == dir) break;
    dir = up;
  }
  // The working folder is tried only after the search upward, and index.html alone is enough here.
  if (!workDir.empty() && fileExists(joinPath(workDir, "index.html"))) return cleanPath(workDir);
  if (auto damaged = installWithoutPage(exe))
    return fail(strf("%s can't start: its app folder %s has lost its page file (index.html). To repair it, run the %s "
                     "installer again and choose that folder: it puts the program files back, and your data and "
                     "settings stay.",
                     product().displayName, *damaged, product().displayName));
  return fail(strf("can't find the app folder (index.html) next to %s", exe));
}

Result<std::string> appRoot(const std::string& rootFlag) {
  // A folder given by flag is made absolute but not checked for the marker files.
  if (!rootFlag.empty()) return absPath(rootFlag);
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // An unreadable working folder is passed as empty, which skips that fallback in appRootFrom.
  return appRootFrom(*exe, ec ? std::string() : u8(cwd));
}

std::string stateDir(const std::string& stateName) {
#ifdef _WIN32
  std::string base = getEnv("LOCALAPPDATA");
  if (base.empty()) base = tempDir();
#else
  std::string base = getEnv("XDG_STATE_HOME");
  if (base.empty()) {
    std::string home = homeDir();
    if (!home.empty())
      base = joinPath(home, ".local/state");
    else
      base = getEnv("TMPDIR").empty() ? "/tmp" : getEnv("TMPDIR");
  }
#endif
  // The results of making the folders are ignored, so the returned path may not exist or be
  // writable; stateWritable is the test for that.
  std::string dir = joinPath(base, stateName);
  (void)makeDirMode(parentDir(dir), 0755);
  (void)makeDirMode(dir, 0700);
  return dir;
}

void tightenStateFolder([[maybe_unused]] const std::string& stateFolder) {
#ifndef _WIN32
  namespace fs = std::filesystem;
  // Only group and other bits are removed: 0644 becomes 0600 and 0755 becomes 0700, with the
  // owner's bits unchanged.
  constexpr auto others = fs::perms::group_all | fs::perms::others_all;
  auto tighten = [&](const fs::path& p, fs::file_status st) {
    std::error_code ec;
    // The status comes from symlink_status, so a link shows up as a link and is skipped. Otherwise
    // fs::permissions would follow it and change its target, possibly outside this folder.
    if ((st.type() == fs::file_type::regular || st.type() == fs::file_type::directory) &&
        (st.permissions() & others) != fs::perms::none)
      fs::permissions(p, others, fs::perm_options::remove, ec);
  };
  std::error_code ec;
  fs::path dir = fsPath(stateFolder);
  // A folder that is already the user's alone was made or tightened so, with everything in it:
  // only an older one is walked, once.
  fs::file_status st = fs::symlink_status(dir, ec);
  if (ec || (st.permissions() & others) == fs::perms::none) return;
  tighten(dir, st);
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    tighten(it->path(), it->symlink_status(ec));  // a link to a folder is not entered
#endif
}

Status stateWritable(const std::string& stateFolder) {
  // The process id gives launchers probing at the same time different file names.
  std::string probe = joinPath(stateFolder, strf(".write-check-%d", currentPid()));
  auto file = createNewFile(probe, 0600);
  if (!file) return std::unexpected(file.error());
  (void)closeNewFile(*file, false);
  std::error_code ec;
  std::filesystem::remove(fsPath(probe), ec);
  return {};
}

std::string appVersionIn(std::string_view html) {
  boost::match_results<std::string_view::const_iterator> m;
  // The first match counts: js/app.js?v=1.2.3 followed by a quote gives "1.2.3". A page without
  // such a tag gives an empty string, the same result appVersion returns for an unreadable one.
  if (!boost::regex_search(html.begin(), html.end(), m, appVersionPattern())) return "";
  return m[1].str();
}

std::string appVersion(const std::string& appFolder) {
  // A named pipe there must not hold up the caller (the server asks on its I/O threads).
  auto html = readRegularFile(joinPath(appFolder, "index.html"), kIndexHtmlLimit);
  return html ? appVersionIn(*html) : "";
}

std::string macBundle(const std::string& appFolder) {
  std::string bundle = std::string(product().camelName) + ".app";
  std::string inside = joinPath(appFolder, bundle);
  std::string beside = joinPath(parentDir(appFolder), bundle);
  // The bundle beside the app folder is chosen only when none is inside and the folder is called
  // "app". In other cases the inside path is returned, even if nothing exists there.
  if (!dirExists(inside) && dirExists(beside) && equalFold(baseName(appFolder), "app")) return beside;
  return inside;
}

std::string topPath(const std::string& appFolder, const std::string& name) {
  std::string bundle = std::string(product().camelName) + ".app";
  // An empty name asks for the folder that holds the bundle: the app folder itself, or its parent
  // when the bundle sits beside it.
  if (name.empty()) return parentDir(macBundle(appFolder));
  if (equalFold(name, bundle)) return macBundle(appFolder);
  return joinPath(appFolder, name);
}
