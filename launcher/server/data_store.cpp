// The app page's document and attachments in the data folder.
#include "server/data_store.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <thread>

#include <boost/regex.hpp>

#include "core/config.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"
#include "util/crypto.hpp"
#include "util/codec.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {

struct fileFacts {
  int64_t mtime = 0;
  uint64_t size = 0;
};

std::optional<fileFacts> examine(const std::string& path) {
  std::error_code ec;
  auto p = fsPath(path);
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  fileFacts f;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  f.mtime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::file_clock::to_sys(t).time_since_epoch())
                .count();
  f.size = fs::is_regular_file(st) ? fs::file_size(p, ec) : 0;
  if (ec) return std::nullopt;
  return f;
}

json::object okWithFacts(const std::optional<fileFacts>& f) {
  json::object o;
  if (f) o["mtime"] = f->mtime;
  o["ok"] = true;
  if (f) o["size"] = f->size;
  return o;
}

json::object failure(const std::string& error) { return json::object{{"error", error}, {"ok", false}}; }

std::string noteText(std::string_view body) {
  std::string t = trimSpace(body);
  for (char& c : t)
    if ((unsigned char)c < 0x20 || c == 0x7F) c = ' ';
  if (t.size() > 300) t.resize(300);
  return t;
}

// A top-level member of a stored document as raw JSON text, when it is one JSON value.
std::optional<std::string> storedMember(std::optional<std::string> raw) {
  if (raw && !jsonCanonicalText(*raw)) return std::nullopt;
  return raw;
}

std::function<long long(char*, size_t)> readerOf(const HttpFile& f) {
  return [&f](char* buf, size_t n) -> long long {
    auto got = f.read(buf, n);
    return got ? (long long)*got : -1;
  };
}

std::string errText(const char* op, const std::string& path, const std::error_code& ec) {
  return std::string(op) + " " + path + ": " + ec.message();
}
}  // namespace

bool validDataName(std::string_view name) {
  static const boost::regex re(R"([A-Za-z0-9][A-Za-z0-9._-]{0,200})");
  return boost::regex_match(name.begin(), name.end(), re) && name.find("..") == std::string_view::npos;
}

bool jsonEq(std::string_view a, std::string_view b) {
  auto ca = jsonCanonicalText(a), cb = jsonCanonicalText(b);
  if (!ca || !cb) return trimSpace(a) == trimSpace(b);
  return *ca == *cb;
}

std::string transientName(const std::string& target) { return target + "." + randHex(6) + ".part"; }

Reply releasedAfter(Reply r, Replaced replaced) {
  if (replaced.empty()) return r;
  r.after = [held = std::make_shared<Replaced>(std::move(replaced)), then = std::move(r.after)]() mutable {
    if (then) then();
    held.reset();  // here, on a worker, after the reply
  };
  return r;
}

Status copyAtomicData(const std::string& from, const std::string& path, Replaced* replaced) {
  auto in = HttpFile::open(from);
  if (!in) return fail("open " + from + ": " + in.error().text);
  std::string part = transientName(path);
  auto out = createNewFile(part, 0600);
  if (!out) return std::unexpected(out.error());
  auto read = readerOf(*in);
  std::string buf(256 * 1024, '\0');
  Status s;
  for (long long n; s && (n = read(buf.data(), buf.size())) != 0;) {
    if (n < 0)
      s = fail("read " + from);
    else if (Status w = writeNewFile(*out, buf.data(), size_t(n)); !w)
      s = fail("write " + part + ": " + w.error().text);
  }
  if (Status c = closeNewFile(*out, true); s && !c) s = fail("flush " + part + ": " + c.error().text);
  if (!s) {
    std::error_code ec;
    fs::remove(fsPath(part), ec);
    return s;
  }
  return commitAtomicData(part, path, replaced);
}

