#pragma once
// Pieces of the Windows desktop shortcut and URL scheme that the tests look at.
#include <string>

#include "shortcuts/shortcut.hpp"
#include "util/install_config.hpp"

// The desktop shortcut: the user's Desktop folder (USERPROFILE\Desktop when the system
// gives none) joined with the shortcut name and ".lnk".
std::string winDesktopLnk(const std::string& appFolder, const InstallConfig& cfg);
// True when the shortcut path is not empty and both the script and the shortcut are files.
bool shortcutRefreshWanted(const std::string& script, const std::string& lnk);
// The command registered for the URL scheme: "<program>" --open-url "%1".
std::string openLinkCommand(const std::string& programPath);
