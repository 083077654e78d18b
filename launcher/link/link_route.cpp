// The server's /__link/ route: reads the body and hands the request to the link routes
// with this server's folder, log and install check.
#include "link/link_route.hpp"

#include "link/link.hpp"
#include "product/product.hpp"

namespace {
// The process's one cache of the other app's install check.
otherInstallCache& otherInstalls() {
  static otherInstallCache cache(
      [](const std::string& folder) { return checkInstallAs(folder, linkSide::of(product().key).otherKey()); });
  return cache;
}

Reply handleLink(const routeContext& s, Request& req, const std::string& escapedPath) {
  auto body = req.readBody(kLinkBodyLimit);
  if (!body) return jsonReply(req, 413, json::object{{"error", "too large"}, {"ok", false}});
  linkContext ctx;
  ctx.root = s.root;
  ctx.productKey = product().key;
  ctx.ownCheck = s.integrityNow;
  ctx.others = &otherInstalls();
  ctx.pick = pickFolder;
  ctx.log = s.log;
  linkReply r = handleLinkRequest(ctx, escapedPath, *body);
  return sendReply(req, r.status, r.plain ? "text/plain" : "application/json", std::move(r.body));
}
}  // namespace

routeFamily linkRoute() {
  return {[](const routeContext& s, Request& req, const gateFacts& f) { return handleLink(s, req, f.path); },
          kLinkBodyLimit};
}
