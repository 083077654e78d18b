#pragma once
// File routines shared by the installer, the updater, the server and the desktop
// integration: one-file copy through a temporary sibling, tree copies, a folder swap, the
// zip unpacker, the launcher-program rule and its execute bits. No state, no locks; each
// returns the first error it meets.
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "core/file_log.hpp"
#include "util/error.hpp"

// Top folders of an app folder that updates never replace (compared in lower case).
const std::vector<std::string>& keptDirs();
// Case-insensitive pattern of the launcher programs, over a "/"-separated relative path.
const boost::regex& launcherPattern();
// The retired launcher scripts, relative to the app folder.
const std::vector<std::string>& obsoleteFiles();

// Copies the bytes to <target>.tmp (flushed to disk), gives it exactly the mode, then
// renames it over the target (retrying for about 5 s while the target is busy). The
// target is never removed first on Linux, so a failed copy leaves it as it was.
Status copyFile(const std::string& source, const std::string& target, unsigned mode);
// Writes the bytes the same way: <path>.tmp, flushed to disk, then renamed over the path and
// the folder synced (for settings and records such as install/install.ini, which must never
// be missing).
Status replaceFile(const std::string& path, const std::string& bytes, unsigned mode);
// Copies a tree, following symbolic links; files keep their permission bits, folders 0755.
Status copyTree(const std::string& source, const std::string& target);
// Copies a tree reproducing symbolic links; folders keep their bits plus 0700.
Status copyBundle(const std::string& source, const std::string& target);
// Replaces the target folder as a whole with a copy of the source (never a mix of both).
Status installBundle(const std::string& source, const std::string& target, const fileLog* log);
// Unpacks every entry under the target folder. Refuses ("unsafe name in zip: %s", "unsafe
// link in zip: %s -> %s") names and links that leave the target, paths that pass through
// a symbolic link, and duplicate names; never writes through an existing link.
Status extractZip(const std::string& zipPath, const std::string& target);
bool isLauncherFile(const std::string& relPath);
// Gives the launcher programs of an app folder their execute bits (not on Windows).
void fixExecBits(const std::string& appFolder);
// True only when both files can be read and their bytes are equal.
bool sameFile(const std::string& a, const std::string& b);
// Deletes the retired launcher scripts that exist.
void removeObsolete(const std::string& appFolder, const fileLog* log);

// Zip entry names as the checks compare them: "\" made "/".
std::string slashName(const std::string& zipName);
// Case-folded key under which two entry names count as the same file ("a/B" and "A\b").
std::string entryKey(const std::string& zipName);
