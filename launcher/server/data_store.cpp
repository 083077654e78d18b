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
#include "util/codec.hpp"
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
std::optional<std::string_view> storedMember(std::string_view doc, std::string_view key) {
  auto raw = jsonRawMember(doc, key);
  if (raw && !jsonCanonicalText(*raw)) return std::nullopt;
  return raw;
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

Status writeAtomicData(const std::string& path, const std::string& bytes) {
  std::string part = path + ".part";
  std::error_code ec;
  if (Status w = writeNewFile(part, bytes, 0600, true); !w) {
    fs::remove(fsPath(part), ec);
    return w;
  }
  std::error_code last;
  for (int attempt = 0; attempt < 20; ++attempt) {
#ifdef _WIN32
    fs::remove(fsPath(path), ec);
#endif
    fs::rename(fsPath(part), fsPath(path), last);
    if (!last) {
      (void)syncDir(parentDir(path));
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  fs::remove(fsPath(part), ec);
  return fail(errText("rename", part, last));
}

void Server::removeStaleTemps() const {
  // Left by a server that was killed while it wrote; no write is running before serving.
  auto sweep = [](const std::string& folder, std::string_view ending) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fsPath(folder), ec)) {
      std::error_code ignored;
      if (endsWith(u8(e.path().filename()), ending) && !e.is_directory(ignored)) fs::remove(e.path(), ignored);
    }
  };
  if (std::string dir = dataDir().path; !dir.empty()) {
    sweep(dir, ".part");
    sweep(joinPath(dir, "blobs"), ".part");
  }
  sweep(bkDir, ".part");
  sweep(assetDir, ".tmp");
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

  // Bodies are read before the lock, so that a slow client cannot hold up the store.
  std::optional<std::string> body;
  if (op == "write" || op == "blob-put") {
    body = req.readBody(bodyLimits::data);
    if (!body) return json(req, 413, failure("Too large"));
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
    std::string folder = op == "write" ? dir : joinPath(dir, "blobs");
    if (Status made = makeDirMode(folder, 0700); !made) return json(req, 500, failure(made.error().text));
    std::string base = req.headerOr("X-Base-Revision");
    bool keepPrev = req.query("prev") == "1";
    // The stored document matters only for a revision check or a copy of it.
    if (op == "write" && name == "vault.json" && (!base.empty() || keepPrev)) {
      auto current = readRegularFile(file);
      if (current && !current->empty()) {
        if (!base.empty()) {
          std::string decoded = percentDecode(base, true).value_or("");
          // Only the two top-level members are looked at, on the text itself: whatever the
          // document holds below them must not make its revision unreadable.
          auto rev = storedMember(*current, "revision"), savedAt = storedMember(*current, "savedAt");
          if (!jsonEq(rev.value_or(""), decoded)) {
            std::string reply = strf(R"({"error":"conflict","ok":false,"revision":%s,"savedAt":%s})",
                                     rev ? jsonSafeText(*rev) : "null", savedAt ? jsonSafeText(*savedAt) : "null");
            return send(req, 409, "application/json", std::move(reply));
          }
        }
        if (keepPrev) (void)writeAtomicData(joinPath(dir, "vault.prev.json"), *current);
      }
    }
    const std::string& target = op == "write" ? file : blob;
    if (Status w = writeAtomicData(target, *body); !w) return json(req, 500, failure(w.error().text));
    return json(req, 200, okWithFacts(examine(target)));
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
