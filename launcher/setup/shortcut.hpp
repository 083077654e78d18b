#pragma once
// Shortcut pieces every platform shares: the result record's text and JSON, the name the
// shortcuts carry, the per-user marker of the first-start offer, and (Linux) the offer.
#include <string>

#include "core/install_config.hpp"
#include "platform/platform.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

// The summary shown in dialogs: heading, one line per item, error and note; no final newline.
std::string shortcutText(const shortcutResult& r, const std::string& name);
// {"ok","platform","items",["errors"],["notes"]}; items is a list even when empty.
json::object shortcutJSON(const shortcutResult& r);

// The display text of the app's shortcuts: "<custom name> <display name>" when the page saved
// a custom name, else the configured Shortcut (or Name).
std::string shortcutName(const std::string& appFolder, const InstallConfig& cfg);

// The marker in the state folder of cfg.State that records "added" or "declined".
std::string shortcutsMarker(const InstallConfig& cfg);
void markShortcutsDone(const InstallConfig& cfg);     // "added"; failures ignored
void markShortcutsDeclined(const InstallConfig& cfg);  // "declined"; failures ignored

// The launcher program of an app folder: launcher/bin/<platform>/<key>, on Windows
// "Start <camel name>.exe" at its top.
std::string launcherOf(const std::string& appFolder);
