#pragma once
// File routines shared by the installer, the updater, the server and the desktop
// integration: one-file copy through a temporary sibling, tree copies, a folder swap, the
// zip unpacker, the launcher-program rule and its execute bits. No state, no locks; each
// returns the first error it meets.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

#include "core/file_log.hpp"
#include "platform/platform.hpp"
#include "util/error.hpp"
#include "util/zip_reader.hpp"

// Top folders of an app folder that updates never replace (compared in lower case).
const std::vector<std::string>& keptDirs();
bool isKeptDir(const std::string& name);  // one of keptDirs, in any letter case
// Case-insensitive pattern of the launcher programs, over a "/"-separated relative path.
const boost::regex& launcherPattern();
// The retired launcher scripts, relative to the app folder.
const std::vector<std::string>& obsoleteFiles();

// Copies the bytes to <target>.tmp (flushed to disk), gives it exactly the mode, then
// renames it over the target (retrying for about 5 s while the target is busy). The
// target is never removed first on Linux, so a failed copy leaves it as it was.
Status copyFile(const std::string& source, const std::string& target, unsigned mode);
// The same without the flush, for a copy that no start after a crash uses (a program copied
// to be run at once, whose copies the next start removes).
Status copyFileUnflushed(const std::string& source, const std::string& target, unsigned mode);
// Writes the bytes the same way: <path>.tmp, flushed to disk, then renamed over the path and
// the folder synced (for settings and records such as install/install.ini, which must never
// be missing).
Status replaceFile(const std::string& path, const std::string& bytes, unsigned mode);
// The same for a file that several writers (threads or processes) may replace at once: each
// write goes through a temporary name of its own, <path>.<random>.tmp, so no writer removes
// or renames another's file and the last complete write wins; a failed write removes it.
Status replaceSharedFile(const std::string& path, const std::string& bytes, unsigned mode);
// Deletes a file or a tree (links are removed, never followed), read-only files included;
// a missing path is no error.
Status removeTree(const std::string& path);
// Copies a tree, following symbolic links; files keep their permission bits, folders 0755.
Status copyTree(const std::string& source, const std::string& target);
// Copies for many files at once (an update's backup and its new files, the restore of a
// backup), the same as copyFile and copyTree in what they leave, but each file goes to
// <target>.<tag>.tmp without a flush of its own; finish brings all of them to disk in one
// go, renames each over its target in the order copied (retrying like copyFile) and brings
// the renames to disk. Every file's bytes are thus on disk before its rename, and a target
// is never missing: it is replaced by one rename. The tag is random unless given, so that
// two batches never share a temporary file. Dropped before finish, a batch removes its
// temporary files and has changed no file (copyExact may have made or removed folders).
class CopyBatch {
 public:
  explicit CopyBatch(std::string tag = "");
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;
  ~CopyBatch();
  const std::string& tag() const { return tag_; }
  // Runs before each change this batch makes on disk (a temporary file, a folder made or
  // removed, a rename): a test's place to cut the work off.
  void onStep(std::function<void()> step) { step_ = std::move(step); }
  Status copyFile(const std::string& source, const std::string& target, unsigned mode);
  // A symbolic link with the source link's target text.
  Status copyLink(const std::string& source, const std::string& target);
  // Follows links, as copyTree does.
  Status copyTree(const std::string& source, const std::string& target);
  // Makes the target the same tree as the source (which may be a file or a link): links
  // reproduced, folders keep their bits (plus 0700), an entry of another kind in the way is
  // removed first. Entries for which keep (relative path, "/"-separated) is true are left
  // as they are when they exist. Entries the source lacks stay (see removeExtra).
  Status copyExact(const std::string& source, const std::string& target,
                   const std::function<bool(const std::string&)>& keep = {});
  // The first error; files renamed before it stay renamed. beforeRename runs before each
  // rename.
  Status finish(const std::function<void()>& beforeRename = {});
  // The files that finish's renames replace are held open (at most `most` of them) until the
  // batch is dropped: their space is freed then, not inside the renames, where freeing
  // thousands of replaced files takes seconds on some disks. Nothing is held on Windows.
  void holdReplaced(size_t most) { holdMost_ = most; }
  // Takes the file bound for the first target that isTarget accepts out of the batch: finish
  // leaves it at its temporary name, which is given back ("" when the batch holds none), for
  // the caller to rename into place or remove.
  std::string holdBack(const std::function<bool(const std::string&)>& isTarget);

