#pragma once
// --install-desktop from the command line, and starting an installed app.
#include <string>

#include "util/install_config.hpp"

// Makes the shortcuts for the app folder (or for the copy already installed), reports on
// standard output and, with gui, in dialogs. 0 when made, 1 when cancelled or failed.
int installShortcuts(const std::string& appFolder, bool desktopIcon, bool gui, bool here, bool openAfter,
                     const InstallConfig& cfg);

void startApp(const std::string& folder);  // its launcher, detached, no arguments; failures ignored
