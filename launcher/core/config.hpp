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
// Creates the folder (mode 0700: its logs and records say when and where the app opens,
// which no other user may learn); what the app writes there is made with mode 0600.
std::string stateDir(const std::string& stateName);
// Takes group and other users' rights off the state folder and off what lies in it (the
// files and folders that earlier versions made readable to all). Links are left alone.
void tightenStateFolder(const std::string& stateFolder);
// Whether files can be made in the state folder (a file made and removed again); the error
// names the path and the system's reason.
Status stateWritable(const std::string& stateFolder);
std::string appVersion(const std::string& appFolder);
std::string appVersionIn(std::string_view indexHtml);
std::string macBundle(const std::string& appFolder);
std::string topPath(const std::string& appFolder, const std::string& name);
