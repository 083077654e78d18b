#pragma once
// One server per app folder and user: an exclusive lock on a file in the state folder,
// holding a record of the server that holds it.
#include <functional>
#include <string>

#include "util/install_config.hpp"

struct instanceInfo {
  long long Pid = 0;
  long long Port = 0;
  std::string Root;
  std::string Business;
  std::string Started;
};

std::string instanceLockPath(const std::string& appFolder, const InstallConfig& cfg);
std::string instanceHash(const std::string& appFolder);  // 12 hex digits
// The install's own folder for its updates (the uploaded zip, the unpacked update, the
// updater's copy) in the state folder, which two installs of one product may share:
// update/<instance hash>.
std::string updatePlace(const std::string& stateFolder, const std::string& appFolder);
// Whether two app-folder paths name one install: they share one instance lock.
bool sameInstall(const std::string& a, const std::string& b);

struct heldInstance {
  std::function<void()> release;  // frees the lock; does nothing when not held here
  std::function<void()> flush;    // flushes the record to disk (kept off the start's path)
  instanceInfo info;
  bool held = false;
};
heldInstance holdInstance(const std::string& appFolder, int port, const InstallConfig& cfg);
instanceInfo readInstance(const std::string& lockPath);
std::string encodeInstance(const instanceInfo& info);  // compact JSON, no newline

struct runningInfo {
  instanceInfo info;
  bool running = false;
};
runningInfo runningInstance(const std::string& appFolder, const InstallConfig& cfg);
