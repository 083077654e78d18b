#pragma once
// The updater: a copy of the program that the server starts with --update once it accepted
// an update zip. It waits for the server to be gone, checks and unpacks the zip, backs up
// what it replaces, copies the new files in, migrates the settings, checks the new version
// and starts it; on a failure it puts the backup back and starts the app again. Either way
// it leaves backups/update-status.json for the page.
#include <string>

struct updaterArgs {
  std::string appFolder, zipPath, updateID, fromVersion, toVersion;
  long long serverPid = 0;
  double idleMinutes = 30;
  int port = 0;  // 0 or less: the port of install/install.ini
};

// Runs one update; always 0.
int runUpdater(const updaterArgs& a);

// Test setting: the environment variable <PREFIX>_TEST_WAIT_SCALE (a number above 0 and at
// most 1) shortens the updater's fixed waits by that factor; unset, they are as designed.
double updaterWaitScale();