 private:
  struct Pending {
    std::string tmp, target;
  };
  void step() const {
    if (step_) step_();
  }
  std::string tag_;
  std::function<void()> step_;
  std::vector<Pending> pending_;
  size_t holdMost_ = 0;
  std::vector<HeldContent> held_;
};
// Moves a file or a symbolic link over the target by one rename, so that it needs no room
// on the disk. A target that cannot be replaced while it is in use (Windows: a running
// program's file, which can only be renamed) is first renamed aside to <target>.old-<tag>,
// which is removed once the source is in place, or left for removeAsideFiles when it is still
// in use. Across file systems (a mount inside the folder) the bytes are copied as copyFile
// copies them (through <target>.<tag>.tmp) and the source removed afterwards. step runs
// between the two renames of a target set aside.
Status moveOver(const std::string& source, const std::string& target, const std::string& tag,
                const std::function<void()>& step = {});
// Makes the target the tree of the source (a folder, a file or a link) by moving the
// source's files and links over their counterparts with moveOver; folders are made where
// missing and keep their bits (plus 0700), an entry of another kind in the way is removed
// first, and entries for which keep (relative path) is true stay when they exist. What the
// source lacks stays (see removeExtra); the source keeps only its folders and kept files.
// Cut off and run again, it goes on where it stopped. step runs before each change.
Status moveTreeOver(const std::string& source, const std::string& target, const std::string& tag,
                    const std::function<bool(const std::string&)>& keep = {},
                    const std::function<void()>& step = {});
// Removes the temporary files of copies with these tags (<name>.<tag>.tmp) beside the path
// and below it, links not followed; step runs before each removal.
Status removeTagged(const std::string& path, const std::vector<std::string>& tags,
                    const std::function<void()>& step = {});
// Removes the files that moveOver set aside with this tag directly in the folder
// (<name>.old-<tag>; Windows only, where it makes them): the names removed, and those still in
// use.
struct AsideFiles {
  std::vector<std::string> removed, left;
};
AsideFiles removeAsideFiles(const std::string& folder, const std::string& tag);
// Removes every entry below the target folder that the source folder lacks (links not
// followed), except those for which keep (relative path) is true; step runs before each
// removal.
Status removeExtra(const std::string& source, const std::string& target,
                   const std::function<bool(const std::string&)>& keep = {},
                   const std::function<void()>& step = {});
// What a tree (a folder on disk, an update zip's entries) holds at a "/"-separated path.
enum class TreeEntry { none, link, other };
// Whether a symbolic link at relPath ("/"-separated) with this target text leads, by its text
// alone, to an entry that exists in the tree: a relative text that never climbs above the
// tree's top and passes through no other link, or ends at a link (textAt gives its text) that
// does so in turn, never round in a loop. Such a link means the same wherever the tree is
// copied. The update's check at upload and its install apply this one rule.
bool linkLeadsInside(const std::string& relPath, const std::string& text,
                     const std::function<TreeEntry(const std::string&)>& at,
                     const std::function<std::string(const std::string&)>& textAt);
// The same for the symbolic link at folder/relPath on disk.
bool linkStaysInside(const std::string& folder, const std::string& relPath);
// Copies a tree reproducing symbolic links; folders keep their bits plus 0700.
Status copyBundle(const std::string& source, const std::string& target);
// Replaces the target folder as a whole with a copy of the source (never a mix of both).
Status installBundle(const std::string& source, const std::string& target, const fileLog* log);
// What differs between the unpack of an update and the installer's: the words of a refused
// name, and the file modes (0755 for programs and entries with an execute bit, else 0644; or
// the entry's own bits plus owner read and write, 0644 when it records none).
struct UnpackRules {
  std::string refusedName = "unsafe name in zip: ";
  bool entryModes = false;
  bool keepInstallDirs = false;  // entries below a top folder of keptDirs are left out
};
// Unpacks every entry under the target folder. Refuses ("unsafe name in zip: %s", "unsafe
// link in zip: %s -> %s") names and links that leave the target, paths that pass through
// a symbolic link, names Windows would misread (there), and duplicate names; never writes
// through an existing link.
Status extractZip(const std::string& zipPath, const std::string& target);
Status extractZip(const ZipReader& zip, const std::string& target, const UnpackRules& rules = {});
bool isLauncherFile(const std::string& relPath);
// Gives the launcher programs of an app folder their execute bits (not on Windows).
void fixExecBits(const std::string& appFolder);
// True only when both files can be read and their bytes are equal.
bool sameFile(const std::string& a, const std::string& b);
// Deletes the retired launcher scripts that exist.
void removeObsolete(const std::string& appFolder, const fileLog* log);

// Whether Windows would take a "/"-separated entry name for something else than a file
// below the target: a drive letter or any ":" (also a data stream), a rooted or UNC name, a
// device name (CON, NUL, COM1, ... with or without an extension) as any element, or an
// element that Windows trims (trailing dots or spaces). A test of the text alone; the
// unpacker and the update check apply it on Windows.
bool unsafeOnWindows(std::string_view slashName);

// Zip entry names as the checks compare them: "\" made "/".
std::string slashName(const std::string& zipName);
// Case-folded key under which two entry names count as the same file ("a/B" and "A\b").
std::string entryKey(const std::string& zipName);
