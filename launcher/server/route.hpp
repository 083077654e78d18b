#pragma once
// What a route of another subsystem sees of the local server, and what it gives back: the
// request, the reply writers, the facts the gate took, the server's places and log, and the
// few server facts such a route needs. The shortcut, link, mail and update routes are written
// against this alone; the entry hands them to the server's route table.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/file_log.hpp"
#include "integrity/integrity.hpp"
#include "server/request.hpp"
#include "util/error.hpp"
#include "util/install_config.hpp"
#include "util/json.hpp"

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

// The facts the gate takes once per request (the route table in server/routes.cpp).
struct gateFacts {
  std::string path, origin;  // path: escaped, no query
  bool originAllowed = false, originAbsentOrAllowed = false, crossSite = false, brand = false, token = false,
       shutdownToken = false;
};

// The reply writers every handler uses: each reply carries X-App-Brand, Cache-Control and
// X-Content-Type-Options; a HEAD request gets no body.
Reply sendReply(const Request& req, int status, const std::string& contentType, std::string body);
Reply jsonReply(const Request& req, int status, const json::value& v);

// The server as a route sees it; set once when the server is made.
struct routeContext {
  std::string root, state, updDir;
  InstallConfig cfg;
  int port = 0;
  int64_t idle = 0;  // nanoseconds; 0 or less: never
  fileLog log;
  std::function<integrityResult()> integrityNow;  // the install file check's cached result
  // The gate of an update zip after its signature: the version and the install's state.
  std::function<Status(const std::string& zipPath, const std::string& version)> checkUpdateZip;
  std::function<void(const std::string& reason)> stop;  // the first reason wins; never waits
  std::string updToken;                                  // the page's token of this server
  // The listening sockets while the server serves (to hand on to the updater), else none.
  std::function<std::vector<intptr_t>()> listeners;
};

// One route family: its handler, called once the gate let the request through, and the
// body the transport reads ahead for it (0: the handler reads it itself).
struct routeFamily {
  std::function<Reply(const routeContext&, Request&, const gateFacts&)> handle;
  size_t bodyLimit = 0;
};

// The route families other subsystems serve; one left empty answers 404 "Not found".
struct routeHandlers {
  routeFamily shortcut;      // /__shortcut/create, /__shortcut/status
  routeFamily link;          // /__link/
  routeFamily mail;          // /__mail/
  routeFamily updateUpload;  // /__update/upload
};
