// The Linux menu entry and desktop launcher: desktop entries that start the app folder's
// launcher program, each naming the app folder it belongs to.
#include "shortcuts/desktop_linux.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "files/files.hpp"
#include "platform/linux/unix_util.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "shortcuts/shortcut.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
constexpr const char* kThemeIcon = "accessories-text-editor";
constexpr const char* kMenuLabel = "Applications menu (Office)";

void runQuiet(const std::string& program, const std::vector<std::string>& args) {
  if (!program.empty()) (void)runAndWait(program, args, false);
}

void refreshMenus(const std::string& folder) {
  runQuiet(lookPathAny({"update-desktop-database"}), {folder});
  runQuiet(lookPathAny({"xdg-desktop-menu"}), {"forceupdate"});
}

// File managers start a desktop launcher only when it is executable and marked trusted.
void trustLauncher(const std::string& path) {
  (void)chmod(path.c_str(), 0755);
  std::string gio = lookPathAny({"gio"});
  if (gio.empty()) return;
  auto r = runAndWait(gio, {"set", path, "metadata::trusted", "true"}, false);
  if (!r || r->exitCode != 0) runQuiet(gio, {"set", "-t", "string", path, "metadata::trusted", "yes"});
}

// The entry text with the menu icon installed; a value that cannot go into an entry is refused
// before the icon is written.
Result<std::string> entryWithIcon(const std::string& appFolder, const InstallConfig& cfg) {
  if (auto text = desktopEntry(appFolder, kThemeIcon, cfg); !text) return text;
  return desktopEntry(appFolder, writeIcon(appFolder, cfg), cfg);
}

bool executableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}
}  // namespace

std::string deskID(const InstallConfig& cfg) {
  std::string id = std::string(product().key) + "-";
  bool inRun = false;
  for (char c : toLower(cfg.State)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += c;
      inRun = false;
    } else if (!inRun) {
      id += '-';
      inRun = true;
    }
  }
  return id;
}

std::string dataHome() {
  std::string d = getEnv("XDG_DATA_HOME");
  return d.empty() ? joinPath(homeDir(), ".local/share") : d;
}

std::string deskFile(const InstallConfig& cfg) { return joinPath(dataHome(), "applications", deskID(cfg) + ".desktop"); }

std::string menuIconFile(const InstallConfig& cfg) {
  return joinPath(dataHome(), "icons/hicolor/512x512/apps", deskID(cfg) + ".png");
}

std::string xdgDesktopDir() {
  if (std::string tool = lookPathAny({"xdg-user-dir"}); !tool.empty()) {
    auto r = runAndWait(tool, {"DESKTOP"}, true);
    if (r && r->exitCode == 0)
      if (std::string dir = trimSpace(r->output); !dir.empty()) return dir;
  }
  return joinPath(homeDir(), "Desktop");
}

std::string desktopIconFile(const InstallConfig& cfg) {
  std::string dir = xdgDesktopDir();
  return dirExists(dir) ? joinPath(dir, deskID(cfg) + ".desktop") : "";
}

std::string rootKey() { return "X-" + std::string(product().camelName) + "-Root="; }

std::string execQuote(std::string_view arg) {
  // The quoting rule inside the double quotes, then the string escaping of the value (each
  // backslash doubled) and "%" kept from being read as a field code.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\')
      out += "\\\\\\\\";
    else if (c == '"' || c == '`' || c == '$')
      out += std::string("\\\\") + c;
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out + "\"";
}

namespace {
// Entries are UTF-8 text (readers ignore a value that is not). With `forName`, bytes that are
// not UTF-8 become U+FFFD, a tab is written as \t and other control characters are dropped;
// otherwise any of these refuses the value.
std::optional<std::string> escapeValue(std::string_view raw, bool forName) {
  std::string value = encodeUtf8(decodeUtf8(raw));
  if (!forName && value != raw) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = (unsigned char)value[i];
    if (forName && c == '\t')
      out += "\\t";
    else if (forName && (c < 32 || c == 127))
      continue;
    else if (c < 32 || c == 127)
      return std::nullopt;
    else if (c == '\\')
      out += "\\\\";
    else if (c == ' ' && out.empty())
      out += "\\s";  // a leading space would be trimmed by readers
    else
      out += char(c);
  }
  return out;
}
}  // namespace

