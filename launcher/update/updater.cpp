#include "update/updater.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/regex.hpp>

#include "core/app_url.hpp"
#include "core/browser.hpp"
#include "core/config.hpp"
#include "core/file_log.hpp"
#include "core/flags.hpp"
#include "files/files.hpp"
#include "integrity/update_zip.hpp"
#include "migrate/migrate.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "server/serve.hpp"
#include "shortcuts/shortcut.hpp"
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

unsigned modeOf(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(fsPath(path), ec);
  return ec ? 0644u : unsigned(st.permissions()) & 07777u;
}

std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(dir), ec), end; !ec && it != end; it.increment(ec))
    out.push_back(u8(it->path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

bool isKeptDir(const std::string& name) {
  const auto& kept = keptDirs();
  return std::find(kept.begin(), kept.end(), toLower(name)) != kept.end();
}

bool sameName(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return equalFold(a, b);
#else
  return a == b;
#endif
}

// Whether the process is this app's server for this folder, told from the process itself,
// since a hung server answers nothing: its program is this app's launcher, it runs as a
// server, and the folder it serves (its --root, else the folder found from its program and
// working folder, as it found it) is this one. A process id alone may by now belong to
// another program.
bool confirmedServer(long long pid, const std::string& root) {
  std::string rootFlag;
  if (pid < 1 || !runsAsServer(pid, &rootFlag)) return false;
  auto exe = processExecutable(pid);
  if (!exe || !sameName(baseName(*exe), baseName(launcherOf(root)))) return false;
  std::string cwd = processWorkDir(pid).value_or("");
  std::string served;
  if (!rootFlag.empty())
    served = isAbsPath(rootFlag) ? rootFlag : cwd.empty() ? "" : joinPath(cwd, rootFlag);
  else if (auto found = appRootFrom(*exe, cwd))
    served = *found;
  return !served.empty() && sameFolder(served, root);
}

constexpr const char* kUnfinished = "update-unfinished.json";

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
  (void)replaceFile(joinPath(backupsDir, "update-status.json"), jsonWrite(o), 0644);
}

// Puts the backed-up items back into the app folder: each item's target is deleted and the
// backup's copy (if it had one: an item new in the update stays deleted) put in its place;
// the install's launcher/browser.txt is kept.
Status restoreBackup(const std::vector<std::string>& items, const std::string& rootDir, const std::string& backupPath,
                     const fileLog& log) {
  for (const std::string& item : items) {
    if (isKeptDir(item)) continue;
    std::string target = topPath(rootDir, item);
    std::optional<std::string> browser;
    if (equalFold(item, "launcher"))
      if (auto b = readRegularFile(joinPath(target, "browser.txt"))) browser = *b;
    if (Status s = removeTree(target); !s) return s;
    (void)removeTree(target + ".tmp");  // a new file's copy, left by a run cut off before its rename
    std::string saved = joinPath(backupPath, item);
    if (dirExists(saved)) {
      Status s = endsWith(toLower(item), ".app") ? installBundle(saved, target, &log) : copyTree(saved, target);
      if (!s) return s;
    } else if (fileExists(saved)) {
      if (Status s = copyFile(saved, target, modeOf(saved)); !s) return s;
    }
    if (browser) {
      (void)makeDirMode(target, 0755);
      (void)writeFileMode(joinPath(target, "browser.txt"), *browser, 0644, true);
    }
  }
  return {};
}

// The restore of a failed or cut-off update with what follows it (the settings migration and
// the launchers' execute bits); the sentence that tells the user how it went.
std::string putBackupBack(const std::vector<std::string>& items, const std::string& rootDir,
                          const std::string& backupName, const std::string& fromVersion, const fileLog& log) {
  std::string backupPath = joinPath(joinPath(rootDir, "backups"), backupName);
  if (Status s = restoreBackup(items, rootDir, backupPath, log); !s) {
    log.Printf("RESTORE FAILED: %v", s.error());
    return strf(" Putting the backup back ALSO failed (%v); copy backups%c%s over the app folder by hand.", s.error(),
                kSep, backupName);
  }
  if (auto m = migrate(rootDir); !m)
    log.Printf("migrate after restore: %v", m.error());
  else
    log.Printf("migrate: %s", *m);
#ifndef _WIN32
  fixExecBits(rootDir);
#endif
  log.Printf("restored v%s from backups/%s", fromVersion, backupName);
  return strf(" Version %s was put back from backups%c%s.", fromVersion, kSep, backupName);
}

class updater {
 public:
  explicit updater(const updaterArgs& a);
  int run();

 private:
  Status steps();
  Status unpack();
  Status backUp();
  Status copyIn(const std::string& source, const std::string& target, const std::string& rel, CopyBatch& batch);
  Status waitServerGone();
  bool serverExited(std::chrono::milliseconds within) const;
  bool startApp();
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

  std::string step = "start";
  std::vector<std::string> items;
  std::string backupName, backupPath;
  bool copyingBegun = false;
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
  updateDir = joinPath(stateFolder, "update");
  stageDir = joinPath(updateDir, "stage");
  (void)makeDirMode(updateDir, 0755);
  updateLog = fileLog(joinPath(backupsDir, "update.log"), updateID, false);
}

int updater::run() {
  if (Status s = steps(); !s) failUpdate(s.error());
  std::error_code ec;
  // The status record is written: the run is no longer unfinished.
  if (!backupPath.empty()) fs::remove(fsPath(joinPath(backupPath, kUnfinished)), ec);
  fs::remove_all(fsPath(stageDir), ec);
  fs::remove(fsPath(zipPath), ec);
  openIfNoTab();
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
  step = "backing up";
  if (Status s = backUp(); !s) return s;
  step = "copying the new files";
  copyingBegun = true;
  std::string source = joinPath(stageDir, std::string(p.camelName) + "-update");
  CopyBatch batch;  // every new file on disk at once, then the renames
  for (const std::string& item : items)
    if (Status s = copyIn(joinPath(source, item), topPath(rootDir, item), item, batch); !s) return s;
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
  if (!startApp()) return fail(strf("the new version didn't start on port %d", serverPort));
  status(true, strf("Updated from version %s to %s.", fromVersion, toVersion), toVersion);
  updateLog.Printf("OK: v%s -> v%s, app running", fromVersion, toVersion);
  pruneBackups();
  return {};
}

// The zip is checked again before anything of it is unpacked: whoever started this process,
// an unsigned or altered zip is never installed.
Status updater::unpack() {
  auto version = validateUpdateZip(zipPath);
  if (!version) return std::unexpected(version.error());
  if (Status s = checkUpdateSignature(zipPath, *version); !s) return s;
  std::error_code ec;
  fs::remove_all(fsPath(stageDir), ec);
  if (Status s = extractZip(zipPath, stageDir); !s) return s;
  std::string folder = joinPath(stageDir, std::string(product().camelName) + "-update");
  if (!fileExists(joinPath(folder, "index.html"))) return fail("the update has no index.html");
  for (const std::string& name : sortedNames(folder))
    if (!isKeptDir(name)) items.push_back(name);
  return {};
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
    if (dirExists(target)) {
      if (Status s = batch.copyTree(target, joinPath(backupPath, item)); !s) return s;
    } else if (fileExists(target)) {
      if (Status s = batch.copyFile(target, joinPath(backupPath, item), modeOf(target)); !s) return s;
    }
  }
  if (Status s = batch.finish(); !s) return s;
  if (Status s = writeFileMode(joinPath(backupPath, "update-items.txt"), list, 0644, true); !s) return s;
  // On disk before the first file is replaced: a run cut off from here on is put back at the
  // next start (recoverInterruptedUpdate).
  json::object unfinished{{"id", updateID}, {"pid", currentPid()}, {"from", fromVersion}, {"to", toVersion}};
  if (Status s = replaceFile(joinPath(backupPath, kUnfinished), jsonWrite(unfinished), 0644); !s) return s;
  updateLog.Printf("backed up %d items of v%s to backups/%s", items.size(), fromVersion, backupName);
  return {};
}

