/*
 * Picks a browser, starts it on the app's URL and falls back to the system default when none was
 * chosen or the start failed. openApp drives the sequence: the off switch and the display check
 * come first, then chooseBrowser, startBrowser and openDefault, and the returned word tells the
 * caller how it ended. browserErrorLine stands apart and boils browser output down to one line.
 */
#include "core/browser.hpp"

#include <algorithm>

#include <boost/regex.hpp>

#include "core/config.hpp"
#include "product/product.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
constexpr const char* kBraveDownload = "https://brave.com/download/";
constexpr const char* kBraveLinuxDownload = "https://brave.com/linux/";
constexpr const char* kChromeDownload = "https://www.google.com/chrome/";

std::vector<std::string> baseBrowsers() {
#ifdef _WIN32
  return {"brave", "chrome", "edge"};
#else
  return {"brave", "chrome", "edge", "chromium", "firefox"};
#endif
}
}  // namespace

browserChoice chooseBrowser(const std::string& appFolder) {
  browserChoice r;
  r.cfg = readBrowserCfg(appFolder);
  // The empty browser member sends openApp straight to openDefault, with no search for an
  // installed one.
  if (r.cfg.choice == "default") return r;
  std::vector<std::string> candidates = baseBrowsers();
  if (r.cfg.choice != "auto") {
    // Erasing first keeps the configured browser from being tried twice. With "edge" on Linux the
    // order becomes edge, brave, chrome, chromium, firefox, so a missing choice still falls
    // through to the others.
    std::erase(candidates, r.cfg.choice);
    candidates.insert(candidates.begin(), r.cfg.choice);
  }
  for (const std::string& name : candidates) {
    // Firefox and Safari count only when the configuration names them. Under "auto", a machine
    // that has just Firefox ends without a choice and the app goes to the default browser.
    if ((name == "firefox" || name == "safari") && name != r.cfg.choice) continue;
    if (auto b = findBrowser(name)) {
      r.browser = std::move(b);
      break;
    }
  }
  return r;
}

namespace {
std::string noBrowserText() {
  std::string name = product().displayName;
  return name + " needs a web browser to show its window, and none could be opened.\n\nPlease install Brave (" +
         kBraveDownload + ") or Google Chrome (" + kChromeDownload + "),\nthen start " + name + " again.";
}

#ifndef _WIN32
// The one-time hint after the app opened in the default browser (Linux only).
std::string hintText() {
  std::string name = product().displayName;
  return name + " opened in your default browser.\n\nFor the best experience (its own window, saving to a folder) install\nBrave (" +
         kBraveLinuxDownload + ") or Google Chrome (" + kChromeDownload + ").\n" + name +
         " uses it automatically next time.";
}
#endif

}  // namespace

namespace {
Status startBrowser(const foundBrowser& b, const std::vector<std::string>& args,
                    std::unique_ptr<WatchedProgram>* watch) {
  if (watch) {
    auto started = startBrowserWatched(b.Exe, args);
    // On failure *watch stays untouched, so a caller that passed a null pointer still sees null
    // and knows that nothing is being watched.
    if (!started) return std::unexpected(started.error());
    *watch = std::move(*started);
    return {};
  }
#ifdef _WIN32
  return launchBrowser(b.Exe, args);
#else
  return startDetached(b.Exe, args, "");
#endif
}
}  // namespace

bool openingSwitchedOff() { return !getEnv("VANTOREL_NO_OPEN").empty(); }

std::string openApp(const std::string& appFolder, const std::string& url, const fileLog& log,
                    std::unique_ptr<WatchedProgram>* watch, const std::function<void()>& beforeWarning) {
  if (openingSwitchedOff()) return "off";
  if (!hasDisplay()) {
    // A browser started now would have nowhere to show the app.
    log.Printf("no browser started: there is no display to show the app on");
    return "no display";
  }
  browserChoice choice = chooseBrowser(appFolder);
  if (choice.browser) {
    const foundBrowser& b = *choice.browser;
    std::vector<std::string> args = browserArgs(b, choice.cfg, url);
    Status started = startBrowser(b, args, watch);
    if (started) {
      log.Printf("browser: %s (%s %s) %s", b.Name, b.Exe, joinWith(args, " "), b.Note);
      return b.Name;
    }
    log.Printf("browser %s failed (%v) - using the default browser", b.Name, started.error());
  }
  if (Status opened = openDefault(url); !opened) {
    log.Printf("default browser failed: %v", opened.error());
    if (beforeWarning) beforeWarning();
    messageBox(product().displayName, noBrowserText(), true);
    return "none";
  }
  log.Printf("browser: default (%s)", url);
#ifndef _WIN32
  // The hint is for an automatic search that found nothing. A browser that was found but failed to
  // start, or a configured choice, doesn't bring it up. The marker in the state folder is what
  // keeps it from showing at later launches.
  if (!choice.browser && choice.cfg.choice == "auto") {
    std::string hint = joinPath(stateDir(readInstallConfig(appFolder).State), "browser-hint.txt");
    if (!fileExists(hint)) {
      (void)writeFileMode(hint, "shown\n", 0600, false);
      messageBoxNoWait(product().displayName, hintText(), false);
    }
  }
#endif
  return "default";
}

std::string browserErrorLine(std::string_view output) {
  std::string first, named;
  for (std::string line : splitOn(output, '\n')) {
    line = trimSpace(line);
    if (line.empty()) continue;
    if (first.empty()) first = line;
    std::string lower = toLower(line);
    if (contains(lower, "error") || contains(lower, "fatal")) {
      named = line;
      break;
    }
  }
  std::string line = named.empty() ? first : named;
  // "[12:34:ERROR:x.cc(5)] No display" becomes "No display"; a line without "] " stays whole.
  if (startsWith(line, "[")) {
    if (size_t end = line.find("] "); end != std::string::npos) line = trimSpace(line.substr(end + 2));
  }
  if (line.size() > 300) {
    // line[cut] is the first byte dropped, so the cut moves back while that byte continues a
    // character. For a three-byte character at bytes 299 to 301 it ends at 299 and the character
    // is left out entirely.
    size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    line = line.substr(0, cut) + "...";
  }
  return line;
}
