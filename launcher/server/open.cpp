// Page opening in the running app: a launcher hands a page hash over (/__open/item), the
// app window collects it (/__open/next), or a new window opens at that page.
#include <thread>

#include "core/app_url.hpp"
#include "core/app_window.hpp"
#include "core/browser.hpp"
#include "core/open_url.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"
#include "splash/brand.hpp"

namespace {
// Any page on the loopback may ask, as often as it likes: new windows come at most this often
// (while one is on its way, the newest page waits for it), and the route's other lines are
// written at most this often, the next one counting those left out.
constexpr auto kWindowEvery = std::chrono::seconds(5);
constexpr auto kLinesEvery = std::chrono::seconds(10);
}  // namespace

json::object Server::openAt(const std::string& hash) {
  bool live = windowLive(beatAgo(), beatStale());
  json::object table{{"focused", false}, {"ok", true}, {"opened", false}, {"window", live}};
  auto now = std::chrono::steady_clock::now();
  bool newWindow = false;
  {
    std::lock_guard lock(pendingOpen.mu);
    auto& last = pendingOpen.windowOpened;
    newWindow = !live && (!last || now - *last >= kWindowEvery);
    if (newWindow) {
      last = now;
    } else {
      // The live window, or the one on its way, collects it.
      pendingOpen.hash = hash;
      ++pendingOpen.seq;
    }
  }
  if (live) {
    std::vector<std::string> titles = focusMatch(brandCompany(root, cfg), cfg.Name, port);
#ifdef _WIN32
    bool focused = focusAppWindowForce(titles);
#else
    bool focused = focusAppWindow(titles);
#endif
    table["focused"] = focused;
    log.PrintfEvery("open", kLinesEvery, "open %s: sent to the open window (focused=%v)", hash, focused);
    return table;
  }
  table["opened"] = true;
  if (!newWindow) {
    log.PrintfEvery("open", kLinesEvery, "open %s: a new window is on its way - it gets this page", hash);
    return table;
  }
  std::string url = withHash(appURL(state, port), hash);
  // The reply does not wait for the browser; the task holds its own copies, not the Server.
  std::thread([app = root, url = freshURL(url), l = log] { openApp(app, url, l); }).detach();
  log.Printf("open %s: no window open - opening %s", hash, url);  // as rare as the windows
  return table;
}

Reply Server::handleOpen(Request& req, const std::string& escapedPath, const std::string& origin, bool originAllowed,
                         bool crossSite) {
  const std::string& m = req.method();
  if (escapedPath == "/__open/next") {
    if (m != "GET" || req.headerOr("X-App-Brand") != "1" || crossSite || !(origin.empty() || originAllowed))
      return send(req, 403, "text/plain", "Forbidden");
    std::string hash;
    int64_t seq;
    {
      std::lock_guard lock(pendingOpen.mu);
      hash = std::exchange(pendingOpen.hash, "");
      seq = pendingOpen.seq;
    }
    return json(req, 200, json::object{{"hash", hash}, {"ok", true}, {"seq", seq}});
  }

  // /__open/item: any web origin on this computer's loopback may hand over a page.
  bool loopback = originAllowed || loopbackOrigin(origin);
  std::vector<std::pair<std::string, std::string>> cors;
  if (loopback && !origin.empty()) cors = {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
  auto withCors = [&](Reply r) {
    r.headers.insert(r.headers.end(), cors.begin(), cors.end());
    return r;
  };
  if (m == "OPTIONS" && loopback) {
    Reply r;
    r.status = 204;
    r.headers = cors;
    r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    return r;
  }
  if (m != "POST" || !loopback || origin.empty()) return withCors(json(req, 403, notAllowedReply()));
  std::string hash;
  if (auto body = req.readBody(bodyLimits::openItem))
    if (auto v = jsonParse(*body); v && v->is_object()) hash = jstring(v->as_object(), "hash").value_or("");
  if (!validPageHash(hash)) return withCors(json(req, 400, json::object{{"error", "bad page"}, {"ok", false}}));
  return withCors(json(req, 200, openAt(hash)));
}
