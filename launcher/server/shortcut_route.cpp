#include "server/shortcut_route.hpp"

#include "core/config.hpp"
#include "platform/platform.hpp"
#include "setup/shortcut.hpp"
#include "util/strings.hpp"

Reply handleShortcut(Server& s, Request& req, const std::string& escapedPath) {
  // The settings are read afresh: the page may have changed the name since the server started.
  InstallConfig cfg = readInstallConfig(s.root);
  shortcutResult r;
  if (escapedPath == "/__shortcut/create") {
    r = makeShortcuts(s.root, true, cfg);
    s.log.Printf("shortcuts: ok=%v %d made %v", r.Ok, r.Items.size(), "[" + joinWith(r.Errors, " ") + "]");
  } else {
    r = shortcutStatus(s.root, cfg);
  }
  return s.json(req, 200, shortcutJSON(r));
}
