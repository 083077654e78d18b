/*
 * Keeps one server per install by an exclusive lock on a file named after a hash of the app
 * folder. A server takes the lock with holdInstance and writes its JSON record into the file;
 * runningInstance tries the same lock and, when it is taken, reads that record back.
 */
#include "server/instance.hpp"

#include <thread>

#include "core/config.hpp"
#include "platform/platform.hpp"
#include "splash/brand.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace {
// The path as the lock tells installs apart: cleaned, and on Windows without letter case.
std::string lockedAs(const std::string& appFolder) {
#ifdef _WIN32
  // Lowering the case makes C:\App and c:\app hash alike, so both spellings meet at one lock.
  return cleanPath(toLower(appFolder));
#else
  return cleanPath(appFolder);
#endif
}
}  // namespace

std::string instanceHash(const std::string& appFolder) { return sha256Hex(lockedAs(appFolder)).substr(0, 12); }

bool sameInstall(const std::string& a, const std::string& b) { return lockedAs(a) == lockedAs(b); }

std::string updatePlace(const std::string& stateFolder, const std::string& appFolder) {
  return joinPath(joinPath(stateFolder, "update"), instanceHash(absPath(appFolder).value_or(appFolder)));
}

std::string instanceLockPath(const std::string& appFolder, const InstallConfig& cfg) {
  return joinPath(stateDir(cfg.State), "instance-" + instanceHash(appFolder) + ".lock");
}

std::string encodeInstance(const instanceInfo& info) {
  json::object o;
  o["pid"] = info.Pid;
  o["port"] = info.Port;
  o["root"] = info.Root;
  o["business"] = info.Business;
  o["started"] = info.Started;
  return jsonWrite(o);
}

// A missing, unparsable or non-object file gives the empty record, and a missing field its zero or
// empty default, so callers see Pid 0 rather than an error.
instanceInfo readInstance(const std::string& lockPath) {
  instanceInfo info;
  auto content = readFile(lockPath);
  if (!content) return info;
  auto v = jsonParse(trimSpace(*content));
  if (!v || !v->is_object()) return info;
  const auto& o = v->as_object();
  info.Pid = jint(o, "pid").value_or(0);
  info.Port = jint(o, "port").value_or(0);
  info.Root = jstring(o, "root").value_or("");
  info.Business = jstring(o, "business").value_or("");
  info.Started = jstring(o, "started").value_or("");
  return info;
}

heldInstance holdInstance(const std::string& appFolder, int port, const InstallConfig& cfg) {
  std::string path = instanceLockPath(appFolder, cfg);
  (void)makeDirMode(parentDir(path), 0700);
  // Made private here: lockFile makes a missing file readable to all.
  if (!fileExists(path))
    if (auto made = createNewFile(path, 0600)) (void)closeNewFile(*made, false);
  LockAttempt lock = lockFile(path);
  // A launcher tests the lock by taking it for a moment; look again briefly before
  // concluding that another server holds it.
  for (int i = 0; i < 5 && !lock.acquired && !lock.error; ++i) {
    // Five retries of 20 ms add about 100 ms before the lock counts as taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock = lockFile(path);
  }
  // An error in locking itself is reported as held, with an empty record and functions that do
  // nothing, so info.Pid is 0 here.
  if (lock.error) return {[] {}, [] {}, {}, true};
  if (!lock.acquired) return {[] {}, [] {}, readInstance(path), false};
  instanceInfo info{currentPid(), port, appFolder, brandCompany(appFolder, cfg), localTimeT()};
  (void)rewriteLockedFile(*lock.file, encodeInstance(info) + "\n", false);
  LockedFile file = *lock.file;
  return {[file] { unlockFile(file); }, [file] { (void)syncLockedFile(file); }, info, true};
}

runningInfo runningInstance(const std::string& appFolder, const InstallConfig& cfg) {
  std::string path = instanceLockPath(appFolder, cfg);
  // Checked first because lockFile would create the missing file.
  if (!fileExists(path)) return {};
  LockAttempt lock = lockFile(path);
  if (lock.error) return {};
  // The record counts only while the lock is refused; one left behind by an ended server is
  // ignored.
  if (!lock.acquired) return {readInstance(path), true};
  unlockFile(*lock.file);
  return {};
}
