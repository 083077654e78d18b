#pragma once
// Linux test helpers: run a program and collect its output, find the built executables.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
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

// Opens `times` connections to 127.0.0.1:port one after the other, each closed as soon as it
// is made, as the user nobody (asNobody) or as this user. Returns how many were made.
int connectAndClose(bool asNobody, int port, int times);

// How many connections the log at logPath reports refused by the same-user check, once it
// reports at least `atLeast` (waiting up to 30 s for them: reports come a period apart).
uint64_t refusalsLogged(const std::string& logPath, uint64_t atLeast);

class PipedChild;
// A listener of the user nobody on address:port ("127.0.0.1" or "::1"), as another local
// user's program would hold the app's port: it takes each connection, reads a request head
// and, when one came, answers with `reply` (empty: never answers) and closes.
class NobodyListener {
 public:
  NobodyListener(const std::string& address, int port, const std::string& reply);
  ~NobodyListener();
  // What this product's server answers to the readiness probe.
  static std::string appLikeReply();
  bool ready() const { return ready_; }
  // The bytes each connection sent, in order, up to now: the listener is sent a last
  // connection of its own to know that it has seen all before it (which it leaves out).
  std::vector<std::string> received();

 private:
  std::string address_;
  int port_;
  std::unique_ptr<PipedChild> child_;
  bool ready_ = false;
};

std::string launcherExe(const std::string& key = "orvellaplus");  // build/…/launcher/<key>
std::string demoAppDir(const std::string& key = "orvellaplus");   // assembled release-layout folder
std::string sourceDir();

// A folder outside every temporary place (tempLike), for app folders whose test is not about
// the temporary-place warning: the build folder, or the running user's home folder when the
// checkout itself lies in such a place.
std::string outsideTemporaryPlaces();