Status commitAtomicData(const std::string& part, const std::string& path, Replaced* replaced) {
  Status last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    HeldContent old = replaced ? HeldContent(path) : HeldContent();
    // Replaces the target in one step on both systems, so the old content stays until the new
    // is in place (on Windows a file held open without sharing makes an attempt fail, and a
    // read-only one every attempt: its attribute goes first).
    allowReplace(path);
    last = renameOver(part, path);
    if (last) {
      if (replaced) replaced->push_back(std::move(old));
      (void)syncDir(parentDir(path));
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::string why = "rename " + part + ": " + last.error().text;
#ifdef _WIN32
  // The transient file holds the only copy of the new data: kept under a name that the
  // start-up sweep leaves alone.
  std::string kept = path + ".unsaved";
  if (renameOver(part, kept)) return fail(why + "; the new data is kept in " + kept);
  return fail(why + "; the new data is kept in " + part);
#else
  std::error_code ec;
  fs::remove(fsPath(part), ec);
  return fail(why);
#endif
}

ReceivedFile::ReceivedFile(Request& req, size_t limit, const std::string& target, unsigned mode,
                           const std::function<Status()>& prepare, bool sync, bool exact) {
  std::optional<NewFile> file;
  bool begun = false;
  constexpr uint64_t kWriteBackStep = 2u << 20;
  uint64_t written = 0, wroteBack = 0;
  auto begin = [&] {
    begun = true;
    if (Status made = prepare(); !made) {
      folderError = made.error();
      return;
    }
    std::string part = exact ? target : transientName(target);
    auto made = createNewFile(part, mode);
    if (!made) {
      error = made.error();
      return;
    }
    part_ = part;
    file = *made;
  };
  auto failed = [&](const std::string& op, const Error& e) {
    error = Error{op + " " + part_ + ": " + e.text};
    (void)closeNewFile(*file, false);
    file.reset();
  };
  // After a failure the rest of the body is still read (and dropped): the reply waits for it,
  // so that an oversized body and a revision conflict are told as they would be otherwise.
  auto n = req.readBodyTo(limit, [&](std::string_view piece) {
    size += piece.size();
    if (!begun) begin();
    if (head.size() < 256) head.append(piece.substr(0, 256 - head.size()));
    if (file) {
      if (Status w = writeNewFile(*file, piece.data(), piece.size()); !w) {
        failed("write", w.error());
      } else if (sync) {
        // Large bodies reach the disk while they arrive, so the flush at the end is short.
        written += piece.size();
        if (written - wroteBack >= kWriteBackStep) {
          startWriteBack(*file, wroteBack, written - wroteBack);
          wroteBack = written;
        }
      }
    }
  });
  if (!n) {
    bodyError = req.bodyError();
    if (file) (void)closeNewFile(*file, false);
    return;
  }
  bodyOk = true;
  size = *n;
  if (!begun) begin();  // an empty body
  if (file) {
    Status c = closeNewFile(*file, sync);
    file.reset();
    if (!c) error = Error{std::string(sync ? "flush " : "close ") + part_ + ": " + c.error().text};
  }
  if (error) discard();
}

ReceivedFile::~ReceivedFile() { discard(); }

void ReceivedFile::discard() {
  if (part_.empty()) return;
  std::error_code ec;
  fs::remove(fsPath(part_), ec);
  part_.clear();
}

std::function<Status()> folderFirst(const std::string& dir) {
  return [dir]() -> Status {
    (void)makeDirMode(dir, 0755);
    return {};
  };
}

void Server::removeStaleTemps() const {
  // Left by a server that was killed while it wrote; no write is running before serving.
  auto sweep = [](const std::string& folder, std::string_view ending, std::string_view beginning = "") {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fsPath(folder), ec)) {
      std::error_code ignored;
      std::string name = u8(e.path().filename());
      if (startsWith(name, beginning) && endsWith(name, ending) && !e.is_directory(ignored)) fs::remove(e.path(), ignored);
    }
  };
  if (std::string dir = dataDir().path; !dir.empty()) {
    sweep(dir, ".part");
    sweep(joinPath(dir, "blobs"), ".part");
  }
  sweep(bkDir, ".part");
  sweep(assetDir, ".tmp");
  sweep(assetDir, ".part");
  sweep(updDir, ".zip", "upload-");  // uploads being received when a server was killed
}

Server::dataFolder Server::dataDir() const {
  InstallConfig c = readInstallConfig(root);
  if (!c.Data.empty()) return {c.Data, false};
  std::string vault = joinPath(root, "data/vault.json");
  std::error_code ec;
  auto st = fs::status(fsPath(vault), ec);
  if (!ec && fs::is_regular_file(st) && fs::file_size(fsPath(vault), ec) > 0 && !ec) return {joinPath(root, "data"), true};
  return {};
}

