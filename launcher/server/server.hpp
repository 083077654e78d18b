#pragma once
// The local server of one install: its state, its lifecycle and its one request handler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/file_log.hpp"
#include "core/install_config.hpp"
#include "server/request.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

struct integrityResult;

extern const char* const kLauncherWord;  // names this launcher implementation

// The body limits of the routes that read a body, in bytes.
namespace bodyLimits {
inline constexpr size_t brand = 1572864;
inline constexpr size_t openItem = 4096;
inline constexpr size_t stash = 314572800;
inline constexpr size_t addrMode = 64;
inline constexpr size_t dataNote = 2048;
inline constexpr size_t data = 524288000;  // write, blob-put
inline constexpr size_t backup = 524288000;
inline constexpr size_t mail = 36700160;  // the request: 35 MiB
}  // namespace bodyLimits

class Server {
 public:
  Server(const std::string& appFolder, int port, fileLog log, double idleMinutes, InstallConfig cfg);

  // Holds the instance lock, listens, serves until the first stop reason, then shuts down.
  // An error only when the IPv4 listener fails; errAlreadyRunning when another process
  // serves this app folder.
  Status Run();
  void stop(const std::string& reason);  // the first reason wins; never waits
  void touch();

  Reply ServeHTTP(Request& req);
  // From the head alone: the body limit of the request's route when the gate lets it through
  // and the route reads a body; the transport reads that much ahead of ServeHTTP.
  std::optional<size_t> bodyLimit(const Request& req) const;
  // From the head alone: the request's handler never blocks (a refused host, a static file,
  // the instance replies), so the transport may run it on an I/O thread.
  bool runsInline(const Request& req) const;

  // Reply writers every handler uses.
  Reply send(const Request& req, int status, const std::string& contentType, std::string body) const;
  Reply json(const Request& req, int status, const json::value& v) const;
  // A 200 reply streamed from the open file, with send's headers.
  Reply sendFile(const Request& req, const std::string& contentType, HttpFile file) const;
  std::string updateInfo() const;
  double beatAgo() const;

  const std::string root, state, assetDir, updDir, bkDir;
  const InstallConfig cfg;
  const int port;
  const int64_t idle;  // nanoseconds; 0 or less: never
  const std::string token, updToken;
  const bool elevated = false;
  fileLog log;

  std::atomic<int64_t> lastActivity{0};
  std::atomic<int32_t> active{0};
  std::atomic<int64_t> beat{0};

  std::set<std::string> okHosts, okOrigins;
  std::map<std::string, std::string> iconSwap;

  // Route handlers (server/*.cpp).
  Reply serveFile(const Request& req, const std::string& escapedPath) const;
  std::pair<bool, std::optional<Error>> saveBrand(const std::string& name, Request& req) const;
  Reply handleData(Request& req, const std::string& escapedPath);
  // The data folder (empty when none), and whether it was found through data/vault.json
  // rather than the install settings.
  struct dataFolder {
    std::string path;
    bool found = false;
  };
  dataFolder dataDir() const;
  // Removes the temporary files of writes that a killed server left behind.
  void removeStaleTemps() const;
  Reply handleBackup(Request& req, const std::string& escapedPath);
  // Update uploads (setup/update.cpp): the checks, the hand-over to the updater, the route.
  Status checkUpdateZip(const std::string& zipPath, const std::string& version) const;
  // Checks the upload received into `upload` (`size` bytes) and hands it to the updater; the
  // file is then incoming.zip, or removed when refused.
  Result<json::object> startUpdate(const std::string& upload, uint64_t size);
  Reply handleUpdateUpload(Request& req);
  std::atomic<bool> updating{false};  // a received upload is being checked, or one was accepted
  Reply handleAddr(Request& req, const std::string& escapedPath, bool originAllowed, bool crossSite);
  // /__open/item (a launcher hands over a page) and /__open/next (the page collects it).
  Reply handleOpen(Request& req, const std::string& escapedPath, const std::string& origin, bool originAllowed,
                   bool crossSite);
  // /__link/: the link between the two apps (link/).
  Reply handleLink(Request& req, const std::string& escapedPath);
  // Sends the page to the live app window, or opens a new window at it; the reply table.
  json::object openAt(const std::string& hash);

  // Mail (mail/mail_endpoints.cpp): the /__mail/ routes and the protected alert settings.
  Reply handleMail(Request& req, const std::string& escapedPath);
  Result<std::string> mailHandle(const std::string& escapedPath, const std::string& body);
  std::string alertFile() const;
  Status saveAlertConfig(const std::string& bytes);
  Result<std::optional<json::object>> loadAlertConfig() const;  // none: not stored
  // The install file check of this app folder: run now (cached and logged), or the cached
  // result ("checking" before the first check has ended).
  integrityResult runIntegrity();
  integrityResult integrityNow() const;
  Reply handleIntegrity(Request& req);

  // The idle watcher's decision at one check.
  bool idleExpired(int64_t nowNanos) const;

 private:
  void idleWatcher();
  void writeServerJSON() const;
  void removeServerJSON() const;
  Reply instanceReply(const Request& req) const;

  std::once_flag stopOnce;
  std::mutex stopMu;
  std::condition_variable stopCv;
  std::optional<std::string> stopReason;
  std::function<void()> releaseLock = [] {};

  std::mutex dataLock;
  mutable std::mutex brandMu;
  // The app folder with its links resolved, taken at the first static request (the folder
  // stays where it is while the server runs).
  mutable std::mutex realRootMu;
  mutable std::string realRoot;
  std::string resolvedRoot() const;
  std::mutex backupMu;
  // The page waiting for the app window to collect it, and the count of all hand-offs.
  struct PendingOpen {
    std::mutex mu;
    std::string hash;
    int64_t seq = 0;
  } pendingOpen;

  mutable std::mutex integrityMu;
  std::shared_ptr<const integrityResult> integrity;

  std::mutex stashMu;
  std::string stash;
  std::optional<std::chrono::steady_clock::time_point> stashTime;

  std::function<void()> stopTransport;

  std::mutex alertMu;  // guards alertTimes: the times of the alerts let through
  std::vector<std::chrono::steady_clock::time_point> alertTimes;
};

// The JSON refusal of requests the gate does not let through.
const json::object& notAllowedReply();

inline const Error errAlreadyRunning{"already running"};

int64_t unixNanos();
int runServe(const std::string& appFolder, int port, bool noOpen, const fileLog& log, double idleMinutes,
             const InstallConfig& cfg);
int stopServer(const std::string& stateFolder, int port);
// Whether the process runs as a server of this program (its command line read by our own
// flag parser, so every way of writing --serve counts); rootFlag receives its --root.
bool runsAsServer(long long pid, std::string* rootFlag = nullptr);
std::string serverJSONLine(long long pid, int port, const std::string& token, const std::string& started);
