#include "update/updater.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/regex.hpp>

#include "core/app_url.hpp"
#include "core/browser.hpp"
#include "core/config.hpp"
#include "core/file_log.hpp"
#include "core/flags.hpp"
#include "files/files.hpp"
#include "integrity/integrity.hpp"
#include "integrity/update_zip.hpp"
#include "migrate/migrate.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"
#include "platform/held_lock.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "server/instance.hpp"
#include "server/serve.hpp"
#include "shortcuts/shortcut.hpp"
#include "update/update_records.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr char kSep = kNativeSep;

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(std::max<long long>(1, (long long)(double(d.count()) * updaterWaitScale())));
}

std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(dir), ec), end; !ec && it != end; it.increment(ec))
    out.push_back(u8(it->path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

bool sameName(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return equalFold(a, b);
#else
  return a == b;
#endif
}

// Whether the process is this app's server for this folder, told from the process itself,
// since a hung server answers nothing: its program is this app's launcher and it serves this
// folder. A process id alone may by now belong to another program.
bool confirmedServer(long long pid, const std::string& root) {
  auto exe = pid > 0 ? processExecutable(pid) : std::nullopt;
  return exe && sameName(baseName(*exe), baseName(launcherOf(root))) && servesFolder(pid, root);
}

// The server process that server.json in the app's state folder names (0: none).
long long recordedServerPid(const std::string& root) {
  auto doc = jsonParse(readRegularFile(joinPath(stateDir(readInstallConfig(root).State), "server.json")).value_or(""));
  return doc && doc->is_object() ? jint(doc->as_object(), "pid").value_or(0) : 0;
}

// Whether the process runs the program file at this path.
bool runsProgram(long long pid, const std::string& program) {
  if (pid < 1 || program.empty()) return false;
  auto exe = processExecutable(pid);
  return exe && sameFolder(*exe, program);  // the same file, however the two paths are written
}

constexpr const char* kUnfinished = "update-unfinished.json";

// The launcher program inside an app folder or an unpacked update.
std::string launcherRel() {
  const Product& p = product();
#ifdef _WIN32
  return std::string("Start ") + p.camelName + ".exe";
#else
  return std::string("launcher/bin/") + p.platformTag + "/" + p.key;
#endif
}

// Open files this process keeps for itself while it holds replaced files open (its log, the
// port's listeners, locks, the programs it starts).
constexpr size_t kOwnFiles = 256;

// How long the new launcher may take to tell who it is (a loaded machine, a first start
// under a slow virus scan); it answers in milliseconds.
constexpr std::chrono::seconds kTryLimit{20};

// Test setting: <PREFIX>_TEST_UPDATER_EXIT names a moment ("copied-<n>": before the file
// after n copied files; "copied": after the last; "status": after the status record) at which
// the updater ends at once, as a crash or a power cut would end it.
void exitHereForTest(const std::string& moment) {
  static const std::string at = getEnv(productEnvName("_TEST_UPDATER_EXIT").c_str());
  if (!at.empty() && at == moment) std::_Exit(9);
}

void writeStatus(const std::string& backupsDir, const std::string& id, const std::string& from,
                 const std::string& to, bool ok, const std::string& message, const std::string& backup,
                 const std::string& running) {
  json::object o{{"at", localTimeT()},  {"backup", backup}, {"from", from},       {"id", id},
                 {"message", message}, {"ok", ok},         {"running", running}, {"to", to}};
  (void)storeUpdateStatus(backupsDir, o);
}

// Test setting: <PREFIX>_TEST_RECOVERY_EXIT, a number n, ends the process at once (code 9)
// before the n-th change on disk of a restore (counted from 0, in every restore of the
// process); set to anything, it ends the process (code 10) once the start's recovery is over.
const std::string& recoveryExitForTest() {
  static const std::string at = getEnv(productEnvName("_TEST_RECOVERY_EXIT").c_str());
  return at;
}
void recoveryStepForTest() {
  static const auto at = parseInt(recoveryExitForTest());
  static long long steps = 0;
  if (at && steps++ == *at) std::_Exit(9);
}
void recoveryStepForTestDone() {
  if (!recoveryExitForTest().empty()) std::_Exit(10);
}

// One restore of an app folder at a time, across processes: each start that finds an
// unfinished update, and the updater's own restore, hold it. A start waits while another
// process holds it (a restore of thousands of files takes a while), for ten minutes at most.
// An updater holds it from its backup until the new version starts: an update and a restore
// never change the app folder at once.
std::unique_ptr<HeldLock> heldRecoveryLock(const std::string& backupsDir) {
  return std::make_unique<HeldLock>(joinPath(backupsDir, "update-recovery.lock"), 10min, 50ms);
}
std::vector<std::string> markedBackups(const std::string& backups);

// What a backup says about its update: the items it replaced, which of them the app folder
// had before (the others were new), the temporary-file tag of the update's copy, and the tag
// of a restore that began to move the backup's files back.
struct BackupFacts {
  std::vector<std::string> items;
  std::optional<std::set<std::string>> saved;  // none: not recorded, then nothing is deleted
  std::string copyTag;
  std::string restoreTag;  // set: files have moved back, the backup is no longer whole
};

// The install's own files, which an update never replaces: launcher/browser.txt.
bool keptFile(const std::string& rel) { return equalFold(rel, "launcher/browser.txt"); }

// Only a tag such as a copy or a restore makes: the names it forms are removed.
bool plainTag(const std::string& tag) { return tag.find_first_not_of("0123456789abcdef") == std::string::npos; }

json::object markerAt(const std::string& backupPath) {
  auto doc = jsonParse(readRegularFile(joinPath(backupPath, kUnfinished), 1 << 20).value_or(""));
  return doc && doc->is_object() ? doc->as_object() : json::object{};
}

// Puts the backed-up items back into the app folder. The backup lies in the app folder, on
// its file system: its files go back by rename and need no room. First the temporary files
// of the cut-off copy go (they may hold the room the rest needs), then, while the backup is
// still whole, what the old version lacks (an item new in the update, a file new in a folder);
// then the restore's tag is recorded in the marker and from there it only goes forward: each
// file and link of the backup replaces its counterpart by one rename (the launcher program is
// never missing), and the backup keeps only its folders, which go at the end with the rest of
// it but the marker. The install's launcher/browser.txt is kept. Nothing is changed unless the
// backup holds every item it saved. Cut off and run again, it ends the same way.
Status restoreBackup(BackupFacts b, const std::string& rootDir, const std::string& backupPath, const fileLog& log) {
  std::error_code ec;
  bool moving = !b.restoreTag.empty();
  if (!moving)
    for (const std::string& item : b.items)
      if (b.saved && b.saved->count(item) && !fs::exists(fs::symlink_status(fsPath(joinPath(backupPath, item)), ec)))
        return fail(strf("the backup %s lacks %s", backupPath, item));
  std::vector<std::string> items;
  for (const std::string& item : b.items)
    if (!isKeptDir(item)) items.push_back(item);
  // "restore": the tag of the copying restore of earlier versions.
  for (const std::string& item : items)
    if (Status s = removeTagged(topPath(rootDir, item), {b.copyTag, b.restoreTag, "restore"}, recoveryStepForTest); !s)
      return s;
  auto keepIn = [](const std::string& item) {
    return [item](const std::string& rel) { return keptFile(item + "/" + rel); };
  };
  if (!moving) {
    for (const std::string& item : items) {
      std::string target = topPath(rootDir, item), saved = joinPath(backupPath, item);
      if (!b.saved) continue;
      if (!b.saved->count(item)) {  // new in the update
        recoveryStepForTest();
        if (Status s = removeTree(target); !s) return s;
      } else if (dirExists(saved) && !endsWith(toLower(item), ".app") && dirExists(target)) {
        if (Status s = removeExtra(saved, target, keepIn(item), recoveryStepForTest); !s) return s;
      }
    }
    json::object marker = markerAt(backupPath);
    b.restoreTag = randHex(4);
    marker["restoreTag"] = b.restoreTag;
    recoveryStepForTest();
    if (Status s = replaceFile(joinPath(backupPath, kUnfinished), jsonWrite(marker), 0644); !s) return s;
  }
  for (const std::string& item : items) {
    std::string target = topPath(rootDir, item), saved = joinPath(backupPath, item);
    if (!fs::exists(fs::symlink_status(fsPath(saved), ec))) continue;  // new in the update, or moved back
    if (endsWith(toLower(item), ".app") && dirExists(saved)) {
      recoveryStepForTest();
      if (Status s = installBundle(saved, target, &log); !s) return s;
      if (Status s = removeTree(saved); !s) return s;
      continue;
    }
    if (Status s = moveTreeOver(saved, target, b.restoreTag, keepIn(item), recoveryStepForTest); !s) return s;
  }
  AsideFiles aside = removeAsideFiles(rootDir, b.restoreTag);
  for (const std::string& name : aside.removed) log.Printf("removed %s", name);
  recordAsideFiles(rootDir, aside.left);  // removed at a later start, by these names only
  // What is left of the backup: its folders, the item list, files the install kept.
  for (const std::string& name : sortedNames(backupPath)) {
    if (name == kUnfinished) continue;
    recoveryStepForTest();
    (void)removeTree(joinPath(backupPath, name));
  }
#ifndef _WIN32
  // The renames and removals on disk before the status tells of them.
  return syncFileSystems({rootDir});
#else
  return {};
#endif
}

// The backup a restore emptied, marker and all.
void dropRestoredBackup(const std::string& backupPath) {
  std::error_code ec;
  fs::remove(fsPath(joinPath(backupPath, kUnfinished)), ec);
  (void)removeTree(backupPath);
}

std::string putBackSentence(const std::string& fromVersion, const std::string& backupName) {
  return strf(" Version %s was put back from backups%c%s.", fromVersion, kSep, backupName);
}

// The restore of a failed or cut-off update with what follows it (the settings migration and
// the launchers' execute bits); the sentence that tells the user how it went, and whether
// the restore itself succeeded. A failed restore tells what the app folder now holds: a
// version whole (the file check passes), or a mix to be mended by hand.
std::pair<std::string, bool> putBackupBack(const BackupFacts& b, const std::string& rootDir,
                                           const std::string& backupName, const std::string& fromVersion,
                                           const fileLog& log) {
  std::string backupPath = joinPath(joinPath(rootDir, "backups"), backupName);
  if (Status s = restoreBackup(b, rootDir, backupPath, log); !s) {
    log.Printf("RESTORE FAILED: %v", s.error());
    integrityResult now = checkInstallAs(rootDir, product().key);
    if (now.State == "verified")
      return {strf(" Putting the backup back failed (%v), but the app folder holds version %s whole.", s.error(),
                   now.Version),
              false};
    return {strf(" Putting the backup back ALSO failed (%v); copy backups%c%s over the app folder by hand.", s.error(),
                 kSep, backupName),
            false};
  }
  if (auto m = migrate(rootDir); !m)
    log.Printf("migrate after restore: %v", m.error());
  else
    log.Printf("migrate: %s", *m);
#ifndef _WIN32
  fixExecBits(rootDir);
#endif
  log.Printf("restored v%s from backups/%s", fromVersion, backupName);
  return {putBackSentence(fromVersion, backupName), true};
}

json::array stringArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.push_back(json::string(s));
  return a;
}

class updater {
 public:
  explicit updater(const updaterArgs& a);
  int run();

 private:
  Status steps();
  Status unpack();
  Status checkNewLauncher();
  Status backUp();
  Status copyIn(const std::string& source, const std::string& target, const std::string& rel, CopyBatch& batch);
  Status writeMarker(const json::object& more);
  Status waitServerGone();
  bool serverExited(std::chrono::milliseconds within) const;
  bool startApp(const std::string& program = "");
  Status switchLauncher();
  bool holdsPort() const { return !handed.listeners.empty(); }
  void releasePort();
  void stopStarted();
  void openIfNoTab();
  void failUpdate(const Error& err);
  void status(bool ok, const std::string& message, const std::string& running);
  void pruneBackups();
  std::string launcherPath() const;

  std::string rootDir, zipPath, updateID, fromVersion, toVersion;
  long long serverPid;
  int serverPort;
  double idleMinutes;
  std::string backupsDir, stateFolder, stageDir, updateDir;
  fileLog updateLog;
  // The old server's listeners, held until a server started here serves on them, and the
  // page's token for that server's proof.
  serverHandover handed;
  bool appUp = false;  // a server started here answers

  std::string step = "start";
  std::vector<std::string> items;
  std::string backupName, backupPath;
  std::vector<std::string> saved;  // the items the app folder had before the update
  std::string copyTag;             // the temporary-file tag of the new files' copy
  std::string cause;               // the first sentence of a failed run's message
  bool copyingBegun = false, restoreFailed = false, restored = false;
  std::unique_ptr<HeldLock> filesLock;  // while this run changes the app folder
  std::string heldLauncher;             // the new launcher at its temporary name, until it has answered
  HeldContent replacedLauncher;         // the previous launcher's file, freed once the new version answers
  int filesCopied = 0;
};

updater::updater(const updaterArgs& a)
    : rootDir(cleanPath(absPath(a.appFolder).value_or(a.appFolder))),
      zipPath(a.zipPath),
      updateID(a.updateID),
      fromVersion(a.fromVersion),
      toVersion(a.toVersion),
      serverPid(a.serverPid),
      idleMinutes(a.idleMinutes) {
  backupsDir = joinPath(rootDir, "backups");
  (void)makeDirMode(backupsDir, 0755);
  InstallConfig cfg = readInstallConfig(rootDir);
  serverPort = a.port > 0 ? a.port : cfg.Port;
  stateFolder = stateDir(cfg.State);
  updateDir = updatePlace(stateFolder, rootDir);
  stageDir = joinPath(updateDir, "stage");
  (void)makeDirMode(updateDir, 0755);
  updateLog = fileLog(joinPath(backupsDir, "update.log"), updateID, false);
  noteUpdaterStarted(backupsDir, updateID);
  // Only the port's listeners are kept: the numbers came from the environment.
  handed.pageToken = a.handed.pageToken;
  for (intptr_t s : a.handed.listeners)
    if (listensOn(s, "127.0.0.1", serverPort) || listensOn(s, "::1", serverPort)) handed.listeners.push_back(s);
}

int updater::run() {
  if (Status s = steps(); !s) failUpdate(s.error());
  std::error_code ec;
  // The status record is written: the run is no longer unfinished, unless putting the
  // backup back failed: then the next start tries again.
  if (!backupPath.empty()) {
    if (restored)
      dropRestoredBackup(backupPath);  // its files went back into the app folder
    else if (!restoreFailed)           // (a failed one is marked for a retry)
      fs::remove(fsPath(joinPath(backupPath, kUnfinished)), ec);
  }
  fs::remove_all(fsPath(stageDir), ec);
  fs::remove(fsPath(zipPath), ec);
  openIfNoTab();
#ifndef _WIN32
  // This program's copy in the update folder (Windows cannot remove a running program's file:
  // the next start does).
  if (auto self = executablePath(); self && sameFolder(parentDir(*self), updateDir)) fs::remove(fsPath(*self), ec);
#endif
  return 0;
}

Status updater::steps() {
  const Product& p = product();
  std::string word = kLauncherWord;
  if (!word.empty()) word[0] = char(std::toupper((unsigned char)word[0]));
  updateLog.Printf("update v%s -> v%s requested (app folder %s, port %d, %s launcher %s %s)", fromVersion, toVersion,
                   rootDir, serverPort, word, p.launcherVersion, p.platformTag);
  step = "waiting for the app to stop";
  if (Status s = waitServerGone(); !s) return s;
  step = "unpacking the update";
  if (Status s = unpack(); !s) return s;
  step = "checking the new launcher";
  if (Status s = checkNewLauncher(); !s) return s;
  step = "backing up";
  filesLock = heldRecoveryLock(backupsDir);
  if (!filesLock->held()) return std::unexpected(*filesLock->error);
  if (!markedBackups(backupsDir).empty())
    return fail("an earlier update isn't finished: its backup is still to be put back");
  if (Status s = backUp(); !s) return s;
  step = "copying the new files";
  copyingBegun = true;
  std::string source = joinPath(stageDir, std::string(p.camelName) + "-update");
  CopyBatch batch;  // every new file on disk at once, then the renames
  copyTag = batch.tag();
  // The files replaced are freed as this batch goes, once the new version answers: freed
  // inside the renames, they would keep the app stopped for seconds on some disks.
  size_t files = raiseOpenFileLimit();
  batch.holdReplaced(files > kOwnFiles ? files - kOwnFiles : 0);
  if (Status s = writeMarker({}); !s) return s;
  for (const std::string& item : items)
    if (Status s = copyIn(joinPath(source, item), topPath(rootDir, item), item, batch); !s) return s;
  // The launcher program is the last file switched (see switchLauncher).
  std::string launcher = joinPath(rootDir, launcherRel());
  heldLauncher = batch.holdBack([&](const std::string& target) { return sameName(target, launcher); });
  if (Status s = batch.finish([&] { exitHereForTest("copied-" + std::to_string(filesCopied++)); }); !s) return s;
  exitHereForTest("copied");
  step = "installing the launcher for this computer";
#ifndef _WIN32
  fixExecBits(rootDir);
#endif
  removeObsolete(rootDir, &updateLog);
  step = "updating the install settings (migrate)";
  auto m = migrate(rootDir);
  updateLog.Printf("migrate: %s", m ? *m : std::string());
  if (!m) return std::unexpected(m.error());
  step = "checking the new version";
  if (std::string v = appVersion(rootDir); v != toVersion)
    return fail(strf("the app folder reports version %s after the update, expected %s", v, toVersion));
  step = "starting the new version";
  // Cut off from here on with the new version answering, the update counts as done.
  if (Status s = writeMarker({{"started", true}}); !s) return s;
  filesLock.reset();  // the new server's start looks at the marker
  // Until the new launcher has started and answered from its own copy, the old one stays in
  // place: an update cut off meanwhile (a reboot) is put back by the old launcher's next
  // start, even when the new launcher cannot start at all.
  if (!startApp(heldLauncher)) return fail(strf("the new version didn't start on port %d", serverPort));
  if (Status s = switchLauncher(); !s) return s;
  if (!startApp()) return fail(strf("the new version didn't start on port %d", serverPort));
  exitHereForTest("started");
  status(true, strf("Updated from version %s to %s.", fromVersion, toVersion), toVersion);
  updateLog.Printf("OK: v%s -> v%s, app running", fromVersion, toVersion);
  replacedLauncher = HeldContent();
  pruneBackups();
  return {};
}

// The zip is checked again before anything of it is unpacked: whoever started this process,
// an unsigned or altered zip is never installed.
Status updater::unpack() {
  auto version = validateUpdateZip(zipPath);
  if (!version) return std::unexpected(version.error());
  if (Status s = checkUpdateSignature(zipPath, *version); !s) return s;
  if (Status s = checkUpdateLinks(zipPath); !s) return s;
  std::error_code ec;
  fs::remove_all(fsPath(stageDir), ec);
  if (Status s = extractZip(zipPath, stageDir); !s) return s;
  std::string folder = joinPath(stageDir, std::string(product().camelName) + "-update");
  if (!fileExists(joinPath(folder, "index.html"))) return fail("the update has no index.html");
  for (const std::string& name : sortedNames(folder))
    if (!isKeptDir(name)) items.push_back(name);
  return {};
}

// The new launcher is run from the unpacked update before anything of the app folder
// changes: one that cannot run on this computer (not a program for it, it fails or hangs
// at once, it is another product's) would otherwise be in place when the app starts next,
// and no start could put the old version back.
Status updater::checkNewLauncher() {
  std::string exe = joinPath(joinPath(stageDir, std::string(product().camelName) + "-update"), launcherRel());
  auto ran = runWithTimeLimit(exe, {"--identity"}, std::chrono::duration_cast<std::chrono::milliseconds>(kTryLimit));
  std::string why;
  if (!ran)
    why = strf("it can't be started here: %v", ran.error());
  else if (ran->timedOut)
    why = strf("it didn't answer within %d seconds", kTryLimit.count());
  else if (ran->signal)
    why = strf("it was ended by signal %d", ran->signal);
  else if (ran->exitCode != 0)
    why = strf("it ended with exit code %d", ran->exitCode);
  else if (std::string said = trimSpace(ran->output); said != identityLine())
    why = "it is not this app's launcher (it says \"" + said.substr(0, 200) + "\")";
  if (why.empty()) return {};
  return fail("the new launcher can't run on this computer: " + why);
}

Status updater::backUp() {
  std::string base = localTimeFormat("%Y%m%d-%H%M%S", std::chrono::system_clock::now());
  backupName = base;
  for (int n = 2; fs::exists(fsPath(joinPath(backupsDir, backupName))); ++n)
    backupName = localTimeFormat("%Y%m%d-%H%M%S", std::chrono::system_clock::now()) + "-" + std::to_string(n);
  backupPath = joinPath(backupsDir, backupName);
  if (Status s = makeDirMode(backupPath, 0755); !s) return s;
  std::string list;
  CopyBatch batch;  // the whole backup on disk before anything is replaced
  for (const std::string& item : items) {
    std::string target = topPath(rootDir, item);
    list += item + "\r\n";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(fsPath(target), ec))) continue;
    // Links stay links and folders keep their modes: the restore brings back the folder as it was.
    if (Status s = batch.copyExact(target, joinPath(backupPath, item)); !s) return s;
    saved.push_back(item);
  }
  if (Status s = batch.finish(); !s) return s;
  if (Status s = writeFileMode(joinPath(backupPath, "update-items.txt"), list, 0644, true); !s) return s;
  updateLog.Printf("backed up %d items of v%s to backups/%s", items.size(), fromVersion, backupName);
  return {};
}

