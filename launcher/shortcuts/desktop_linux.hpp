#pragma once
// Internals of the Linux menu entry and desktop launcher, visible to their tests.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/install_config.hpp"

std::string deskID(const InstallConfig& cfg);            // <key>-<state in lower case, runs of others as "-">
std::string dataHome();                                   // XDG_DATA_HOME, else ~/.local/share
std::string deskFile(const InstallConfig& cfg);           // the menu entry
std::string menuIconFile(const InstallConfig& cfg);       // hicolor 512x512 icon
std::string xdgDesktopDir();                              // xdg-user-dir DESKTOP, else ~/Desktop
std::string desktopIconFile(const InstallConfig& cfg);    // the desktop launcher; empty without a desktop folder
std::string rootKey();                                    // "X-<camel name>-Root="

// An Exec argument in double quotes, escaped as desktop entries require ("%" as "%%").
std::string execQuote(std::string_view arg);
// A string value with its backslashes and a leading space escaped; none when it holds a control
// character, which would end the line or break the entry, or bytes that are not UTF-8.
std::optional<std::string> entryValue(std::string_view value);
// The Name value: a tab escaped as \t, other control characters dropped, bytes that are not
// UTF-8 as U+FFFD, then as entryValue.
std::string entryName(std::string_view name);
std::string unescapeValue(std::string_view value);  // the reverse of entryValue

std::string iconSource(const std::string& appFolder);  // defaults/icon-512.png or -192.png, or empty
// The entry text, or an error sentence when a value cannot be written into an entry.
Result<std::string> desktopEntry(const std::string& appFolder, const std::string& icon, const InstallConfig& cfg);
std::string writeIcon(const std::string& appFolder, const InstallConfig& cfg);  // the Icon value
Status writeDesk(const std::string& path, const std::string& text, unsigned mode);
