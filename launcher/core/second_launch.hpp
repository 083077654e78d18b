#pragma once
// A start while this install's server already runs: bring its app window forward or open
// one, and hand over a pending page. Also the launcher's small clients of the running
// server's /__instance/info and /__open/item.
#include <string>
#include <vector>

#include "core/file_log.hpp"
#include "core/install_config.hpp"
#include "core/instance.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

// Handles the start when `record`'s server holds the instance lock; always 0.
int secondLaunch(const std::string& appFolder, const fileLog& log, const InstallConfig& cfg,
                 const instanceInfo& record);

// Seconds since the app page's last heartbeat; -1 before the first or when the server
// cannot be asked.
double windowBeatAgo(int port);

// True when the server on the port serves another app folder than this one.
bool otherFolder(int port, const std::string& appFolder);

// Title fragments that identify this app's window, most specific first.
std::vector<std::string> focusMatch(const std::string& company, const std::string& configuredName, int port);

// The heartbeat age in seconds past which no app window counts as open:
// <PREFIX>_BEAT_STALE when it is a number above 0, else 75.
double beatStale();

// An app window counts as open from its first heartbeat (age 0) up to and including the limit.
bool windowLive(double beatAge, double limit);

// Hands a page hash to the running server (POST /__open/item); its reply table.
Result<json::object> askRunningOpen(int port, const std::string& hash);
