// The server's own install file check: run at start and on POST /__integrity/check; and the
// gate of an uploaded update that follows from it and the installed version.
#include "core/config.hpp"
#include "integrity/integrity.hpp"
#include "integrity/manifest.hpp"
#include "integrity/update_zip.hpp"
#include "product/product.hpp"
#include "server/server.hpp"
#include "util/format.hpp"

// The check runs before integrityMu is taken, so integrityNow does not wait while files are
// checked; the lock covers just the swap of the shared result. The log line and the return value
// come from this run's own result, even if another run has replaced the member since.
integrityResult Server::runIntegrity() {
  auto r = std::make_shared<const integrityResult>(checkInstallAs(root, product().key));
  {
    std::lock_guard l(integrityMu);
    integrity = r;
  }
  log.Printf("%s", integrityLogLine(*r));
  return *r;
}

// Until a first run has stored its result, callers get a placeholder whose State is "checking".
integrityResult Server::integrityNow() const {
  std::lock_guard l(integrityMu);
  if (integrity) return *integrity;
  integrityResult checking;
  checking.State = "checking";
  return checking;
}

Reply Server::handleIntegrity(Request& req) {
  integrityResult r = runIntegrity();
  return json(req, 200, json::object{{"ok", true}, {"result", integrityJSON(r)}});
}

Status Server::checkUpdateZip(const std::string& zipPath, const std::string& version) const {
  const Product& p = product();
  if (Status s = checkUpdateSignature(zipPath, version); !s) return s;
  std::string installed = appVersion(root);
  // With 1.4.0 installed, 1.3.9 compares as -1 and is refused, while 1.4.0 again passes; an empty
  // installed version skips the comparison.
  if (!installed.empty() && verCmp(version, installed) == -1)
    return fail(strf("This update is version %s, older than the version you have (%s). Going back to an older "
                     "version isn't allowed; fixes always come as a newer version.",
                     version, installed));
  // Reads the stored result; no files are checked again here.
  if (integrityNow().State == "unverified")
    return fail(strf("This copy of %s is unverified (some program files are changed or missing), so it can't install "
                     "updates. Download the full installer from %s and install it over this copy; your data stays.",
                     p.displayName, p.makerSite));
  return {};
}