Status updater::copyIn(const std::string& source, const std::string& target, const std::string& rel,
                       CopyBatch& batch) {
  std::error_code ec;
  auto st = fs::status(fsPath(source), ec);
  if (ec) return fail(ec.message() + ": " + source);
  if (fs::is_directory(st)) {
    if (endsWith(toLower(rel), ".app")) return installBundle(source, target, &updateLog);
    (void)makeDirMode(target, 0755);
    fs::directory_iterator probe(fsPath(source), ec);
    if (ec) return fail(ec.message() + ": " + source);
    for (const std::string& name : sortedNames(source))
      if (Status s = copyIn(joinPath(source, name), joinPath(target, name), rel + "/" + name, batch); !s) return s;
    return {};
  }
  std::string relName = rel;
  while (startsWith(relName, "/")) relName.erase(0, 1);
  if (toLower(relName) == "launcher/browser.txt" && fs::exists(fsPath(target))) return {};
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
  const Product& p = product();
#ifdef _WIN32
  std::string rel = std::string("Start ") + p.camelName + ".exe";
#else
  std::string rel = std::string("launcher/bin/") + p.platformTag + "/" + p.key;
#endif
  std::string own = joinPath(rootDir, rel);
  return fileExists(own) ? own : joinPath(topPath(rootDir, ""), rel);
}

