// POST /__update/upload: an uploaded update zip is checked, handed to the updater, and the
// server stops for it.
#include "update/update_route.hpp"

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/config.hpp"
#include "files/files.hpp"
#include "integrity/update_zip.hpp"
#include "platform/platform.hpp"
#include "server/data_store.hpp"
#include "util/crypto.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxUpload = 41943040;

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(fsPath(path), ec);
}

#ifdef _WIN32
// The copies of earlier updates. One that still runs cannot be deleted: it stays until the
// next time.
void removeOldUpdaters(const std::string& updDir) {
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(updDir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = toLower(u8(it->path().filename()));
    if (startsWith(name, "updater") && endsWith(name, ".exe")) removeFile(u8(it->path()));
  }
}
#endif

// Checks the upload received into `upload` (`size` bytes) and hands it to the updater; the
// file is then incoming.zip, or removed when refused.
Result<json::object> startUpdate(const routeContext& srv, const std::string& upload, uint64_t size) {
  const std::string& updDir = srv.updDir;
  std::string id = localStamp() + "-" + randHex(3);
  std::string incoming = joinPath(updDir, "incoming.zip");
  auto version = validateUpdateZip(upload);
  Status checked = version ? srv.checkUpdateZip(upload, *version) : Status(std::unexpected(version.error()));
  if (!checked) {
    removeFile(upload);
    removeFile(incoming);
    return std::unexpected(checked.error());
  }
  if (Status s = renameOver(upload, incoming); !s) {
    removeFile(upload);
    return std::unexpected(s.error());
  }
  std::string from = appVersion(srv.root);

#ifdef __linux__
  // The running program's own file, opened through the process: after a start that put a
  // backup back, the path the program was started from names another file (or its name
  // ends in " (deleted)"), but this one still reads.
  Result<std::string> self = std::string("/proc/self/exe");
#else
  auto self = executablePath();
#endif
  if (!self) return std::unexpected(self.error());
#ifdef _WIN32
  // A running updater.exe cannot be replaced, and the previous one runs for up to 15 s after
  // its update (until the app window is back): each update gets a copy of its own name.
  removeOldUpdaters(updDir);
  std::string updater = joinPath(updDir, "updater-" + randHex(4) + ".exe");
#else
  std::string updater = joinPath(updDir, "updater");
#endif
  if (Status s = copyFile(*self, updater, 0755); !s) return fail(strf("couldn't prepare the updater: %v", s.error()));
  removeFile(joinPath(updDir, "tab-seen"));
  std::vector<std::string> args{"--update", "--root",  srv.root,
                                "--zip",    incoming,  "--server-pid",
                                std::to_string(currentPid()), "--port", std::to_string(srv.port),
                                "--idle",   strf("%v", double(srv.idle) / 60e9), "--id", id,
                                "--from",   from,      "--to", *version};
  if (Status s = startDetached(updater, args, updDir); !s) return fail(strf("couldn't start the updater: %v", s.error()));
  srv.log.Printf("update %s : v%s -> v%s accepted (%d bytes), updater started, stopping", id, from, *version, size);
  return json::object{{"from", from}, {"id", id}, {"ok", true}, {"to", *version}};
}

// The route of one server: one received upload is checked at a time.
class updateRoutes {
 public:
  Reply handleUpdateUpload(const routeContext& srv, Request& req);

 private:
  std::atomic<bool> updating{false};  // a received upload is being checked, or one was accepted
};

Reply updateRoutes::handleUpdateUpload(const routeContext& srv, Request& req) {
  const std::string& updDir = srv.updDir;
  // Received straight into a file of its own name while it arrives, never held in memory. It
  // is checked there and becomes incoming.zip only once both checks passed, so a refused zip
  // never sits where the updater reads; a body cut off or too large leaves nothing behind.
  // Not flushed to disk: a zip lost in a crash is uploaded again, and the updater checks it anew.
  // Uploads still arriving take no turn: a slow one holds up no other.
  std::string upload = joinPath(updDir, "upload-" + randHex(8) + ".zip");
  ReceivedFile got(req, kMaxUpload, upload, 0644, folderFirst(updDir), /*sync=*/false, /*exact=*/true);
  if (!got.bodyOk)
    return jsonReply(req, 413, json::object{{"error", "The file is too large to be an update."}, {"ok", false}});
  // One received upload checked at a time: two would both become incoming.zip. After an
  // accepted one the server is stopping for the updater, so the guard then stays taken.
  if (updating.exchange(true)) {
    srv.log.Printf("update refused: another upload is being handled");
    return jsonReply(req, 409, json::object{{"error", "Another update is being installed right now. Wait until the app has "
                                                 "restarted, then try again."},
                                       {"ok", false}});
  }
  auto accepted = got.error ? Result<json::object>(std::unexpected(*got.error)) : startUpdate(srv, upload, got.size);
  got.keep();  // startUpdate moved it to incoming.zip or removed it
  if (!accepted) {
    updating.store(false);
    srv.log.Printf("update refused: %v", accepted.error());
    return jsonReply(req, 400, json::object{{"error", accepted.error().text}, {"ok", false}});
  }
  Reply r = jsonReply(req, 202, *accepted);
  r.after = [stop = srv.stop] { stop("update"); };
  return r;
}
}  // namespace

routeFamily updateUploadRoute() {
  auto routes = std::make_shared<updateRoutes>();
  return {[routes](const routeContext& srv, Request& req, const gateFacts&) {
    return routes->handleUpdateUpload(srv, req);
  }};
}