std::optional<std::string> entryValue(std::string_view value) { return escapeValue(value, false); }
std::string entryName(std::string_view name) { return *escapeValue(name, true); }

std::string unescapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char n = value[++i];
    out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
  }
  return out;
}

std::string iconSource(const std::string& appFolder) {
  for (const char* rel : {"defaults/icon-512.png", "defaults/icon-192.png"})
    if (std::string p = joinPath(appFolder, rel); fileExists(p)) return p;
  return "";
}

Result<std::string> desktopEntry(const std::string& appFolder, const std::string& icon, const InstallConfig& cfg) {
  // A line break in a value would add lines to the entry: such values are refused.
  auto folder = entryValue(appFolder);
  if (!folder)
    return fail("The app folder's path holds a line break, another control character or bytes that aren't UTF-8 text, "
                "so it can't go into a menu entry. Move the app to a folder with a plain name: " +
                appFolder);
  std::string program = launcherOf(appFolder);
  std::string name = entryName(shortcutName(appFolder, cfg));
  auto iconValue = entryValue(icon);
  if (!iconValue)
    return fail("The icon's path holds a line break, another control character or bytes that aren't UTF-8 text: " + icon);
  // Launchers built on GLib look for the program under its path before "%%" is turned back
  // into "%", so a path holding "%" would never be found. A shell started with the path as
  // its $0 runs any path (env would take one holding "=" for a setting).
  std::string exec = execQuote(program);
  if (program.find('%') != std::string::npos) exec = "sh -c " + execQuote("exec \"$0\"") + " " + exec;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name + "\n"
         "GenericName=Invoicing\n"
         "Comment=Invoices, payments, expenses and reports\n"
         "Exec=" + exec + "\n"
         "Path=" + *folder + "\n"
         "Icon=" + *iconValue + "\n"
         "Terminal=false\n"
         "Categories=Office;Finance;\n"
         "Keywords=invoice;invoices;billing;expenses;estimates;\n"
         "StartupNotify=false\n"
         "StartupWMClass=localhost\n" +
         rootKey() + *folder + "\n";
}

std::string writeIcon(const std::string& appFolder, const InstallConfig& cfg) {
  std::string src = iconSource(appFolder);
  if (src.empty()) return kThemeIcon;
  std::string target = menuIconFile(cfg);
  (void)makeDirMode(parentDir(target), 0755);
  if (!sameFile(src, target)) (void)copyFile(src, target, 0644);
  return target;
}

Status writeDesk(const std::string& path, const std::string& text, unsigned mode) {
  if (Status s = makeDirMode(parentDir(path), 0755); !s) return s;
  if (Status s = writeFileMode(path, text, mode, false); !s) return s;
  if (chmod(path.c_str(), mode) != 0) return std::unexpected(errnoError(errno));
  auto back = readFile(path);
  if (!back || *back != text) return fail("the file didn't save correctly");
  return {};
}

shortcutResult makeShortcuts(const std::string& appFolder, bool desktopShortcut, InstallConfig cfg) {
  shortcutResult r;
  r.Platform = "linux";
  fixExecBits(appFolder);
  std::string program = launcherOf(appFolder);
  if (!executableFile(program)) r.Errors.push_back("The app program is missing or can't be run: " + program);
  auto text = entryWithIcon(appFolder, cfg);
  if (!text) {
    r.Errors.push_back(text.error().text);
    return r;
  }
  std::string menu = deskFile(cfg);
  if (Status s = writeDesk(menu, *text, 0644); !s) {
    r.Errors.push_back("Couldn't add the menu entry " + menu + ": " + s.error().text);
  } else {
    refreshMenus(parentDir(menu));
    r.Items.push_back({"menu", kMenuLabel, menu});
    if (std::string v = lookPathAny({"desktop-file-validate"}); !v.empty()) {
      auto out = runAndWait(v, {menu}, true, true);
      if (out && out->exitCode != 0) r.Notes.push_back(trimSpace(out->output));
    }
  }
  if (desktopShortcut) {
    std::string icon = desktopIconFile(cfg);
    if (icon.empty()) {
      r.Notes.push_back("No Desktop folder, so no desktop icon (the menu entry works).");
    } else if (Status s = writeDesk(icon, *text, 0755); !s) {
      r.Errors.push_back("Couldn't add the desktop icon " + icon + ": " + s.error().text);
    } else {
      trustLauncher(icon);
      r.Items.push_back({"desktop", "Desktop", icon});
    }
  }
  r.Ok = r.Errors.empty();
  if (r.Ok) markShortcutsDone(cfg);
  return r;
}

