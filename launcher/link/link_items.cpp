// Named items in the link folder, sealed with the link key, and secrets derived from it.
#include <algorithm>
#include <filesystem>

#include "files/files.hpp"
#include "link/link.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
constexpr size_t kNonce = 12;

constexpr const char* kUndecodable = "the request is not valid JSON";

std::string itemAAD(const std::string& name) { return std::string(kItemBinding) + name; }

linkReply put(const linkContext& ctx, const linkState& st, const std::string& key, const linkBody& b) {
  if (b.undecodable) return linkRefusal(400, kUndecodable);
  if (!validItemName(b.name) || b.data.empty()) return linkRefusal(400, "bad name");
  std::string file = joinPath(st.linkDir, b.name + ".bin");
  if (startsWith(b.name, "usage-") && fileExists(file)) return linkRefusal(409, "exists");
  std::string nonce = randomBytes(kNonce);
  std::string record = "{\"v\":1,\"from\":" + jsonWrite(json::string(ctx.productKey)) + ",\"data\":" + b.data + "}";
  std::string sealed = aesGcmSeal(key, nonce, itemAAD(b.name), record);
  if (sealed.empty()) return linkRefusal(500, "the item could not be sealed");
  (void)makeDirMode(st.linkDir, 0755);
  // Puts of one name may run at once, on both servers: each writes a file of its own.
  if (Status w = replaceSharedFile(file, nonce + sealed, 0600); !w) return linkRefusal(500, w.error().text);
  return linkJSON(200, json::object{{"ok", true}});
}

linkReply get(const linkState& st, const std::string& key, const linkBody& b) {
  if (b.undecodable) return linkRefusal(400, kUndecodable);
  if (!validItemName(b.name)) return linkRefusal(400, "bad name");
  // Anything but a regular file of an item's size (a folder, a named pipe, a device) is no item.
  auto bytes = readLinkFile(joinPath(st.linkDir, b.name + ".bin"), kLinkItemLimit);
  if (!bytes) return linkJSON(200, json::object{{"missing", true}, {"ok", true}});
  if (bytes->size() < kNonce) return linkRefusal(422, "damaged link file");
  std::string_view all(*bytes);
  auto plain = aesGcmOpen(key, all.substr(0, kNonce), itemAAD(b.name), all.substr(kNonce));
  if (!plain) return linkRefusal(422, "a link file failed its check (changed or from another link)");
  // The record's members read one by one, so that a `data` beyond the strict reader's limits
  // still comes back as it was put; written as valid JSON all the same (bytes that are not
  // UTF-8 become U+FFFD).
  long long v = 0;
  std::string from, data = "null";
  if (jsonIsValue(*plain) && trimSpace(*plain)[0] == '{') {
    auto member = [&](const char* name) { return jsonRawMember(*plain, name).value_or(""); };
    if (auto n = jsonParse(member("v")); n && n->is_int64()) v = n->as_int64();
    if (auto f = jsonParse(member("from")); f && f->is_string()) from = std::string(f->as_string());
    if (auto d = member("data"); !d.empty()) data = std::string(d);
  }
  return {200,
          "{\"data\":" + jsonSafeText(data) + ",\"from\":" + jsonWrite(json::string(from)) +
              ",\"ok\":true,\"v\":" + std::to_string(v) + "}",
          false};
}

linkReply list(const linkState& st, const linkBody& b) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(fsPath(st.linkDir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    std::string n = u8(it->path().filename());
    if (!endsWith(n, ".bin")) continue;
    n.resize(n.size() - 4);
    if (startsWith(n, b.prefix) && validItemName(n)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  json::array a;
  for (auto& n : names) a.push_back(json::string(n));
  return linkJSON(200, json::object{{"names", a}, {"ok", true}});
}

linkReply secret(const std::string& key, const linkBody& b) {
  if (b.label.empty()) return linkRefusal(400, "label");
  std::string mac = hmacSha256(key, std::string(kSecretDerivation) + b.label);
  return linkJSON(200, json::object{{"ok", true}, {"secret", base64Encode(mac)}});
}
}  // namespace

linkReply handleLinkItem(const linkContext& ctx, const linkState& st, const std::string& path, const linkBody& b) {
  linkSide side = linkSide::of(ctx.productKey);
  if (!st.cfg) return linkRefusal(409, "not connected");
  if (!side.invoicing && !orvAccepted(st.linkDir, ctx.root, st.cfg->At).accepted)
    return linkRefusal(409, "Orvella+ has not accepted the connection yet.");
  if (ctx.others->otherVerified(st.otherRoot).State != "verified")
    return linkRefusal(409, "The other app's folder could not be verified as a genuine signed build - the link is paused.");
  // linkAEAD: the link key must be standard base64 of exactly 32 bytes.
  auto key = base64Decode(st.cfg->Key);
  if (!key || key->size() != 32) return linkRefusal(500, "the link key is damaged - disconnect and connect again");
  if (path == "/__link/put") return put(ctx, st, *key, b);
  if (path == "/__link/get") return get(st, *key, b);
  if (path == "/__link/list") return list(st, b);
  if (path == "/__link/secret") return secret(*key, b);
  return {404, "Not found", true};
}