Reply Server::handleData(Request& req, const std::string& escapedPath) {
  std::string op = escapedPath.substr(std::string("/__data/").size());
  auto [dir, found] = dataDir();
  if (op == "info") return json(req, 200, json::object{{"auto", found}, {"ok", !dir.empty()}, {"path", dir}});
  if (op == "note") {
    if (auto body = req.readBody(bodyLimits::dataNote)) {
      std::string t = noteText(*body);
      if (!t.empty()) log.Printf("data: %s", t);
    }
    return json(req, 200, json::object{{"ok", true}});
  }
  if (dir.empty()) return json(req, 404, failure("No data folder is set for this install"));

  std::string name = req.query("name").value_or("");
  bool nameOk = validDataName(name);
  std::string file = joinPath(dir, name), blob = joinPath(dir, "blobs", name + ".bin");
  auto badName = [&] { return json(req, 400, failure("Bad name")); };
  static const std::set<std::string> named{"read", "stat", "write", "blob-get", "blob-put", "blob-delete"};
  if (named.count(op) && !nameOk) return badName();

  // Bodies are received before the lock, so that a slow client cannot hold up the store,
  // straight into the transient file beside the target. Its folder is made when the first
  // bytes arrive; what goes wrong there is told only after the body, in the order below.
  std::optional<ReceivedFile> got;
  const std::string& target = op == "write" ? file : blob;
  if (op == "write" || op == "blob-put") {
    std::string folder = op == "write" ? dir : joinPath(dir, "blobs");
    got.emplace(req, bodyLimits::data, target, 0600, [&] { return makeDirMode(folder, 0700); });
    if (!got->bodyOk) return json(req, 413, failure("Too large"));
    if (got->folderError) return json(req, 500, failure(got->folderError->text));
  }

  std::lock_guard lock(dataLock);
  std::error_code ec;
  if (op == "open") {
    (void)makeDirMode(dir, 0700);
    openFolder(dir);
    return json(req, 200, json::object{{"ok", true}, {"path", dir}});
  }
  if (op == "read" || op == "blob-get") {
    const std::string& target = op == "read" ? file : blob;
    // Streamed from the open file: a write renaming a new one over it after the lock is
    // released does not change what this reply sends.
    auto opened = HttpFile::open(target);
    if (!opened) return json(req, 404, failure("Not found"));
    auto facts = examine(target);
    uint64_t size = opened->size();
    Reply r = sendFile(req, "application/octet-stream", std::move(*opened));
    if (facts) {
      r.headers.emplace_back("X-Mtime", std::to_string(facts->mtime));
      r.headers.emplace_back("X-Size", std::to_string(size));
    }
    return r;
  }
  if (op == "stat") {
    auto facts = examine(file);
    if (!facts) return json(req, 200, json::object{{"exists", false}, {"ok", true}});
    return json(req, 200, json::object{{"exists", true}, {"mtime", facts->mtime}, {"ok", true}, {"size", facts->size}});
  }
  if (op == "write" || op == "blob-put") {
    Replaced replaced;
    std::string base = req.headerOr("X-Base-Revision");
    bool keepPrev = req.query("prev") == "1";
    // The stored document matters only for a revision check or a copy of it.
    if (op == "write" && name == "vault.json" && (!base.empty() || keepPrev)) {
      // Read piece by piece, never held whole: only the two members are kept.
      auto current = HttpFile::open(file);
      std::optional<JsonRawMembers> members;
      if (current && current->size() > 0 && !base.empty()) {
        members = jsonRawMembersFrom(readerOf(*current), {"revision", "savedAt"});
        if (members->readFailed) current = std::unexpected(Error{"read " + file});  // unreadable: as if missing
      }
      if (current && current->size() > 0) {
        if (!base.empty()) {
          std::string decoded = percentDecode(base, true).value_or("");
          // Only the two top-level members are looked at, on the text itself: whatever the
          // document holds below them must not make its revision unreadable.
          auto rev = storedMember(members->values[0]), savedAt = storedMember(members->values[1]);
          if (!jsonEq(rev.value_or(""), decoded)) {
            std::string reply = strf(R"({"error":"conflict","ok":false,"revision":%s,"savedAt":%s})",
                                     rev ? jsonSafeText(*rev) : "null", savedAt ? jsonSafeText(*savedAt) : "null");
            return send(req, 409, "application/json", std::move(reply));
          }
        }
        if (keepPrev) (void)copyAtomicData(file, joinPath(dir, "vault.prev.json"), &replaced);
      }
    }
    if (got->error) return json(req, 500, failure(got->error->text));
    std::string part = got->part();
    got->keep();  // moved into place, or dealt with, by the commit
    if (Status w = commitAtomicData(part, target, &replaced); !w) return json(req, 500, failure(w.error().text));
    return releasedAfter(json(req, 200, okWithFacts(examine(target))), std::move(replaced));
  }
  if (op == "blob-delete") {
    fs::remove(fsPath(blob), ec);
    // A read-only file system refuses even the removal of a file that is not there.
    std::error_code st;
    if (ec && fs::symlink_status(fsPath(blob), st).type() != fs::file_type::not_found)
      return json(req, 500, failure(errText("remove", blob, ec)));
    return json(req, 200, json::object{{"ok", true}});
  }
  if (op == "blobs") {
    std::vector<std::string> items;
    for (const auto& e : fs::directory_iterator(fsPath(joinPath(dir, "blobs")), ec)) {
      std::string n = u8(e.path().filename());
      std::error_code dec;
      if (!e.is_directory(dec) && endsWith(n, ".bin")) items.push_back(n.substr(0, n.size() - 4));
    }
    std::sort(items.begin(), items.end());
    json::array arr;
    for (auto& i : items) arr.emplace_back(i);
    return json(req, 200, json::object{{"items", arr}, {"ok", true}});
  }
  if (op == "destroy") {
    fs::remove(fsPath(joinPath(dir, "vault.json")), ec);
    fs::remove(fsPath(joinPath(dir, "vault.prev.json")), ec);
    fs::remove_all(fsPath(joinPath(dir, "blobs")), ec);
    log.Printf("data folder emptied (destroy) %s", dir);
    return json(req, 200, json::object{{"ok", true}});
  }
  return send(req, 404, "text/plain", "Not found");
}