bool updater::startApp() {
  std::error_code ec;
  fs::remove(fsPath(joinPath(updateDir, "tab-seen")), ec);
  std::string exe = launcherPath();
  Status started = fileExists(exe) ? startDetached(exe,
                                                   {"--serve", "--no-open", "--port", std::to_string(serverPort),
                                                    "--idle", strf("%v", idleMinutes)},
                                                   rootDir)
                                   : Status(fail("no launcher found"));
  if (!started) {
    updateLog.Printf("start: %v", started.error());
    return false;
  }
  // Not shortened by the tests' scale: the wait ends as soon as the server answers, and a
  // loaded machine may take seconds to start it.
  for (int i = 0; i < 120; ++i) {
    if (testUp(serverPort, 1000ms)) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

void updater::stopStarted() {
  InstallConfig cfg = readInstallConfig(rootDir);
  auto text = readRegularFile(joinPath(stateDir(cfg.State), "server.json"));
  if (!text) return;
  auto doc = jsonParse(*text);
  if (!doc || !doc->is_object()) return;
  long long pid = jint(doc->as_object(), "pid").value_or(0);
  if (pid < 1 || pid == currentPid()) return;
  if (!confirmedServer(pid, rootDir)) return;
  killPid(pid);
  serverPid = 0;
  (void)waitServerGone();
}

void updater::failUpdate(const Error& err) {
  updateLog.Printf("FAILED while %s : %v", step, err);
  stopStarted();
  std::string message = strf("The update to version %s failed while %s (%v).", toVersion, step, err);
  if (copyingBegun) {
    message += putBackupBack(items, rootDir, backupName, fromVersion, updateLog);
  } else {
    message += " Nothing was changed.";
  }
  std::string running = appVersion(rootDir);
  if (startApp()) {
    updateLog.Printf("v%s running again", running);
  } else {
    updateLog.Printf("v%s didn't start - use the desktop icon", running);
    message += " Start the app from its desktop icon.";
  }
  status(false, message, running);
}

void updater::status(bool ok, const std::string& message, const std::string& running) {
  writeStatus(backupsDir, updateID, fromVersion, toVersion, ok, message, backupName, running);
  exitHereForTest("status");
}

void updater::pruneBackups() {
  static const boost::regex name(R"(^\d{8}-\d{6}(-\d+)?$)");
  std::vector<std::string> dated;
  for (const std::string& n : sortedNames(backupsDir))
    if (boost::regex_match(n, name) && dirExists(joinPath(backupsDir, n))) dated.push_back(n);
  for (size_t i = 0; i + 3 < dated.size(); ++i) {
    if (removeTree(joinPath(backupsDir, dated[i]))) updateLog.Printf("removed old backup %s", dated[i]);
  }
}

void updater::openIfNoTab() {
  std::string seen = joinPath(updateDir, "tab-seen");
  for (int i = 0; i < 60 && !fileExists(seen); ++i) std::this_thread::sleep_for(scaled(250ms));
  if (fileExists(seen)) {
    updateLog.Printf("the open app window reconnected");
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

std::vector<std::string> recoverInterruptedUpdate(const std::string& appFolder) {
  std::vector<std::string> done;
  std::string root = cleanPath(absPath(appFolder).value_or(appFolder));
  std::string backups = joinPath(root, "backups");
  for (const std::string& name : sortedNames(backups)) {
    std::string folder = joinPath(backups, name), marker = joinPath(folder, kUnfinished);
    auto text = readRegularFile(marker);
    if (!text) continue;
    auto doc = jsonParse(*text);
    json::object o = doc && doc->is_object() ? doc->as_object() : json::object{};
    std::string id = jstring(o, "id").value_or(""), from = jstring(o, "from").value_or(""),
                to = jstring(o, "to").value_or("");
    // The updater may still be at work (it starts the new server before it writes the record).
    if (auto args = processArguments(jint(o, "pid").value_or(0))) {
      ParsedOptions running = parseOptions(*args);
      if (running.ok && running.opts.update && running.opts.id == id) continue;
    }
    std::error_code ec;
    auto status = jsonParse(readRegularFile(joinPath(backups, "update-status.json")).value_or(""));
    bool finished = status && status->is_object() && jstring(status->as_object(), "id") == id;
    if (!finished) {
      fileLog log(joinPath(backups, "update.log"), id, false);
      log.Printf("the update v%s -> v%s was cut off before it finished - putting v%s back from backups/%s", from, to,
                 from, name);
      std::vector<std::string> items;
      for (std::string line : splitOn(readRegularFile(joinPath(folder, "update-items.txt")).value_or(""), '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Names directly in the app folder only: the list is deleted item by item.
        bool plain = !line.empty() && line != "." && line != ".." && line.find_first_of("/\\") == std::string::npos;
        if (plain) items.push_back(line);
      }
      std::string message = strf("The update to version %s was cut off before it finished.", to) +
                            putBackupBack(items, root, name, from, log);
      writeStatus(backups, id, from, to, false, message, name, appVersion(root));
      done.push_back(strf("update %s cut off before it finished: %s", id, message));
    }
    fs::remove(fsPath(marker), ec);
  }
  return done;
}
