// The request gate and the route table of the local server.
#include "core/app_url.hpp"
#include "core/config.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "server/server.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

const json::object& notAllowedReply() {
  static const json::object reply{{"error", "Not allowed (reload the app and try again)."}, {"ok", false}};
  return reply;
}

namespace {
gateFacts factsOf(const Server& s, const Request& req) {
  gateFacts f;
  f.path = req.path();
  f.origin = req.headerOr("Origin");
  f.originAllowed = s.okOrigins.count(f.origin) > 0;
  f.originAbsentOrAllowed = f.origin.empty() || f.originAllowed;
  f.crossSite = req.headerOr("Sec-Fetch-Site") == "cross-site";
  f.brand = req.headerOr("X-App-Brand") == "1";
  f.token = req.headerOr("X-Update-Token") == s.updToken;
  f.shutdownToken = !s.token.empty() && req.headerOr("X-Vantorel-Token") == s.token;
  return f;
}

bool isOneOf(const std::string& path, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (path == n) return true;
  return false;
}
}  // namespace

Reply sendReply(const Request& req, int status, const std::string& contentType, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", contentType},
               {"Content-Length", std::to_string(body.size())},
               {"Cache-Control", "no-cache"},
               {"X-Content-Type-Options", "nosniff"},
               {"X-App-Brand", "1"}};
  r.omitBody = req.method() == "HEAD";
  r.body = std::move(body);
  return r;
}

Reply jsonReply(const Request& req, int status, const json::value& v) {
  return sendReply(req, status, "application/json", jsonWrite(v));
}

Reply Server::send(const Request& req, int status, const std::string& contentType, std::string body) const {
  Reply r = sendReply(req, status, contentType, std::move(body));
  // Whatever held the port before this server may have left copies of the app's files in the
  // browser's cache, which it would use without asking: the first page of each address, and
  // every page the launcher opens, has the browser drop them (its storage stays).
  if (status == 200 && req.method() == "GET" && startsWith(contentType, "text/html") &&
      (req.query("o").has_value() || firstPageAt(req.headerOr("Host"))))
    r.headers.emplace_back("Clear-Site-Data", "\"cache\"");
  return r;
}

bool Server::firstPageAt(const std::string& host) const {
  std::lock_guard lock(pagedMu);
  return pagedHosts.insert(host).second;  // the host passed the gate: one of okHosts
}

namespace {
// send's reply for a body that the reply carries elsewhere than in `body`.
Reply lengthOf(Reply r, uint64_t length) {
  for (auto& [name, value] : r.headers)
    if (name == "Content-Length") value = std::to_string(length);
  return r;
}
}  // namespace

Reply Server::sendFile(const Request& req, const std::string& contentType, HttpFile file) const {
  Reply r = lengthOf(send(req, 200, contentType, ""), file.size());
  r.file = std::move(file);
  return r;
}

Reply Server::sendShared(const Request& req, int status, const std::string& contentType,
                         std::shared_ptr<const std::string> body) const {
  Reply r = lengthOf(send(req, status, contentType, ""), body->size());
  r.shared = std::move(body);
  return r;
}

Reply Server::json(const Request& req, int status, const json::value& v) const {
  return jsonReply(req, status, v);
}

std::string Server::updateInfo(const std::string& challenge) const {
  json::value status = nullptr;
  // Regular files only, opened without waiting: this runs on the I/O threads.
  if (auto raw = readRegularFile(joinPath(root, "backups/update-status.json"))) {
    std::string text = trimSpace(stripBOM(*raw));
    if (startsWith(text, "{"))
      if (auto parsed = jsonParse(text)) status = *parsed;
  }
  json::object o;
  o["desktop"] = true;
  o["elevated"] = elevated;
  o["launcher"] = kLauncherWord;
  o["launcherVersion"] = product().launcherVersion;
  o["maxBytes"] = 41943040;
  o["platform"] = product().platformTag;
  // A fresh challenge of reasonable length; only a server that the page's own server handed
  // its token to can answer it.
  if (!handed.pageToken.empty() && challenge.size() >= 16 && challenge.size() <= 256)
    o["proof"] = pageProof(handed.pageToken, challenge);
  o["status"] = status;
  o["token"] = updToken;
  o["version"] = appVersion(root);
  return jsonWrite(o);
}

double Server::beatAgo() const {
  int64_t b = beat.load();
  if (b < 1) return -1;
  return double(unixNanos() - b) / 1e9;
}

Reply Server::instanceReply(const Request& req) const {
  json::object o{{"beatAgo", beatAgo()}, {"ok", true}, {"pid", currentPid()}, {"root", root}};
  return json(req, 200, o);
}

