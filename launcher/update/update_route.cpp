// POST /__update/upload: an uploaded update zip is checked, handed to the updater, and the
// server stops for it.
#include "update/update_route.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "core/config.hpp"
#include "files/files.hpp"
#include "integrity/update_zip.hpp"
#include "platform/platform.hpp"
#include "server/data_store.hpp"
#include "server/handover.hpp"
#include "update/update_records.hpp"
#include "update/updater.hpp"
#include "util/crypto.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"
#include "util/zip_reader.hpp"

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxUpload = 41943040;

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(fsPath(path), ec);
}

// Whether files can be made, renamed and removed in the folder: a file made there and removed.
Status folderTakesFiles(const std::string& dir) {
  auto refused = [](const std::string& why) {
    return fail(strf("This update can't be installed: the app folder can't be written to (%s). Nothing was changed.",
                     why));
  };
  if (markedUnchangeable(dir)) return refused(dir + " is marked so that its files can't be replaced");
  std::string probe = joinPath(dir, ".update-probe-" + randHex(4) + ".tmp");
  Status s = writeNewFile(probe, "", 0644, false);
  removeFile(probe);
  if (!s) return refused(s.error().text);
  return {};
}

// The updater writes into the app folder and its backups/ (made here when missing): a folder
// it cannot write to refuses the update while the app still runs, not after it stopped.
Status appFolderWritable(const std::string& root) {
  std::string backups = joinPath(root, "backups");
  (void)makeDirMode(backups, 0755);
  for (const std::string& dir : {root, backups})
    if (Status s = folderTakesFiles(dir); !s) return s;
  return {};
}

// Space counted as file systems hand it out: whole blocks, one at least for each folder.
constexpr uint64_t kBlock = 4096;
uint64_t blocks(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// What an update zip writes, from one read of its entries: the folders and files of the app
// folder it writes into (the install's own top folders left out), its top items, and the
// blocks its unpacked tree takes.
struct ZipPlan {
  std::set<std::string> dirs, files, items;
  uint64_t unpacked = 0;
};

Result<ZipPlan> planOf(const std::string& zipPath) {
  auto zip = ZipReader::open(zipPath);
  if (!zip) return std::unexpected(zip.error());
  const std::string folder = updateFolder();
  ZipPlan plan;
  std::set<std::string> folders;
  for (const ZipEntry& e : zip->entries()) {
    std::string rest = slashName(e.name).substr(folder.size());
    if (!e.isDir()) plan.unpacked += blocks(e.size);
    while (endsWith(rest, "/")) rest.pop_back();
    if (rest.empty()) continue;
    std::string item = rest.substr(0, rest.find('/'));
    bool kept = isKeptDir(item);
    if (!kept) plan.items.insert(item);
    if (!kept && !e.isDir()) plan.files.insert(rest);
    // Every folder the entry lies in, and a folder entry itself.
    for (size_t at = rest.find('/');; at = rest.find('/', at + 1)) {
      if (at == std::string::npos && !e.isDir()) break;
      std::string dir = rest.substr(0, at);
      folders.insert(dir);
      if (!kept) plan.dirs.insert(dir);
      if (at == std::string::npos) break;
    }
  }
  plan.unpacked += kBlock * (folders.size() + 1);
  return plan;
}

// The app folder's entries below the items an update replaces, each looked at once (links
// not followed: a backup copies them as links): the blocks they take, and whether each is
// marked unchangeable.
struct ReplacedTree {
  uint64_t bytes = 0;
  std::map<std::string, bool> marked;  // by path, every entry looked at
};

void lookAt(const std::string& path, ReplacedTree& tree) {
  using Kind = EntryFacts::Kind;
  EntryFacts f = entryFacts(path);
  if (f.kind == Kind::missing) return;
  tree.marked.emplace(path, f.unchangeable);
  if (f.kind == Kind::link) return;
  if (f.kind != Kind::folder) {
    tree.bytes += blocks(f.size);
    return;
  }
  tree.bytes += kBlock;
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(path), ec), end; !ec && it != end; it.increment(ec))
    lookAt(u8(it->path()), tree);
}

