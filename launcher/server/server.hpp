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
#include "server/handover.hpp"
#include "server/route.hpp"
#include "server/serve.hpp"
#include "util/error.hpp"
#include "util/install_config.hpp"
#include "util/json.hpp"

class Transport;

class Server {
 public:
  Server(const std::string& appFolder, int port, fileLog log, double idleMinutes, InstallConfig cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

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
  // send of bytes that other replies may be sending too: they are never copied.
  Reply sendShared(const Request& req, int status, const std::string& contentType,
                   std::shared_ptr<const std::string> body) const;
  // With a page's challenge, the reply also proves that this server holds the token of the
  // page that the previous server handed over (`proof`, see pageProof).
  std::string updateInfo(const std::string& challenge = "") const;
  double beatAgo() const;

  const std::string root, state, assetDir, updDir, bkDir;
  const InstallConfig cfg;
  const int port;
  const int64_t idle;  // nanoseconds; 0 or less: never
  const std::string token, updToken;
  // A value of this start, in the addresses of its pages' own scripts and styles and of the take
  // page: no copy that an earlier holder of the port left in the browser is filed under them.
  const std::string startTag;
  const bool elevated = false;
  fileLog log;

  std::atomic<int64_t> lastActivity{0};
  std::atomic<int32_t> active{0};
  std::atomic<int64_t> beat{0};

  std::set<std::string> okHosts, okOrigins;
  // The routes of other subsystems (set before Run), and what they see of this server.
  routeHandlers routes;
  // What the updater that started this server handed to it (set before Run).
  serverHandover handed;
  const routeContext context;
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
  // The gate of an update zip after its signature: not older than the installed version,
  // and not into an install whose file check found it unverified.
  Status checkUpdateZip(const std::string& zipPath, const std::string& version) const;
  Reply handleAddr(Request& req, const std::string& escapedPath, bool originAllowed, bool crossSite);
  // The request comes from a page of this server's localhost addresses, as its Referer says.
  bool fromMovePage(const Request& req) const;
  // /__open/item (a launcher hands over a page) and /__open/next (the page collects it).
  Reply handleOpen(Request& req, const std::string& escapedPath, const std::string& origin, bool originAllowed,
                   bool crossSite);
  // Sends the page to the live app window, or opens a new window at it; the reply table.
  json::object openAt(const std::string& hash);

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
  // The page waiting for the app window to collect it, and the count of all hand-offs; when
  // the last new window was opened for a hand-off.
  struct PendingOpen {
    std::mutex mu;
    std::string hash;
    int64_t seq = 0;
    std::optional<std::chrono::steady_clock::time_point> windowOpened;
  } pendingOpen;

  // The addresses that have had their first page since the start.
  mutable std::mutex pagedMu;
  mutable std::set<std::string> pagedHosts;
  bool firstPageAt(const std::string& host) const;

  mutable std::mutex integrityMu;
  std::shared_ptr<const integrityResult> integrity;

  std::mutex stashMu;
  // Never changed once stored: replies send it as it is, sharing it rather than copying.
  std::shared_ptr<const std::string> stash;
  std::optional<std::chrono::steady_clock::time_point> stashTime;

  std::function<void()> stopTransport;
  std::atomic<Transport*> serving{nullptr};  // the transport while it serves
};

// The JSON refusal of requests the gate does not let through.
const json::object& notAllowedReply();
