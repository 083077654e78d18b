#include "shortcuts/shortcut_route.hpp"

#include "core/config.hpp"
#include "platform/platform.hpp"
#include "shortcuts/shortcut.hpp"
#include "util/strings.hpp"

namespace {
Reply handleShortcut(const routeContext& s, Request& req, const std::string& escapedPath) {
  // The settings are read afresh: the page may have changed the name since the server started.
  InstallConfig cfg = readInstallConfig(s.root);
  shortcutResult r;
  if (escapedPath == "/__shortcut/create") {
    r = makeShortcuts(s.root, true, cfg);
    s.log.Printf("shortcuts: ok=%v %d made %v", r.Ok, r.Items.size(), "[" + joinWith(r.Errors, " ") + "]");
  } else {
    r = shortcutStatus(s.root, cfg);
  }
  return jsonReply(req, 200, shortcutJSON(r));
}
}  // namespace

routeFamily shortcutRoute() {
  return {[](const routeContext& s, Request& req, const gateFacts& f) { return handleShortcut(s, req, f.path); }};
}