shortcutResult shortcutStatus(const std::string&, InstallConfig cfg) {
  shortcutResult r;
  r.Ok = true;
  r.Platform = "linux";
  if (std::string menu = deskFile(cfg); fileExists(menu)) r.Items.push_back({"menu", kMenuLabel, menu});
  if (std::string icon = desktopIconFile(cfg); !icon.empty() && fileExists(icon)) r.Items.push_back({"desktop", "Desktop", icon});
  return r;
}

std::string existingRoot(InstallConfig cfg) {
  auto text = readFile(deskFile(cfg));
  if (!text) return "";
  std::string key = rootKey();
  for (const std::string& line : splitOn(*text, '\n')) {
    if (!startsWith(line, key)) continue;
    std::string folder = unescapeValue(trimSpace(line.substr(key.size())));
    if (fileExists(joinPath(folder, "index.html")) && fileExists(launcherOf(folder))) return folder;
  }
  return "";
}

std::function<void()> desktopEntryWork(const std::string& appFolder, InstallConfig cfg) {
  std::string menu = deskFile(cfg);
  auto current = readFile(menu);
  if (!current) {
    if (!firstStartAsk(appFolder, cfg)) return [] {};
    return [appFolder, cfg] {
      std::string name = shortcutName(appFolder, cfg);
      shortcutResult r = makeShortcuts(appFolder, true, cfg);
      if (r.Ok) {
        // The headline names the desktop only when an icon was made there (without a Desktop
        // folder, none is).
        std::string place = hasDesktopItem(r) ? "on your desktop and in your menu (Office)" : "in your menu (Office)";
        messageBoxNoWait(cfg.Name, "Done: " + name + " is " + place + ".\n\n" + shortcutText(r, name), false);
      } else {
        messageBoxNoWait(cfg.Name, shortcutText(r, name) + "\n\nYou can try again in Settings > Company Info & Invoice Settings.", true);
      }
    };
  }
  return [appFolder, cfg, menu, current = *current] {
    std::string owner = existingRoot(cfg);
    if (!owner.empty() && !sameFolder(owner, appFolder)) return;  // another install's entry
    auto text = entryWithIcon(appFolder, cfg);
    if (!text) return;
    if (current != *text && writeDesk(menu, *text, 0644)) refreshMenus(parentDir(menu));
    std::string icon = desktopIconFile(cfg);
    if (icon.empty()) return;
    if (auto onDesk = readFile(icon); onDesk && *onDesk != *text && writeDesk(icon, *text, 0755)) trustLauncher(icon);
  };
}

void ensureDesktopEntry(const std::string& appFolder, InstallConfig cfg) { desktopEntryWork(appFolder, cfg)(); }

int uninstallDesktop(InstallConfig cfg) {
  std::string menu = deskFile(cfg);
  const struct {
    const char* what;
    std::string path;
  } items[] = {{"menu entry", menu}, {"menu icon", menuIconFile(cfg)}, {"desktop icon", desktopIconFile(cfg)}};
  bool removed = false, failed = false;
  for (const auto& item : items) {
    if (item.path.empty()) continue;  // no desktop folder
    if (std::remove(item.path.c_str()) == 0) {
      std::printf("Removed the %s %s\n", item.what, item.path.c_str());
      removed = true;
    } else if (errno != ENOENT) {
      std::printf("Couldn't remove the %s %s: %s\n", item.what, item.path.c_str(), std::strerror(errno));
      failed = true;
    }
  }
  if (!removed && !failed) std::printf("Nothing to remove: there is no menu entry %s and no desktop icon.\n", menu.c_str());
  std::fflush(stdout);
  if (removed) {
    refreshMenus(parentDir(menu));
    markShortcutsRemoved(cfg);  // the first-start offer is not made again
  }
  return failed ? 1 : 0;
}