// The record of a run that may be cut off: on disk before the first file is replaced, so
// that the next start puts the backup back (recoverInterruptedUpdate); more fields mark how
// far the run came.
Status updater::writeMarker(const json::object& more) {
  // What a restore added (its tag) stays.
  json::object unfinished = markerAt(backupPath);
  json::object own{{"id", updateID},  {"pid", currentPid()},         {"from", fromVersion},
                   {"to", toVersion}, {"saved", stringArray(saved)}, {"copyTag", copyTag}};
  for (const auto& kv : own) unfinished[kv.key()] = kv.value();
  for (const auto& kv : more) unfinished[kv.key()] = kv.value();
  return replaceFile(joinPath(backupPath, kUnfinished), jsonWrite(unfinished), 0644);
}

Status updater::copyIn(const std::string& source, const std::string& target, const std::string& rel,
                       CopyBatch& batch) {
  std::error_code ec;
  auto st = fs::symlink_status(fsPath(source), ec);
  if (ec) return fail(ec.message() + ": " + source);
  if (fs::is_symlink(st)) {
    // Installed as the link it is (the signed list holds its text); it must mean the same in
    // the app folder as in the update, so it may lead only to an entry of the update.
    if (!linkStaysInside(joinPath(stageDir, std::string(product().camelName) + "-update"), rel))
      return fail("unsafe link in zip: " + rel + " -> " + u8(fs::read_symlink(fsPath(source), ec)));
    return batch.copyLink(source, target);
  }
  if (fs::is_directory(st)) {
    if (endsWith(toLower(rel), ".app")) return installBundle(source, target, &updateLog);
    // A link where the update has a folder is replaced, never written through.
    if (fs::is_symlink(fs::symlink_status(fsPath(target), ec))) fs::remove(fsPath(target), ec);
    (void)makeDirMode(target, 0755);
    fs::directory_iterator probe(fsPath(source), ec);
    if (ec) return fail(ec.message() + ": " + source);
    for (const std::string& name : sortedNames(source))
      if (Status s = copyIn(joinPath(source, name), joinPath(target, name), rel + "/" + name, batch); !s) return s;
    return {};
  }
  std::string relName = rel;
  while (startsWith(relName, "/")) relName.erase(0, 1);
  if (keptFile(relName) && fs::exists(fsPath(target))) return {};
  return batch.copyFile(source, target, unsigned(st.permissions()) & 07777u);
}

