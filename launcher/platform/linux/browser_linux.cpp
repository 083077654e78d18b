// Where the supported browsers live on Linux, and the desktop's default browser.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "platform/linux/unix_util.hpp"
#include "platform/platform.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
struct browserRow {
  std::vector<std::string> bins;
  std::string flatpak;
  bool app;
};

const std::map<std::string, browserRow>& browserTable() {
  static const std::map<std::string, browserRow> table{
      {"brave",
       {{"brave-browser", "brave-browser-stable", "brave", "/opt/brave.com/brave/brave-browser", "/opt/brave.com/brave/brave",
         "/snap/bin/brave"},
        "com.brave.Browser",
        true}},
      {"chrome",
       {{"google-chrome", "google-chrome-stable", "/opt/google/chrome/google-chrome", "/opt/google/chrome/chrome"},
        "com.google.Chrome",
        true}},
      {"edge",
       {{"microsoft-edge", "microsoft-edge-stable", "/opt/microsoft/msedge/microsoft-edge", "/opt/microsoft/msedge/msedge"},
        "com.microsoft.Edge",
        true}},
      {"chromium", {{"chromium", "chromium-browser", "/usr/lib/chromium/chromium", "/snap/bin/chromium"}, "org.chromium.Chromium", true}},
      {"firefox", {{"firefox", "firefox-esr", "/snap/bin/firefox"}, "org.mozilla.firefox", false}},
  };
  return table;
}

bool executableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111);
}
}  // namespace

std::string lookPathAny(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (name.find('/') != std::string::npos) {
      if (executableFile(name)) return name;
      continue;
    }
    for (const std::string& dir : splitOn(getEnv("PATH"), ':')) {
      // A match reached only through a relative PATH entry does not count.
      if (!isAbsPath(dir)) continue;
      std::string candidate = dir + "/" + name;
      if (executableFile(candidate)) return candidate;
    }
  }
  return "";
}

bool flatpakInstalled(const std::string& id) {
  std::vector<std::string> candidates{"/var/lib/flatpak/app/" + id};
  if (std::string home = homeDir(); !home.empty()) candidates.push_back(joinPath(home, ".local/share/flatpak/app", id));
  for (const auto& c : candidates)
    if (dirExistsUnix(c + "/current") || dirExistsUnix(c)) return true;
  return false;
}

std::optional<foundBrowser> findBrowser(const std::string& name) {
  auto it = browserTable().find(name);
  if (it == browserTable().end()) return std::nullopt;
  const browserRow& row = it->second;
  if (std::string exe = lookPathAny(row.bins); !exe.empty()) return foundBrowser{name, exe, {}, row.app, ""};
  if (!row.flatpak.empty() && flatpakInstalled(row.flatpak)) {
    if (std::string fp = lookPathAny({"flatpak", "/usr/bin/flatpak"}); !fp.empty())
      return foundBrowser{name, fp, {"run", row.flatpak}, row.app, "(Flatpak)"};
  }
  return std::nullopt;
}

namespace {
// The opener hands the URL on and ends, or, on a desktop without an opener of its own, runs
// the browser itself and stays until the browser ends; one that finds nothing to open the URL
// with ends at once with an error. What it still does after this time counts as opening.
constexpr auto kOpenerVerdict = std::chrono::seconds(5);

std::string firstLine(const std::string& text) {
  for (const std::string& line : splitOn(text, '\n'))
    if (std::string t = trimSpace(line); !t.empty()) return t;
  return "";
}
}  // namespace

Status openDefault(const std::string& url) {
  std::string program = lookPathAny({"xdg-open"});
  if (program.empty()) program = lookPathAny({"firefox", "sensible-browser", "x-www-browser"});
  if (program.empty()) return std::unexpected(Error{"executable file not found in $PATH"});
  auto opener = startBrowserWatched(program, {url});
  if (!opener) return std::unexpected(opener.error());
  for (auto until = std::chrono::steady_clock::now() + kOpenerVerdict; std::chrono::steady_clock::now() < until;) {
    if (std::optional<int> code = (*opener)->exitCode()) {
      if (*code == 0) return {};
      std::string said = firstLine((*opener)->errorOutput());
      return std::unexpected(Error{strf("%s ended with exit code %d%s", program, *code, said.empty() ? "" : ": " + said)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}
