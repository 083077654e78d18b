#pragma once
// The server process as the rest of the program sees it: --serve, --stop, and whether a
// process is one of its servers.
#include <cstdint>
#include <functional>
#include <string>

#include "core/file_log.hpp"
#include "server/handover.hpp"
#include "server/route.hpp"
#include "util/error.hpp"
#include "util/install_config.hpp"

extern const char* const kLauncherWord;  // names this launcher implementation

inline const Error errAlreadyRunning{"already running"};

int64_t unixNanos();
// --serve: serves the app folder with the subsystems' routes; `starting` runs once no server
// answers on the port, before this one starts.
// `handed`: what the updater that started this server handed to it.
int runServe(const std::string& appFolder, int port, bool noOpen, const fileLog& log, double idleMinutes,
             const InstallConfig& cfg, const routeHandlers& routes, const std::function<void()>& starting = {},
             const serverHandover& handed = {});
// --stop: ends the server of this app folder (the one its instance lock names), not whichever
// install of the product wrote server.json last.
int stopServer(const std::string& appFolder, const std::string& stateFolder, const InstallConfig& cfg, int port);
// Whether the process runs as a server of this program (its command line read by our own
// flag parser, so every way of writing --serve counts); rootFlag receives its --root.
bool runsAsServer(long long pid, std::string* rootFlag = nullptr);
// Whether the process runs as a server of this program for the app folder, as the process
// itself tells: the folder it serves is its --root (against its working folder), else the
// folder found from its program and working folder, as it found it.
bool servesFolder(long long pid, const std::string& appFolder);
std::string serverJSONLine(long long pid, int port, const std::string& token, const std::string& started);
