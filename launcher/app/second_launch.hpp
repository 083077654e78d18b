#pragma once
// A start while this install's server already runs: bring its app window forward or open
// one, and hand over a pending page. Also the launcher's small clients of the running
// server's /__instance/info and /__open/item.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app_window.hpp"
#include "core/file_log.hpp"
#include "platform/platform.hpp"
#include "server/instance.hpp"
#include "util/error.hpp"
#include "util/install_config.hpp"
#include "util/json.hpp"

// Handles the start when `record`'s server holds the instance lock: 0, or the launch's port
// message and 2 when another user's program answers on the port. None when that server does
// not answer (or the answer is refused by the owner check) and it ends within a few seconds
// (a stop draining its requests): the start then goes on as a plain launch.
std::optional<int> secondLaunch(const std::string& appFolder, const fileLog& log, const InstallConfig& cfg,
                                const instanceInfo& record);

// Seconds since the app page's last heartbeat; -1 before the first or when the server
// cannot be asked.
double windowBeatAgo(int port);

// True when the server on the port serves another app folder than this one.
bool otherFolder(int port, const std::string& appFolder);

// Hands a page hash to the running server (POST /__open/item); its reply table.
Result<json::object> askRunningOpen(int port, const std::string& hash);

// The app windows that this install's launches saw open (window ids), kept in the state
// folder per app folder: a second launch raises only one of these, never a window of another
// install of the same product, whose title names the app just the same.
std::set<uint32_t> readOwnWindows(const std::string& stateFolder, const std::string& appFolder);
// Waits until `deadline` for windows that opened since `before` with a title holding one of
// `titles`, and adds them to the record (dropping recorded windows that are gone); gives up
// early when `browser` ended with an error.
void recordNewWindows(const std::string& stateFolder, const std::string& appFolder,
                      const std::vector<std::string>& titles, const std::set<uint32_t>& before,
                      const WatchedProgram* browser, std::chrono::steady_clock::time_point deadline);