Status updater::waitServerGone() {
  if (serverPid > 0 && !serverExited(scaled(60000ms))) {
    updateLog.Printf("server %d still running after 60 s - stopping it", serverPid);
    if (confirmedServer(serverPid, rootDir))
      killPid(serverPid);
    else
      updateLog.Printf("process %d is not this app's server - left alone", serverPid);
  }
  // The port's listeners are held here: no server can answer on it, and no other program can
  // take it.
  if (holdsPort()) return {};
  for (int i = 0; i < 60 && testUp(serverPort, 1000ms); ++i) std::this_thread::sleep_for(scaled(250ms));
  if (testUp(serverPort, 1000ms)) return fail(strf("the app is still running on port %d", serverPort));
  return {};
}

// Looks often: the server is usually gone a few milliseconds after its reply.
bool updater::serverExited(std::chrono::milliseconds within) const {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!waitPidExit(serverPid, 0ms))
    if (std::chrono::steady_clock::now() >= deadline) return false;
    else std::this_thread::sleep_for(10ms);
  return true;
}

std::string updater::launcherPath() const {
  std::string rel = launcherRel();
  std::string own = joinPath(rootDir, rel);
  return fileExists(own) ? own : joinPath(topPath(rootDir, ""), rel);
}

bool updater::startApp(const std::string& program) {
  std::error_code ec;
  fs::remove(fsPath(joinPath(updateDir, "tab-seen")), ec);
  std::string exe = program.empty() ? launcherPath() : program;
  Result<long long> started = fileExists(exe) ? startHandingOver(exe,
                                                                 {"--serve", "--no-open", "--port",
                                                                  std::to_string(serverPort), "--idle",
                                                                  strf("%v", idleMinutes)},
                                                                 rootDir, handed)
                                              : Result<long long>(fail("no launcher found"));
  if (!started) {
    updateLog.Printf("start: %v", started.error());
    return false;
  }
  // Not shortened by the tests' scale: the wait ends as soon as the server answers, and a
  // loaded machine may take seconds to start it. Looks often (a new server answers within
  // tens of milliseconds, and an update starts one twice), for as long as 120 looks 250 ms
  // apart would.
  auto deadline = std::chrono::steady_clock::now() + 120 * 250ms;
  while (std::chrono::steady_clock::now() < deadline) {
    // A start that ended has either found a server of this folder answering or failed for
    // good (with the port held here, each probe nobody takes would wait out its time).
    bool ended = waitPidExit(*started, 0ms);
    if (testUp(serverPort, 1000ms)) {
      // A trial from the new launcher's copy is ended again: the port stays held here until
      // the server that goes on serving answers.
      if (program.empty()) {
        appUp = true;
        releasePort();
      }
      return true;
    }
    if (ended) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The server serves on the listeners now: held here as well, they would keep the port taken
// after it stops.
void updater::releasePort() {
  for (intptr_t s : handed.listeners) closeSocket(s);
  handed.listeners.clear();
}

// The new version answered from the launcher's temporary copy: that server is ended (it runs
// under a name that is no launcher's, and its start-up file check saw the old launcher), the
// copy is renamed over the launcher in one step, and the caller starts the app from there.
Status updater::switchLauncher() {
  if (heldLauncher.empty()) return {};
  stopStarted();
  std::string launcher = joinPath(rootDir, launcherRel());
  replacedLauncher = HeldContent(launcher);
  if (Status s = renameOver(heldLauncher, launcher); !s) return s;
  heldLauncher.clear();
#ifndef _WIN32
  return syncFileSystems({parentDir(launcherPath())});
#else
  return {};
#endif
}

void updater::stopStarted() {
  long long pid = recordedServerPid(rootDir);
  if (pid < 1 || pid == currentPid()) return;
  if (!confirmedServer(pid, rootDir) && !runsProgram(pid, heldLauncher)) return;
  killPid(pid);
  serverPid = 0;
  (void)waitServerGone();
}

void updater::failUpdate(const Error& err) {
  updateLog.Printf("FAILED while %s : %v", step, err);
  stopStarted();
  std::string message = strf("The update to version %s failed while %s (%v).", toVersion, step, err);
  cause = message;
  if (copyingBegun) {
    // A start that finds the marker meanwhile waits for this.
    if (!filesLock) filesLock = heldRecoveryLock(backupsDir);
    std::set<std::string> had(saved.begin(), saved.end());
    auto [sentence, ok] = putBackupBack({items, had, copyTag, ""}, rootDir, backupName, fromVersion, updateLog);
    message += sentence;
    restoreFailed = !ok;
    restored = ok;
    // How the restore ended is on record before the status tells of it: cut off between the
    // two, the next start tries again, or drops a backup that went back whole.
    if (Status s = writeMarker(ok ? json::object{{"restored", true}} : json::object{{"retry", true}, {"cause", cause}}); !s)
      updateLog.Printf("can't record how putting the backup back ended: %v", s.error());
    filesLock.reset();
  } else {
    message += " Nothing was changed.";
    // A backup begun and not finished (no room, a file it couldn't read) holds nothing of use.
    if (!backupPath.empty() && removeTree(backupPath)) {
      updateLog.Printf("removed the unfinished backup backups/%s", backupName);
      backupName.clear();
      backupPath.clear();
    }
  }
  std::string running = appVersion(rootDir);
  if (startApp()) {
    updateLog.Printf("v%s running again", running);
  } else {
    updateLog.Printf("v%s didn't start - use the desktop icon", running);
    if (!holdsPort() && !portFree(serverPort)) {
      updateLog.Printf("port %d is used by another program", serverPort);
      message += strf(" Another program is using port %d: close it (or restart the computer), then start the app from its "
                      "desktop icon.",
                      serverPort);
    } else {
      message += " Start the app from its desktop icon.";
    }
  }
  status(false, message, running);
}

void updater::status(bool ok, const std::string& message, const std::string& running) {
  writeStatus(backupsDir, updateID, fromVersion, toVersion, ok, message, backupName, running);
  exitHereForTest("status");
}

// The three newest backups stay, the one just made always among them. They are ordered by
// when they were made (the time their item list was written), not by name: a name tells the
// local time, which a clock set wrong or a change of summer time puts out of order. An empty
// dated folder holds no backup: it goes and is not counted.
void updater::pruneBackups() {
  static const boost::regex name(R"(^\d{8}-\d{6}(-\d+)?$)");
  std::vector<std::pair<fs::file_time_type, std::string>> dated;
  for (const std::string& n : sortedNames(backupsDir)) {
    std::string folder = joinPath(backupsDir, n);
    if (!boost::regex_match(n, name) || !dirExists(folder) || n == backupName) continue;
    std::error_code ec;
    if (fs::is_empty(fsPath(folder), ec) && !ec) {
      if (fs::remove(fsPath(folder), ec)) updateLog.Printf("removed empty backup folder %s", n);
      continue;
    }
    auto made = fs::last_write_time(fsPath(joinPath(folder, "update-items.txt")), ec);
    if (ec) made = fs::last_write_time(fsPath(folder), ec);
    dated.emplace_back(made, n);
  }
  std::sort(dated.begin(), dated.end());
  for (size_t i = 0; i + 2 < dated.size(); ++i) {
    if (removeTree(joinPath(backupsDir, dated[i].second))) updateLog.Printf("removed old backup %s", dated[i].second);
  }
}

void updater::openIfNoTab() {
  std::string seen = joinPath(updateDir, "tab-seen");
  for (int i = 0; i < 60 && !fileExists(seen); ++i) std::this_thread::sleep_for(scaled(250ms));
  if (fileExists(seen)) {
    updateLog.Printf("the open app window reconnected");
  } else if (!appUp || !testUp(serverPort, 1000ms)) {
    // A browser sent to the port now would go to whatever holds it.
    updateLog.Printf("no app window reconnected (the app is not running: no window is opened)");
  } else if (!getEnv("VANTOREL_NO_OPEN").empty()) {
    updateLog.Printf("no app window reconnected (opening a window is switched off)");
  } else {
    updateLog.Printf("no app window reconnected - opening one");
    openApp(rootDir, appURL(stateFolder, serverPort), updateLog);
  }
}
}  // namespace

double updaterWaitScale() {
  static const double scale = [] {
    auto v = parseFloat(getEnv(productEnvName("_TEST_WAIT_SCALE").c_str()));
    return v && *v > 0 && *v <= 1 ? *v : 1.0;
  }();
  return scale;
}

int runUpdater(const updaterArgs& a) { return updater(a).run(); }

namespace {
constexpr long long kRestoreTries = 3;  // restores of one cut-off update at the starts

std::vector<std::string> markedBackups(const std::string& backups) {
  std::vector<std::string> out;
  for (const std::string& name : sortedNames(backups))
    if (fileExists(joinPath(joinPath(backups, name), kUnfinished))) out.push_back(name);
  return out;
}

// The backup's items (update-items.txt) and what the marker adds.
BackupFacts backupFacts(const std::string& folder, const json::object& marker) {
  BackupFacts b;
  for (std::string line : splitOn(readRegularFile(joinPath(folder, "update-items.txt")).value_or(""), '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Names directly in the app folder only: the list is restored item by item.
    bool plain = !line.empty() && line != "." && line != ".." && line.find_first_of("/\\") == std::string::npos;
    if (plain) b.items.push_back(line);
  }
  if (const json::value* v = jfind(marker, "saved"); v && v->is_array()) {
    b.saved.emplace();
    for (const json::value& e : v->as_array())
      if (e.is_string()) b.saved->insert(std::string(e.as_string()));
  }
  b.copyTag = jstring(marker, "copyTag").value_or("");
  b.restoreTag = jstring(marker, "restoreTag").value_or("");
  if (!plainTag(b.copyTag)) b.copyTag.clear();
  if (!plainTag(b.restoreTag)) b.restoreTag.clear();
  return b;
}

// Whether the process is a start of this app's launcher (neither its server nor its
// updater), as the process itself tells.
bool launcherStart(long long pid, const std::string& root) {
  if (pid < 1 || pid == currentPid()) return false;
  auto exe = processExecutable(pid);
  auto args = processArguments(pid);
  if (!exe || !args || !sameName(baseName(*exe), baseName(launcherOf(root)))) return false;
  ParsedOptions opts = parseOptions(*args);
  return opts.ok && !opts.opts.serve && !opts.opts.update;
}

// Whether a start leaves this marker alone: its updater may still be at work (it starts the
// new server before it writes the record), or, one start, one try: the server that a start's
// launcher starts does not try again while that launcher runs.
bool leftAlone(const json::object& marker, const std::string& root) {
  if (auto args = processArguments(jint(marker, "pid").value_or(0))) {
    ParsedOptions running = parseOptions(*args);
    if (running.ok && running.opts.update && running.opts.id == jstring(marker, "id").value_or("")) return true;
  }
  return launcherStart(jint(marker, "triedBy").value_or(0), root);
}

// Cut off after the new version started: it answers, or a server of this folder runs and
// answers within the time the updater gives it.
bool newVersionRuns(const std::string& root, int port) {
  if (port < 1) return false;
  if (testUp(port, 1000ms)) return true;
  if (!runningInstance(root, readInstallConfig(root)).running) return false;
  for (int i = 0; i < 120; ++i) {
    if (testUp(port, 1000ms)) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// One backup's marker, looked at under the recovery lock; restored is set when its backup
// went back into the app folder.
std::optional<std::string> recoverOne(const std::string& root, const std::string& name, int port, bool& restored) {
  std::string backups = joinPath(root, "backups"), folder = joinPath(backups, name), marker = joinPath(folder, kUnfinished);
  auto text = readRegularFile(marker, 1 << 20);
  if (!text) return std::nullopt;
  auto doc = jsonParse(*text);
  json::object o = doc && doc->is_object() ? doc->as_object() : json::object{};
  std::string id = jstring(o, "id").value_or(""), from = jstring(o, "from").value_or(""),
              to = jstring(o, "to").value_or("");
  if (leftAlone(o, root)) return std::nullopt;
  std::error_code ec;
  auto status = jsonParse(readRegularFile(joinPath(backups, "update-status.json")).value_or(""));
  // The record written at acceptance (pending) tells nothing of how the run ended.
  bool recorded = status && status->is_object() && jstring(status->as_object(), "id") == id &&
                  !pendingRecord(status->as_object());
  bool retry = jbool(o, "retry").value_or(false);
  fileLog log(joinPath(backups, "update.log"), id, false);
  // A backup goes only when its marker says that it went back whole; cut off before the
  // status told of that, the status is written here.
  if (jbool(o, "restored").value_or(false)) {
    if (!recorded)
      writeStatus(backups, id, from, to, false,
                  strf("The update to version %s was cut off before it finished.", to) + putBackSentence(from, name),
                  name, appVersion(root));
    dropRestoredBackup(folder);
    return std::nullopt;
  }
  // The update ended and told of it, cut off before it removed its marker. Otherwise (the
  // record of a failed restore never reached the disk) the restore is tried again below.
  if (recorded && !retry && jbool(status->as_object(), "ok").value_or(false)) {
    fs::remove(fsPath(marker), ec);
    return std::nullopt;
  }
  // The new launcher still at its temporary name: its update never reached the switch, so it
  // is not done, whatever answers; a server started from that copy is ended before the
  // backup goes back.
  std::string copyTag = jstring(o, "copyTag").value_or("");
  std::string held = plainTag(copyTag) && !copyTag.empty() ? joinPath(root, launcherRel()) + "." + copyTag + ".tmp" : "";
  bool switched = held.empty() || !fs::exists(fs::symlink_status(fsPath(held), ec));
  if (long long trial = recordedServerPid(root); !switched && runsProgram(trial, held)) {
    killPid(trial);
    for (int i = 0; i < 60 && port > 0 && testUp(port, 1000ms); ++i) std::this_thread::sleep_for(250ms);
  }
  if (!recorded && switched && jbool(o, "started").value_or(false) && appVersion(root) == to &&
      newVersionRuns(root, port)) {
    log.Printf("the update v%s -> v%s was cut off after the new version started - it runs, the update is done", from,
               to);
    writeStatus(backups, id, from, to, true, strf("Updated from version %s to %s.", from, to), name, to);
    fs::remove(fsPath(marker), ec);
    return strf("update %s cut off after the new version started: done", id);
  }
  // Each try is counted on disk before it begins: a restore that itself is cut off again and
  // again (or fails) is given up after a few, never retried for ever.
  long long tries = jint(o, "tries").value_or(0) + 1;
  o["tries"] = tries;
  o["retry"] = true;
  o["triedBy"] = currentPid();
  if (Status s = replaceFile(marker, jsonWrite(o), 0644); !s) {
    log.Printf("can't put v%s back now: %v", from, s.error());
    return std::nullopt;
  }
  recoveryStepForTest();
  log.Printf("the update v%s -> v%s was cut off before it finished - putting v%s back from backups/%s", from, to,
             from, name);
  auto [sentence, ok] = putBackupBack(backupFacts(folder, o), root, name, from, log);
  // A retry of the updater's own failed restore keeps the cause its record told.
  std::string cause = jstring(o, "cause").value_or("");
  if (cause.empty()) cause = strf("The update to version %s was cut off before it finished.", to);
  std::string message = cause + sentence;
  if (ok) {
    o["restored"] = true;
    recoveryStepForTest();
    if (Status s = replaceFile(marker, jsonWrite(o), 0644); !s) log.Printf("can't record that v%s is back: %v", from, s.error());
  }
  recoveryStepForTest();
  writeStatus(backups, id, from, to, false, message, name, appVersion(root));
  if (ok) {
    recoveryStepForTest();
    dropRestoredBackup(folder);
    restored = true;
  } else if (tries >= kRestoreTries) {
    log.Printf("gave up putting the backup back after %d tries", tries);
    recoveryStepForTest();
    // The backup is kept only for the user to copy by hand, which a whole version in the app
    // folder does not need.
    if (checkInstallAs(root, product().key).State == "verified") {
      dropRestoredBackup(folder);
      log.Printf("removed backups/%s (the app folder holds a whole version)", name);
    } else {
      fs::remove(fsPath(marker), ec);
    }
  }
  return strf("update %s cut off before it finished: %s", id, message);
}
}  // namespace

bool updateRestoreDue(const std::string& appFolder) {
  std::string backups = joinPath(cleanPath(absPath(appFolder).value_or(appFolder)), "backups");
  for (const std::string& name : markedBackups(backups)) {
    json::object o = markerAt(joinPath(backups, name));
    if (jint(o, "triedBy").value_or(0) != currentPid() && !leftAlone(o, cleanPath(parentDir(backups)))) return true;
  }
  return false;
}

void handTryOver(const std::string& appFolder, long long pid) {
  std::string backups = joinPath(cleanPath(absPath(appFolder).value_or(appFolder)), "backups");
  for (const std::string& name : markedBackups(backups)) {
    std::string folder = joinPath(backups, name);
    json::object o = markerAt(folder);
    if (jint(o, "triedBy").value_or(0) != currentPid()) continue;
    o["triedBy"] = pid;
    (void)replaceFile(joinPath(folder, kUnfinished), jsonWrite(o), 0644);
  }
}

bool updateRecoveryPending(const std::string& appFolder) {
  return !markedBackups(joinPath(cleanPath(absPath(appFolder).value_or(appFolder)), "backups")).empty();
}

recoveryResult recoverInterruptedUpdate(const std::string& appFolder, int port) {
  recoveryResult done;
  std::string root = cleanPath(absPath(appFolder).value_or(appFolder));
  std::string backups = joinPath(root, "backups");
  if (markedBackups(backups).empty()) return done;  // the usual start: nothing to wait for
  // Another start may be restoring right now: it is waited for, and then the markers are
  // looked at again (it has removed the ones it put back).
  auto lock = heldRecoveryLock(backups);
  if (!lock->held()) return done;
  for (const std::string& name : markedBackups(backups))
    if (auto line = recoverOne(root, name, port, done.restored)) done.lines.push_back(*line);
  recoveryStepForTestDone();
  return done;
}
