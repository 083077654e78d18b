#include "link/link.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/held_lock.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
constexpr const char* kOwnUnverified =
    "This copy of the app could not be verified as a genuine signed Kelvaro build, so it can't link to the other "
    "app. Reinstall it from the official installer.";
constexpr const char* kNoPending = "There is no pending Stavrix+ connection request.";
constexpr const char* kRequestChanged =
    "Stavrix+ sent a new connection request meanwhile. Look at it and accept again.";

std::string textOr(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// "a; b... and 3 more": the first two problems, then how many others there are.
std::string shortProblems(const std::vector<std::string>& problems) {
  if (problems.size() <= 2) return joinWith(problems, "; ");
  std::vector<std::string> firstTwo(problems.begin(), problems.begin() + 2);
  return joinWith(firstTwo, "; ") + strf("... and %d more", int(problems.size() - 2));
}

json::object sortedCheck(json::object o, const integrityResult& r) {
  o["state"] = r.State;
  o["version"] = r.Version;
  return sortedObject(o);
}

// The writers of `request.json`, on both servers, take turns through a lock file beside it,
// so that an accept compares and rewrites the request with no request written in between.
// Each holds it for a few small writes: a writer that still finds it held after two seconds
// gives up.
HeldLock requestLock(const linkContext& ctx, const std::string& linkDir) {
  return HeldLock(joinPath(linkDir, "request.lock"), std::chrono::seconds(2), std::chrono::milliseconds(10),
                  ctx.lockWaiting);
}

// Each folder the link writes into is cleared once per process of what killed writers left.
void sweepOnce(const std::string& folder) {
  static std::mutex mu;
  static std::set<std::string> swept;
  if (folder.empty()) return;
  {
    std::lock_guard lk(mu);
    if (!swept.insert(folder).second) return;
  }
  sweepStaleTemps(folder);
}

class linkRoutes {
 public:
  linkRoutes(const linkContext& ctx, const linkBody& body) : ctx_(ctx), side_(linkSide::of(ctx.productKey)), body_(body) {}

  linkReply run(const std::string& path);

 private:
  std::string cfgPath() const { return joinPath(ctx_.root, side_.cfgFile()); }
  linkReply status();
  linkReply find();
  linkReply pick();
  linkReply decline();
  linkReply request();
  linkReply accept();
  linkReply disconnect();
  bool requesterStandsBehind(const json::object& req) const;

  const linkContext& ctx_;
  linkSide side_;
  const linkBody& body_;
  integrityResult own_;
  linkState st_;
  json::object disconnected_;
};

linkReply linkRoutes::run(const std::string& path) {
  st_.cfg = readLinkCfg(cfgPath());
  own_ = ctx_.ownCheck();
  st_.linkDir = linkDirOf(side_, ctx_.root, st_.cfg);
  if (st_.cfg) st_.otherRoot = otherRootOf(side_, *st_.cfg);
  sweepOnce(parentDir(cfgPath()));
  sweepOnce(st_.linkDir);
  if (!st_.linkDir.empty())
    disconnected_ = readJSONObject(joinPath(st_.linkDir, "disconnected.json")).value_or(json::object());
  // A disconnection after this configuration was made voids it: the other side ended the link.
  auto at = disconnected_.find("at");
  if (st_.cfg && at != disconnected_.end() && at->value().is_string() &&
      disconnectedAfter(std::string(at->value().as_string()), st_.cfg->At)) {
    (void)removeIfPresent(cfgPath());
    st_.cfg.reset();
    st_.otherRoot.clear();
  }

  if (path == "/__link/status") return status();
  if (path == "/__link/find") return find();
  if (path == "/__link/pick") return pick();
  if (own_.State != "verified") return linkRefusal(409, kOwnUnverified);
  if (path == "/__link/decline") return decline();
  if (path == "/__link/request") return request();
  if (path == "/__link/accept") return accept();
  if (path == "/__link/disconnect") return disconnect();
  return handleLinkItem(ctx_, st_, path, body_);
}

linkReply linkRoutes::status() {
  json::object o{{"ok", true}, {"v", 1}, {"side", side_.word()}, {"connected", bool(st_.cfg)},
                 {"self", own_.State}, {"root", ctx_.root}};
  if (st_.cfg) {
    integrityResult r = ctx_.others->otherVerified(st_.otherRoot);
    o["other"] = sortedCheck({{"root", st_.otherRoot}, {"found", isAppRoot(st_.otherRoot, side_.otherKey())}}, r);
    o["shareUsers"] = st_.cfg->ShareUsers;
  }
  if (!disconnected_.empty()) o["disconnected"] = sortedObject(disconnected_);
  if (!side_.invoicing && st_.cfg) {
    orvState a = orvAccepted(st_.linkDir, ctx_.root, st_.cfg->At);
    o["accepted"] = a.accepted;
    o["pending"] = a.pending;
  }
  if (side_.invoicing && !st_.cfg) {
    auto req = readJSONObject(joinPath(st_.linkDir, "request.json"));
    if (req) {
      auto key = req->find("key");
      // Shown only when accept would take it.
      if (key != req->end() && !key->value().is_null() && requesterStandsBehind(*req)) {
        req->erase("key");
        o["request"] = sortedCheck(*req, ctx_.others->otherVerified(textOr(*req, "stavrixRoot")));
      }
    }
  }
  return linkJSON(200, sortedObject(o));
}

linkReply linkRoutes::find() {
  if (side_.invoicing) return linkRefusal(400, "only Stavrix+ looks for Orvella+");
  return linkJSON(200, json::object{{"found", findOrvella(ctx_, trimSpace(body_.path))}, {"ok", true}});
}

linkReply linkRoutes::pick() {
  if (side_.invoicing) return linkRefusal(400, "only Stavrix+ looks for Orvella+");
  PickedFolder p = ctx_.pick("Find the Orvella+ folder", trimSpace(body_.path));
  if (p.error) return linkRefusal(200, p.error->text);
  return linkJSON(200, json::object{{"ok", !p.folder.empty()}, {"path", p.folder}});
}

linkReply linkRoutes::decline() {
  if (side_.invoicing && !st_.cfg) (void)removeIfPresent(joinPath(st_.linkDir, "request.json"));
  return linkJSON(200, json::object{{"ok", true}});
}

linkReply linkRoutes::request() {
  if (side_.invoicing) return linkRefusal(400, "wrong app");
  // Stored absolute, so that the other side, whose working folder differs, finds it too.
  std::string folder = cleanPath(trimSpace(body_.path));
  if (auto abs = absPath(folder)) folder = *abs;
  if (!isAppRoot(folder, kInvoicingKey)) return linkRefusal(404, "No Orvella+ was found in that folder.");
  integrityResult r = ctx_.others->otherVerified(folder);
  if (r.State != "verified")
    return linkRefusal(409, "The Orvella+ in that folder could not be verified as a genuine signed build (" +
                                shortProblems(r.Problems) + "). Update or reinstall Orvella+ first.");
  std::string key = base64Encode(randomBytes(32));
  std::string at = utcStamp();
  std::string dir = joinPath(folder, "install/link");
  {
    (void)makeDirMode(dir, 0755);
    HeldLock lock = requestLock(ctx_, dir);
    if (lock.error) return linkRefusal(500, "Could not write into the Orvella+ folder: " + lock.error->text);
    (void)removeIfPresent(joinPath(dir, "disconnected.json"));
    json::object req{{"v", 1},         {"key", key}, {"stavrixRoot", ctx_.root}, {"stavrixVersion", own_.Version},
                     {"shareUsers", body_.shareUsers}, {"at", at}};
    if (auto w = writeJSONFile(joinPath(dir, "request.json"), req); !w)
      return linkRefusal(500, "Could not write into the Orvella+ folder: " + w.error().text);
  }
  linkCfg c;
  c.Key = key;
  c.OrvellaRoot = folder;
  c.ShareUsers = body_.shareUsers;
  c.At = at;
  if (auto w = writeJSONFile(cfgPath(), linkCfgJSON(c)); !w) return linkRefusal(500, w.error().text);
  ctx_.log.Printf("link: connection requested to Orvella+ at %s", folder);
  return linkJSON(200, json::object{{"ok", true}});
}

// Only a request that the Stavrix+ install itself stands behind counts: its own
// configuration must hold the same key and name this folder (the same folder on disk,
// however written), so that a key planted in the link folder by anything else is never taken.
bool linkRoutes::requesterStandsBehind(const json::object& req) const {
  std::string key = textOr(req, "key");
  std::string root = textOr(req, "stavrixRoot");
  if (key.empty() || !isAppRoot(root, kStockKey)) return false;
  auto theirs = readLinkCfg(joinPath(root, linkSide{false}.cfgFile()));
  return theirs && theirs->Key == key && sameFolder(theirs->OrvellaRoot, ctx_.root);
}

linkReply linkRoutes::accept() {
  if (!side_.invoicing) return linkRefusal(400, "wrong app");
  std::string reqPath = joinPath(st_.linkDir, "request.json");
  std::optional<std::string> seen = readLinkFile(reqPath, kLinkRecordLimit);
  std::optional<json::object> req;
  if (auto v = seen ? jsonParse(*seen) : Result<json::value>(); v && v->is_object()) req = v->as_object();
  if (!seen || !req || !req->contains("key") || req->at("key").is_null()) return linkRefusal(404, kNoPending);
  std::string root = textOr(*req, "stavrixRoot");
  if (!isAppRoot(root, kStockKey)) return linkRefusal(404, "The Stavrix+ that asked to connect is no longer in " + root + ".");
  if (!requesterStandsBehind(*req)) return linkRefusal(404, kNoPending);
  if (ctx_.others->otherVerified(root).State != "verified")
    return linkRefusal(409, "That Stavrix+ could not be verified as a genuine signed build, so it can't be connected.");
  // A Stavrix+ may have asked anew while this one was checked: its newer request is never
  // overwritten with this one's acceptance, nor written between the comparison and the rewrite.
  HeldLock lock = requestLock(ctx_, st_.linkDir);
  if (lock.error) return linkRefusal(500, lock.error->text);
  if (readLinkFile(reqPath, kLinkRecordLimit) != seen) return linkRefusal(409, kRequestChanged);
  std::string key = textOr(*req, "key");
  std::string at = utcStamp();
  linkCfg c;
  c.Key = key;
  c.StavrixRoot = root;
  auto share = req->find("shareUsers");
  c.ShareUsers = share != req->end() && share->value().is_bool() && share->value().as_bool();
  c.At = at;
  if (auto w = writeJSONFile(cfgPath(), linkCfgJSON(c)); !w) return linkRefusal(500, w.error().text);
  req->erase("key");
  (*req)["acceptedAt"] = at;
  (void)writeJSONFile(reqPath, *req);
  (void)removeIfPresent(joinPath(st_.linkDir, "disconnected.json"));
  ctx_.log.Printf("link: Stavrix+ at %s connected", root);
  return linkJSON(200, json::object{{"ok", true}, {"shareUsers", c.ShareUsers}});
}

linkReply linkRoutes::disconnect() {
  if (!st_.linkDir.empty()) {
    (void)writeJSONFile(joinPath(st_.linkDir, "disconnected.json"), json::object{{"by", side_.word()}, {"at", utcStamp()}});
    (void)removeIfPresent(joinPath(st_.linkDir, "request.json"));
  }
  (void)removeIfPresent(cfgPath());
  ctx_.log.Printf("link: disconnected");
  return linkJSON(200, json::object{{"ok", true}});
}
}  // namespace

