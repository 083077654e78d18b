/*
 * Builds the texts, names and paths that shortcuts are made and reported with, and decides whether
 * the first start offers to make them. The offer hangs on a marker file in the state folder:
 * firstStartAsk looks only at whether it exists, so "added", "declined" and "removed" all silence
 * it. The word and time inside are not read back here. Making the shortcuts is left to the caller,
 * which acts when firstStartAsk returns true.
 */
#include "shortcuts/shortcut.hpp"

#include <filesystem>

#include "core/config.hpp"
#include "product/product.hpp"
#include "splash/brand.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

std::string shortcutText(const shortcutResult& r, const std::string& name) {
  std::vector<std::string> lines{r.Ok ? "Added \"" + name + "\":" : "Some shortcuts could not be made:"};
  // Items are listed after a failure too, so a partly successful run shows what was made next to
  // its problems.
  for (const auto& it : r.Items) lines.push_back("  " + it.Label + ": " + it.Path);
  for (const auto& e : r.Errors) lines.push_back("  Problem: " + e);
  for (const auto& n : r.Notes) lines.push_back("  Note: " + n);
  return joinWith(lines, "\n");
}

bool hasDesktopItem(const shortcutResult& r) {
  for (const auto& it : r.Items)
    if (it.Kind == "desktop") return true;
  return false;
}

json::object shortcutJSON(const shortcutResult& r) {
  auto texts = [](const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
  };
  json::array items;
  for (const auto& it : r.Items) items.emplace_back(json::object{{"kind", it.Kind}, {"label", it.Label}, {"path", it.Path}});
  json::object o{{"ok", r.Ok}, {"platform", r.Platform}, {"items", std::move(items)}};
  if (!r.Errors.empty()) o["errors"] = texts(r.Errors);
  if (!r.Notes.empty()) o["notes"] = texts(r.Notes);
  return o;
}

std::string shortcutName(const std::string& appFolder, const InstallConfig& cfg) {
  if (auto raw = readFile(joinPath(appFolder, "install/assets/custom-name.txt"))) {
    std::string text = decodeText(*raw);
    // A byte order mark is three bytes that trimming would not be sure to remove, and it would end
    // up inside the visible name.
    if (text.size() > 2 && startsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);
    std::string kept;
    for (char c : trimSpace(text))
      if ((unsigned char)c >= 32 && std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) kept += c;
    // A file that is blank or holds only dropped characters counts as no custom name.
    if (!kept.empty()) return kept + " " + product().displayName;
  }
  return cfg.Shortcut.empty() ? cfg.Name : cfg.Shortcut;
}

std::string shortcutsMarker(const InstallConfig& cfg) {
#ifdef _WIN32
  const char* name = "windows-shortcuts.txt";
#else
  const char* name = "linux-shortcuts.txt";
#endif
  return joinPath(stateDir(cfg.State), name);
}

std::string launcherOf(const std::string& appFolder) {
#ifdef _WIN32
  return joinPath(appFolder, "Start " + std::string(product().camelName) + ".exe");
#else
  return joinPath(appFolder, "launcher/bin", std::string(product().platformTag) + "/" + product().key);
#endif
}

namespace {
void writeMarker(const InstallConfig& cfg, const char* word) {
  std::string path = shortcutsMarker(cfg);  // stateDir makes the folder
  (void)writeFileMode(path, std::string(word) + " " + localTime() + "\n", 0600, false);
}
}  // namespace

void markShortcutsDone(const InstallConfig& cfg) { writeMarker(cfg, "added"); }
void markShortcutsDeclined(const InstallConfig& cfg) { writeMarker(cfg, "declined"); }
void markShortcutsRemoved(const InstallConfig& cfg) { writeMarker(cfg, "removed"); }

#ifndef _WIN32
// True only when the user agreed just now. The tests run from cheap to intrusive, and the question
// comes last.
bool firstStartAsk(const std::string& appFolder, InstallConfig cfg) {
  if (fileExists(shortcutsMarker(cfg))) return false;
  // These opt-outs write no marker, so the offer can still come once they are lifted.
  if (fileExists(joinPath(appFolder, "install/no-shortcuts.txt")) || !getEnv(productEnvName("_NO_SHORTCUTS").c_str()).empty())
    return false;
  if (!shortcutStatus(appFolder, cfg).Items.empty()) {
    // Records shortcuts that already exist, so deleting them later does not bring the offer back.
    markShortcutsDone(cfg);
    return false;
  }
  std::optional<bool> yes = askConsent(
      cfg.Name, "Add " + shortcutName(appFolder, cfg) + " to your Desktop and app menu?\n\nYou can also do this later in Settings.",
      "Yes", "Not now");
  if (!yes) return false;  // not seen, so not declined: the offer comes again at the next start
  // No "added" marker is written yet: makeShortcuts does that once it succeeds, so a failed
  // attempt is not recorded as done.
  if (*yes) {
    (void)stateDir(cfg.State);
    return true;
  }
  markShortcutsDeclined(cfg);
  return false;
}
#endif