Reply Server::ServeHTTP(Request& req) {
  active.fetch_add(1);
  touch();
  struct Done {
    Server* s;
    ~Done() {
      s->touch();
      s->active.fetch_sub(1);
    }
  } done{this};

  auto forbidden = [&] { return send(req, 403, "text/plain", "Forbidden"); };
  auto refusal = [&] { return json(req, 403, notAllowedReply()); };
  auto notFound = [&] { return send(req, 404, "text/plain", "Not found"); };
  // A route family of another subsystem, once its row of the table let the request through.
  auto family = [&](const routeFamily& r, const gateFacts& f) {
    return r.handle ? r.handle(context, req, f) : notFound();
  };

  if (!okHosts.count(req.headerOr("Host"))) return forbidden();

  const std::string& m = req.method();
  // Every route but the static files lies under "/__": a static file needs none of the facts below.
  auto staticFile = [&](const std::string& path) {
    if (m != "GET" && m != "HEAD") {
      Reply r = send(req, 405, "text/plain", "Method not allowed");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    return serveFile(req, path);
  };
  if (std::string path = req.path(); !startsWith(path, "/__")) return staticFile(path);

  gateFacts f = factsOf(*this, req);
  const std::string& p = f.path;
  bool pageRead = f.brand && f.originAbsentOrAllowed && !f.crossSite;
  bool pageWrite = f.originAllowed && f.token && !f.crossSite;

  if (p == "/__shutdown") {
    if (m != "POST" || !f.shutdownToken) return forbidden();
    log.Printf("stopped by Stop %s", product().camelName);
    Reply r = send(req, 200, "text/plain", "bye");
    r.after = [this] { stop("shutdown request"); };
    return r;
  }
  if (startsWith(p, "/__brand/")) {
    if (m != "POST" || !f.originAllowed || !f.brand) return forbidden();
    auto [saved, err] = saveBrand(p.substr(9), req);  // reads the body
    if (err) log.Printf("app icon: %v", *err);
    return saved ? send(req, 200, "text/plain", "saved") : send(req, 400, "text/plain", "Not saved");
  }
  if (p == "/__open/item" || p == "/__open/next") return handleOpen(req, p, f.origin, f.originAllowed, f.crossSite);
  if (p == "/__update/info") {
    if (m != "GET" || !pageRead) return forbidden();
    if (req.query("wait") == "1" && makeDirMode(updDir, 0700))
      (void)writeFileMode(joinPath(updDir, "tab-seen"), localTimeT(), 0600, false);
    return send(req, 200, "application/json", updateInfo(req.query("challenge").value_or("")));
  }
  if (startsWith(p, "/__addr/")) return handleAddr(req, p, f.originAllowed, f.crossSite);
  if (isOneOf(p, {"/__instance/info", "/__instance/beat"})) {
    if (m != "GET" || !pageRead) return forbidden();
    if (p == "/__instance/beat") beat.store(unixNanos());
    return instanceReply(req);
  }
  if (startsWith(p, "/__mail/")) {
    if (m != "POST" || !pageWrite) return refusal();
    return family(routes.mail, f);
  }
  if (isOneOf(p, {"/__integrity/check", "/__shortcut/create", "/__shortcut/status"}) || startsWith(p, "/__link/")) {
    if (m != "POST" || !pageWrite) return refusal();
    if (p == "/__integrity/check") return handleIntegrity(req);
    if (startsWith(p, "/__link/")) return family(routes.link, f);
    if (startsWith(p, "/__shortcut/")) return family(routes.shortcut, f);
    return notFound();
  }
  if (startsWith(p, "/__data/")) {
    if (m != "POST" || !pageWrite) return refusal();
    return handleData(req, p);
  }
  if (startsWith(p, "/__backup/")) {
    if (!pageWrite) return refusal();
    return handleBackup(req, p);
  }
  if (p == "/__update/upload") {
    if (m != "POST" || !f.originAllowed || !f.token) {
      log.PrintfLimited("update upload refused: missing / wrong token or origin");
      return refusal();
    }
    return family(routes.updateUpload, f);
  }
  return staticFile(p);
}

// Mirrors the gate and the body-reading routes above (and the handlers' own checks, where a
// refusal needs no file or lock); a route that reads without a limit here still works, its
// handler then waits for the body itself. The routes that store their body in a file
// (brand files, write, blob-put, backups save, update upload) are left out on purpose: their
// handlers receive it piece by piece into that file, on threads of their own.
std::optional<size_t> Server::bodyLimit(const Request& req) const {
  if (req.method() != "POST" || !okHosts.count(req.headerOr("Host"))) return std::nullopt;
  gateFacts f = factsOf(*this, req);
  const std::string& p = f.path;
  bool pageWrite = f.originAllowed && f.token && !f.crossSite;
  if (p == "/__open/item") return f.origin.empty() ? std::nullopt : std::optional(bodyLimits::openItem);
  if (startsWith(p, "/__addr/")) {
    if (!f.brand || !f.originAllowed || f.crossSite) return std::nullopt;
    bool onNameHost = req.headerOr("Host") == strf("%s.localhost:%d", product().key, port);
    if (p == "/__addr/stash" && !onNameHost) return bodyLimits::stash;
    if (p == "/__addr/mode") return bodyLimits::addrMode;
    return std::nullopt;
  }
  if (p == "/__data/note" && pageWrite) return bodyLimits::dataNote;
  auto readAhead = [](const routeFamily& r) { return r.bodyLimit > 0 ? std::optional(r.bodyLimit) : std::nullopt; };
  if (startsWith(p, "/__mail/") && pageWrite) return readAhead(routes.mail);
  if (startsWith(p, "/__link/") && pageWrite) return readAhead(routes.link);
  return std::nullopt;
}

// Requests whose answer needs no lock, no child, no waiting file and no body: refused by the
// gate, or served from memory and regular files opened without waiting.
bool Server::runsInline(const Request& req) const {
  if (!okHosts.count(req.headerOr("Host"))) return true;
  const std::string& m = req.method();
  if (!startsWith(req.path(), "/__")) return m == "GET" || m == "HEAD";  // a static file
  gateFacts f = factsOf(*this, req);
  const std::string& p = f.path;
  bool pageRead = f.brand && f.originAbsentOrAllowed && !f.crossSite;
  bool pageWrite = f.originAllowed && f.token && !f.crossSite;
  if (isOneOf(p, {"/__instance/info", "/__instance/beat"})) return true;
  if (p == "/__update/info") return m != "GET" || !pageRead || req.query("wait") != "1";  // "wait" writes a file
  if (startsWith(p, "/__brand/")) return m != "POST" || !f.originAllowed || !f.brand;
  if (startsWith(p, "/__data/")) return m != "POST" || !pageWrite;
  if (startsWith(p, "/__backup/")) return !pageWrite;
  return false;  // every other route under "/__" may block: the pool takes it
}