linkReply linkJSON(int status, const json::value& v) { return {status, jsonWrite(v), false}; }

linkReply linkRefusal(int status, const std::string& error) {
  return linkJSON(status, json::object{{"error", error}, {"ok", false}});
}

namespace {
// A member's value decoded on its own, so that no other member's content (such as a `data`
// nested deeper than the strict reader goes) can make it fail.
std::optional<json::value> memberValue(std::string_view body, std::string_view key) {
  auto raw = jsonRawMember(body, key);
  if (!raw) return std::nullopt;
  auto v = jsonParse(*raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string memberText(std::string_view body, std::string_view key) {
  auto v = memberValue(body, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
}  // namespace

linkBody decodeLinkBody(const std::string& body) {
  linkBody b;
  if (trimSpace(body).empty()) return b;
  // Read by the grammar alone, as the data store reads documents: `data` is any JSON value
  // at any depth, kept as its exact text.
  if (!jsonIsValue(body) || trimSpace(body)[0] != '{') {
    b.undecodable = true;
    return b;
  }
  b.name = memberText(body, "name");
  b.prefix = memberText(body, "prefix");
  b.path = memberText(body, "path");
  b.label = memberText(body, "label");
  auto share = memberValue(body, "shareUsers");
  b.shareUsers = share && share->is_bool() && share->as_bool();
  b.data = std::string(jsonRawMember(body, "data").value_or(""));
  return b;
}

linkReply handleLinkRequest(const linkContext& ctx, const std::string& path, const std::string& body) {
  linkBody b = decodeLinkBody(body);
  return linkRoutes(ctx, b).run(path);
}

json::array findOrvella(const linkContext& ctx, const std::string& hint) {
  json::array found;
  std::set<std::string> tried;
  const std::string own = cleanPath(ctx.root);
  // Each install found costs a full check (its manifest read and verified, its files hashed):
  // folders planted around the own one must not make the page wait on them.
  const auto start = ctx.clock();
  std::string stoppedAt;
  auto tryFolder = [&](const std::string& candidate) {
    if (!stoppedAt.empty()) return;
    std::string f = cleanPath(candidate);
    std::string folded = toLower(f);
    if (tried.count(folded) || f == own) return;
    if (found.size() >= kFindChecks || ctx.clock() - start >= kFindTime) {
      stoppedAt = f;
      return;
    }
    tried.insert(folded);
    if (!isAppRoot(f, kInvoicingKey)) return;
    integrityResult r = ctx.others->otherVerified(f);
    found.push_back(json::object{{"root", f}, {"state", r.State}, {"version", r.Version}});
  };
  if (!hint.empty()) tryFolder(hint);
  std::string current = own;
  for (int level = 0; level < 3 && stoppedAt.empty(); ++level) {
    std::string parent = parentDir(current);
    if (parent == current) break;
    tryFolder(parent);
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(fsPath(parent), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // A link to a folder is not followed: only real sub-folders are candidates.
      if (it->symlink_status(sec).type() == fs::file_type::directory) names.push_back(u8(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) tryFolder(joinPath(parent, n));
    current = parent;
  }
  if (!stoppedAt.empty())
    ctx.log.Printf("link: find stopped at %s after %d install(s) and %d ms; the folders from there on were not looked at",
                   stoppedAt, found.size(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock() - start).count());
  return found;
}

bool validItemName(const std::string& name) {
  if (name.empty() || name.size() > 91 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}
