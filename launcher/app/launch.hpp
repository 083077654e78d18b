#pragma once
// The default start: make sure this install's server runs, show the splash meanwhile,
// open the app window and exit. Every step is stamped into a timeline that is appended
// to launch.log in the state folder as one block when the launch returns.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/file_log.hpp"
#include "util/install_config.hpp"

// 0 when the app was opened (or a running server was handed the start), 2 when no server
// of this install answers, 3 when the server runs but the app window did not open (the
// browser ended at once with an error, or no window appeared).
// settle puts an unfinished update back; it runs first, with the splash on the screen when
// there is one to put back. When it starts the restored program in this one's place, it calls
// the handOff it is given with that program's id before this process ends: the splash stays
// until the restored program's own is up. handedOn: this process took a start over to put an
// unfinished update back: settle runs (with the splash) whether or not one is found.
using handOff = std::function<void(long long)>;
int launch(const std::string& appFolder, int port, const std::string& stateFolder, const fileLog& log,
           double idleMinutes, const InstallConfig& cfg, const std::function<void(const handOff&)>& settle,
           bool handedOn = false);

// `--open`: opens the app at `url` and gives 0 when this install's server answers on the
// port; none when it does not (the caller starts the app as a plain launch does, whose own
// server then holds the port before anything is opened).
std::optional<int> openIfRunning(const std::string& appFolder, int port, const std::string& url, const fileLog& log);

// The launch's message that another program holds the port (logged, shown); 2.
int reportBusyPort(const InstallConfig& cfg, int port, const fileLog& log);

// The pieces of launch.log: one line per step ("%6d ms  %s") and the block of one launch.
std::string timelineLine(long long elapsedMs, const std::string& step);
std::string launchLogBlock(const std::string& localTime, const std::vector<std::string>& lines);

// The arguments of the detached server the launch starts.
std::vector<std::string> serverArgs(int port, double idleMinutes, const std::string& appFolder);
