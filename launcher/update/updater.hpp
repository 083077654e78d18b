#pragma once
// The updater: a copy of the program that the server starts with --update once it accepted
// an update zip. It waits for the server to be gone, checks and unpacks the zip, backs up
// what it replaces, copies the new files in, migrates the settings, checks the new version
// and starts it; on a failure it puts the backup back and starts the app again. Either way
// it leaves backups/update-status.json for the page.
#include <string>
#include <vector>

#include "server/handover.hpp"

struct updaterArgs {
  std::string appFolder, zipPath, updateID, fromVersion, toVersion;
  long long serverPid = 0;
  double idleMinutes = 30;
  int port = 0;  // 0 or less: the port of install/install.ini
  serverHandover handed;  // from the server that started the updater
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
// The backup goes back by renames (it needs no room on the disk) and is removed once it is
// back; a program file still running is set aside and removed at a later start. One start,
// one try: the server that a start's launcher starts leaves the try to it.
struct recoveryResult {
  std::vector<std::string> lines;  // one per update handled (or file removed), for the caller's log
  bool restored = false;           // a backup went back: the running program's file may be another now
};
recoveryResult recoverInterruptedUpdate(const std::string& appFolder, int port);
// Whether an unfinished update waits for the start's recovery (a quick look at backups/).
bool updateRecoveryPending(const std::string& appFolder);
// Whether this start would put one back now: its updater has ended, and neither this process
// nor a start that still runs has tried it.
bool updateRestoreDue(const std::string& appFolder);
// The tries of this process count as those of the start with this process id (the program
// it hands the start on to).
void handTryOver(const std::string& appFolder, long long pid);

// Test setting: the environment variable <PREFIX>_TEST_WAIT_SCALE (a number above 0 and at
// most 1) shortens the updater's fixed waits by that factor; unset, they are as designed.
double updaterWaitScale();
