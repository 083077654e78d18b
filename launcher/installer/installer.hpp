#pragma once
// The guided installer's steps: where it copies from, the checks on the two folders the user
// types or picks, and the install itself (copy, data folder, settings, shortcuts).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/zip_reader.hpp"

struct setupSource {
  std::shared_ptr<ZipReader> zr;  // the archive appended to the program (Windows), or none
  std::string dir;                // the source folder (Linux), or empty
  std::function<void()> closer;   // closes what the source holds open, or empty
  std::string bundle;             // a macOS app bundle to install beside the copy, or empty
  std::string version;
};

// Linux: with --setup, the app folder found from --root or the program. Windows: a zip with
// index.html appended to the program itself.
std::optional<setupSource> findSetup(bool setupFlag, const std::string& rootFlag);
std::string defaultInstallDir();
// Ends in the camel name, unless the folder typed is an install of this product already.
Result<std::string> normInstallDir(const std::string& typed);
Result<std::string> normDataDir(const std::string& typed);
// An install of this product whose file check fails (changed or missing program files):
// the installer installs over it, keeping its install/, data/ and backups/.
bool damagedInstall(const std::string& folder);
// Whether the folder holds an install of this product (its launcher, its settings or its own
// marks), whatever else of it is damaged or missing.
bool installOfThisProduct(const std::string& folder);
// Ok when the folder may receive a new install, or is a damaged install to install over.
Status checkTarget(const std::string& installFolder);
// Ok unless the install folder and a source folder lie one inside the other.
Status checkSource(const setupSource& src, const std::string& installFolder);
// With keepInstallDirs the source's install/, data/ and backups/ are left out (an install
// put back over itself keeps its own).
Status extract(const setupSource& src, const std::string& installFolder, bool keepInstallDirs = false);
// Sets key=value in the folder's install/install.ini, keeping every other line.
Status setIniKey(const std::string& appFolder, const std::string& key, const std::string& value);

struct installDone {
  std::string root;                // the install folder
  std::vector<std::string> notes;  // at most one: the shortcut problems
};
Result<installDone> doInstall(const setupSource& src, const std::string& installText, const std::string& dataText,
                              bool shortcutWanted);
