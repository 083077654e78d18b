// The server's /__link/ route: reads the body and hands the request to the link routes
// with this server's folder, log and install check.
#include "link/link.hpp"
#include "product/product.hpp"
#include "server/server.hpp"

namespace {
// The process's one cache of the other app's install check.
otherInstallCache& otherInstalls() {
  static otherInstallCache cache(
      [](const std::string& folder) { return checkInstallAs(folder, linkSide::of(product().key).otherKey()); });
  return cache;
}
}  // namespace

Reply Server::handleLink(Request& req, const std::string& escapedPath) {
  auto body = req.readBody(kLinkBodyLimit);
  if (!body) return json(req, 413, json::object{{"error", "too large"}, {"ok", false}});
  linkContext ctx;
  ctx.root = root;
  ctx.productKey = product().key;
  ctx.ownCheck = [this] { return integrityNow(); };
  ctx.others = &otherInstalls();
  ctx.pick = pickFolder;
  ctx.log = log;
  linkReply r = handleLinkRequest(ctx, escapedPath, *body);
  return send(req, r.status, r.plain ? "text/plain" : "application/json", std::move(r.body));
}
