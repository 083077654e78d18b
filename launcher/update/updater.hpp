#pragma once
// The updater: a copy of the program that the server starts with --update once it accepted
// an update zip. It waits for the server to be gone, checks and unpacks the zip, backs up
// what it replaces, copies the new files in, migrates the settings, checks the new version
// and starts it; on a failure it puts the backup back and starts the app again. Either way
// it leaves backups/update-status.json for the page.
#include <string>
#include <vector>

struct updaterArgs {
  std::string appFolder, zipPath, updateID, fromVersion, toVersion;
  long long serverPid = 0;
  double idleMinutes = 30;
  int port = 0;  // 0 or less: the port of install/install.ini
};

// Runs one update; always 0.
int runUpdater(const updaterArgs& a);

// An update cut off after its copying had begun (a crash, a power cut: its backup still holds
// backups/<name>/update-unfinished.json and no status record was written for it, and its
// updater no longer runs) is put back from its backup as the updater's own restore does,
// logged in the update log, and given a status record with ok false; cut off after the new
// version started and answering on the port, it is recorded as done instead. One restore
// at a time: a second start waits for the first and then finds nothing left to do. A
// restore that fails (or is cut off) is tried again at the next start, three times at most.
// Returns one line per update handled, for the caller's log.
std::vector<std::string> recoverInterruptedUpdate(const std::string& appFolder, int port);

// Test setting: the environment variable <PREFIX>_TEST_WAIT_SCALE (a number above 0 and at
// most 1) shortens the updater's fixed waits by that factor; unset, they are as designed.
double updaterWaitScale();
