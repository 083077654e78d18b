// The server's own install file check: run at start and on POST /__integrity/check.
#include "product/product.hpp"
#include "server/server.hpp"
#include "setup/integrity.hpp"

integrityResult Server::runIntegrity() {
  // The check runs before the lock is taken, so integrityNow() never waits for it and sees either
  // the previous result or the new one.
  auto r = std::make_shared<const integrityResult>(checkInstallAs(root, product().key));
  {
    std::lock_guard l(integrityMu);
    integrity = r;
  }
  log.Printf("%s", integrityLogLine(*r));
  return *r;
}

integrityResult Server::integrityNow() const {
  std::lock_guard l(integrityMu);
  if (integrity) return *integrity;
  integrityResult checking;
  checking.State = "checking";
  return checking;
}

Reply Server::handleIntegrity(Request& req) {
  integrityResult r = runIntegrity();
  // "ok" is true whatever the check found; its outcome is in "result".
  return json(req, 200, json::object{{"ok", true}, {"result", integrityJSON(r)}});
}
