#pragma once
// Shortcut pieces every platform shares: the result record's text and JSON, the name the
// shortcuts carry, the per-user marker of the first-start offer, and (Linux) the offer.
#include <string>

#include "platform/platform.hpp"
#include "util/files.hpp"
#include "util/install_config.hpp"
#include "util/json.hpp"

struct shortcutItem {
  std::string Kind, Label, Path;
};

struct shortcutResult {
  bool Ok = false;
  std::string Platform;
  std::vector<shortcutItem> Items;
  std::vector<std::string> Errors;
  std::vector<std::string> Notes;
};

// The app's shortcuts, made by the platform's half beside this file (desktop_linux.cpp,
// shortcut_windows.cpp).
shortcutResult makeShortcuts(const std::string& appFolder, bool desktopShortcut, InstallConfig cfg);
shortcutResult shortcutStatus(const std::string& appFolder, InstallConfig cfg);
#ifndef _WIN32
void ensureDesktopEntry(const std::string& appFolder, InstallConfig cfg);
// ensureDesktopEntry in two halves: what has to happen first (reading the menu entry and, on
// a first start, the question), and the work that is left (writing the entries and running
// the desktop tools), which may run on a task of its own.
std::function<void()> desktopEntryWork(const std::string& appFolder, InstallConfig cfg);
// --uninstall-desktop: removes the entries and the menu icon and says which (or that there
// were none); 1 when one of them could not be removed.
int uninstallDesktop(InstallConfig cfg);
std::string existingRoot(InstallConfig cfg);  // the app folder the menu entry names, or empty
bool firstStartAsk(const std::string& appFolder, InstallConfig cfg);
#else
void refreshShortcut(const std::string& appFolder, InstallConfig cfg);
Status registerOpenLink(const std::string& programPath);
#endif

// The summary shown in dialogs: heading, one line per item, error and note; no final newline.
std::string shortcutText(const shortcutResult& r, const std::string& name);
// Whether a desktop icon (shortcut) is among the items.
bool hasDesktopItem(const shortcutResult& r);
// {"ok","platform","items",["errors"],["notes"]}; items is a list even when empty.
json::object shortcutJSON(const shortcutResult& r);

// The display text of the app's shortcuts: "<custom name> <display name>" when the page saved
// a custom name, else the configured Shortcut (or Name).
std::string shortcutName(const std::string& appFolder, const InstallConfig& cfg);

// The marker in the state folder of cfg.State that records "added", "declined" or "removed".
std::string shortcutsMarker(const InstallConfig& cfg);
void markShortcutsDone(const InstallConfig& cfg);     // "added"; failures ignored
void markShortcutsDeclined(const InstallConfig& cfg);  // "declined"; failures ignored
void markShortcutsRemoved(const InstallConfig& cfg);   // "removed"; failures ignored

// The launcher program of an app folder: launcher/bin/<platform>/<key>, on Windows
// "Start <camel name>.exe" at its top.
std::string launcherOf(const std::string& appFolder);