// Every folder of the app folder that the update writes into (each folder of the zip that the
// app folder has, else its nearest folder above), and every file it replaces, must take the
// change: a read-only mount or a folder or file marked unchangeable inside the app folder would
// otherwise fail the update half-way, or its restore.
Status updateTargetsWritable(const std::string& root, const ZipPlan& plan, const ReplacedTree& tree) {
  std::set<std::string> probed{root};  // with backups/ by appFolderWritable
  for (std::string rel : plan.dirs) {
    // The update replaces a link or file where it has a folder: the folder above takes that.
    std::string path = joinPath(root, rel);
    std::error_code ec;
    while (!rel.empty() && !fs::is_directory(fs::symlink_status(fsPath(path), ec))) {
      rel = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
      path = rel.empty() ? root : joinPath(root, rel);
    }
    if (!probed.insert(path).second) continue;
    if (Status s = folderTakesFiles(path); !s) return s;
  }
  for (const std::string& rel : plan.files) {
    // A file the look missed (new in the update, or below a link) is asked on its own.
    std::string path = joinPath(root, rel);
    auto looked = tree.marked.find(path);
    if (looked != tree.marked.end() ? looked->second : markedUnchangeable(path))
      return fail(strf("This update can't be installed: %s in the app folder is marked so that it can't be replaced. "
                       "Nothing was changed.",
                       rel));
  }
  return {};
}

std::string megabytes(uint64_t bytes, bool up) {
  uint64_t tenths = up ? (bytes + 99999) / 100000 : bytes / 100000;
  return strf("%d.%d", tenths / 10, tenths % 10);
}

// What the updater writes, by place: the unpacked update in the stage and its own copy
// (state folder), the backup of every item the update replaces (backups/), and the new files
// beside the old ones until each is renamed into place (app folder). Places on one file
// system add up. A little room on each for the records and logs.
Status roomForUpdate(const routeContext& srv, const ZipPlan& plan, const ReplacedTree& tree, uint64_t updaterBytes) {
  constexpr uint64_t kRecords = 1 << 20;
  struct Need {
    std::string place;
    uint64_t bytes;
  } needs[] = {{srv.root, plan.unpacked + kRecords},
               {joinPath(srv.root, "backups"), tree.bytes + kRecords},
               {srv.updDir, plan.unpacked + blocks(updaterBytes) + kRecords}};
  std::map<std::string, std::pair<size_t, uint64_t>> byDisk;  // file system -> first place, bytes needed
  std::map<std::string, uint64_t> available;
  for (size_t i = 0; i < std::size(needs); ++i) {
    auto room = diskRoom(needs[i].place);
    if (!room) return std::unexpected(room.error());
    byDisk.try_emplace(room->fileSystem, i, 0).first->second.second += needs[i].bytes;
    available[room->fileSystem] = room->available;
  }
  for (const auto& [disk, need] : byDisk)
    if (need.second > available[disk])
      return fail(strf("There isn't enough free space to install this update: it needs %s MB on the disk that holds "
                       "%s, and only %s MB are free there. Free some space, then try again.",
                       megabytes(need.second, true), needs[need.first].place, megabytes(available[disk], false)));
  return {};
}

