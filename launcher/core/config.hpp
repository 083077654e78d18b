#pragma once
// Install settings and the places every role starts from: the app folder, its settings
// file and the per-user state folder.
#include <string>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/install_config.hpp"

InstallConfig defaultInstallConfig();
InstallConfig readInstallConfig(const std::string& appFolder);  // never fails
InstallConfig parseInstallConfig(const std::string& appFolder, std::string_view content);
std::string dataPath(const std::string& appFolder, std::string_view setting);
Result<std::string> appRoot(const std::string& rootFlag);
// The search of appRoot from a given executable path and working folder.
Result<std::string> appRootFrom(const std::string& executable, const std::string& workDir);
std::string stateDir(const std::string& stateName);  // creates the folder
// Whether files can be made in the state folder (a file made and removed again); the error
// names the path and the system's reason.
Status stateWritable(const std::string& stateFolder);
std::string appVersion(const std::string& appFolder);
std::string appVersionIn(std::string_view indexHtml);
std::string macBundle(const std::string& appFolder);
std::string topPath(const std::string& appFolder, const std::string& name);
