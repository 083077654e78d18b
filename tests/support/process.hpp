#pragma once
// Linux test helpers: run a program and collect its output, find the built executables.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProcResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs program with args; env entries are set (an empty optional unsets the variable).
ProcResult runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::string& workDir = "", int timeoutSeconds = 60);

// Starts the program (a full path) without waiting, its streams on the null device and no
// other descriptor but fd3, which becomes its fd 3 when not -1; extraEnv holds "NAME=value"
// entries that replace or add to this process's environment. -1 when it cannot start.
pid_t spawnQuiet(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int fd3 = -1);

// Sends the raw request to 127.0.0.1:port as the user nobody (asNobody) or as this user and
// tells what came back: "reply" or "closed" (the connection ended without a byte). With
// halfClose the client shuts its sending side after the request.
std::string requestAs(bool asNobody, int port, const std::string& rawRequest, bool halfClose = false);

// Sends the raw request to 127.0.0.1:port `times` times, each time on a connection that the
// client has closed before the server can accept it (its socket gone, the request waiting in
// the server's). Returns the client's port of each connection.
std::vector<int> sendAndCloseBeforeAccept(bool asNobody, int port, const std::string& rawRequest, int times);

// The ports of `ports` whose connection the log at logPath does not show refused by the
// same-user check, after waiting up to 10 s for them.
std::vector<int> portsNotRefused(const std::string& logPath, std::vector<int> ports);

std::string launcherExe(const std::string& key = "orvellaplus");  // build/…/launcher/<key>
std::string demoAppDir(const std::string& key = "orvellaplus");   // assembled release-layout folder
std::string sourceDir();

// A folder outside every temporary place (tempLike), for app folders whose test is not about
// the temporary-place warning: the build folder, or the running user's home folder when the
// checkout itself lies in such a place.
std::string outsideTemporaryPlaces();