// Whether the app folder takes the update (updateTargetsWritable) and the disks have room for
// it (roomForUpdate): one read of the zip's entries and one look at each entry of the app
// folder they replace serve both.
Status updateFits(const routeContext& srv, const std::string& zipPath, uint64_t updaterBytes) {
  auto plan = planOf(zipPath);
  if (!plan) return std::unexpected(plan.error());
  ReplacedTree tree;
  for (const std::string& item : plan->items) lookAt(topPath(srv.root, item), tree);
  if (Status s = updateTargetsWritable(srv.root, *plan, tree); !s) return s;
  return roomForUpdate(srv, *plan, tree, updaterBytes);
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
  // An update and a restore never run at once: while an earlier update's backup waits to be
  // put back (or is being put back by a start right now), no update is accepted.
  if (updateRecoveryPending(srv.root)) {
    removeFile(upload);
    return fail("This update wasn't installed: an earlier update hasn't been finished or put back yet. Start the app "
                "again from its icon (that finishes it), then try again.");
  }
  auto version = validateUpdateZip(upload);
  Status checked = version ? srv.checkUpdateZip(upload, *version) : Status(std::unexpected(version.error()));
#ifdef __linux__
  // The running program's own file, opened through the process: after a start that put a
  // backup back, the path the program was started from names another file (or its name
  // ends in " (deleted)"), but this one still reads.
  Result<std::string> self = std::string("/proc/self/exe");
#else
  auto self = executablePath();
#endif
  if (checked) checked = checkUpdateLinks(upload);
  if (checked) checked = self ? appFolderWritable(srv.root) : Status(std::unexpected(self.error()));
  if (checked) {
    std::error_code ec;
    checked = updateFits(srv, upload, fs::file_size(fsPath(*self), ec));
  }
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

#ifdef _WIN32
  // A running updater.exe cannot be replaced, and the previous one runs for up to 15 s after
  // its update (until the app window is back): each update gets a copy of its own name.
  removeOldUpdaters(updDir);
  std::string updater = joinPath(updDir, "updater-" + randHex(4) + ".exe");
#else
  std::string updater = joinPath(updDir, "updater");
#endif
  // Run at once and never after a crash (the next start removes the copies): not flushed.
  if (Status s = copyFileUnflushed(*self, updater, 0755); !s)
    return fail(strf("couldn't prepare the updater: %v", s.error()));
  removeFile(joinPath(updDir, "tab-seen"));
  std::vector<std::string> args{"--update", "--root",  srv.root,
                                "--zip",    incoming,  "--server-pid",
                                std::to_string(currentPid()), "--port", std::to_string(srv.port),
                                "--idle",   strf("%v", double(srv.idle) / 60e9), "--id", id,
                                "--from",   from,      "--to", *version};
  // The attempt's record exists before the updater runs: however the run ends or is cut off,
  // even on a disk filled meanwhile, the record it leaves is its own.
  std::string backups = joinPath(srv.root, "backups");
  auto previous = readRegularFile(joinPath(backups, "update-status.json"), 1 << 20);
  if (Status s = recordUpdateAccepted(backups, id, from, *version); !s)
    return fail(strf("This update can't be installed: its status record can't be written (%v). Nothing was changed.",
                     s.error()));
  // The updater holds the port from here until it hands it to the server it starts, and
  // passes on the page's token, with which that server proves itself to the page.
  serverHandover handover{srv.listeners ? srv.listeners() : std::vector<intptr_t>{}, srv.updToken};
  if (auto started = startHandingOver(updater, args, updDir, handover); !started) {
    if (previous)
      (void)replaceFile(joinPath(backups, "update-status.json"), *previous, 0644);
    else
      removeFile(joinPath(backups, "update-status.json"));
    return fail(strf("couldn't start the updater: %v", started.error()));
  }
  srv.log.Printf("update %s : v%s -> v%s accepted (%d bytes), updater started, stopping", id, from, *version, size);
  return json::object{{"from", from}, {"id", id}, {"ok", true}, {"to", *version}};
}

// An upload that could not be written where it arrives, told as a sentence.
std::unexpected<Error> receiveFailed(const std::string& updDir, const Error& err) {
  if (contains(err.text, "No space left") || contains(toLower(err.text), "not enough space"))
    return fail(strf("There isn't enough free space to receive this update on the disk that holds %s. Free some space, "
                     "then try again.",
                     updDir));
  return fail(strf("The update couldn't be received (%v). Nothing was changed.", err));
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
  if (!got.bodyOk && got.bodyError != BodyError::tooLarge) {
    // Most often the page went away (closed, reloaded) or the connection dropped: nobody may
    // read the reply, so the log keeps it.
    std::string why(bodyErrorText(got.bodyError.value_or(BodyError::readFailed)));
    srv.log.Printf("update upload cut off after %d bytes (%s)", got.size, why);
    return jsonReply(req, 400, json::object{{"error", "The upload was cut off before it was complete. Try again."},
                                       {"ok", false}});
  }
  if (!got.bodyOk) {
    srv.log.Printf("update refused: the upload is larger than %d bytes", kMaxUpload);
    return jsonReply(req, 413, json::object{{"error", "The file is too large to be an update."}, {"ok", false}});
  }
  // One received upload checked at a time: two would both become incoming.zip. After an
  // accepted one the server is stopping for the updater, so the guard then stays taken.
  if (updating.exchange(true)) {
    srv.log.Printf("update refused: another upload is being handled");
    return jsonReply(req, 409, json::object{{"error", "Another update is being installed right now. Wait until the app has "
                                                 "restarted, then try again."},
                                       {"ok", false}});
  }
  auto accepted = got.error ? Result<json::object>(receiveFailed(updDir, *got.error)) : startUpdate(srv, upload, got.size);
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
