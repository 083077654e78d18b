// Named items in the link folder, sealed with the link key, and secrets derived from it.
#include <algorithm>
#include <filesystem>

#include "link/link.hpp"
#include "link/raw_json.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "setup/files.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
constexpr size_t kNonce = 12;

std::string itemAAD(const std::string& name) { return std::string(kItemBinding) + name; }

linkReply put(const linkContext& ctx, const linkState& st, const std::string& key, const linkBody& b) {
  if (!validItemName(b.name) || b.data.empty()) return linkRefusal(400, "bad name");
  std::string file = joinPath(st.linkDir, b.name + ".bin");
  if (startsWith(b.name, "usage-") && fileExists(file)) return linkRefusal(409, "exists");
  std::string nonce = randomBytes(kNonce);
  std::string record = "{\"v\":1,\"from\":" + jsonWrite(json::string(ctx.productKey)) + ",\"data\":" + b.data + "}";
  std::string sealed = aesGcmSeal(key, nonce, itemAAD(b.name), record);
  if (sealed.empty()) return linkRefusal(500, "the item could not be sealed");
  (void)makeDirMode(st.linkDir, 0755);
  if (Status w = replaceFile(file, nonce + sealed, 0600); !w) return linkRefusal(500, w.error().text);
  return linkJSON(200, json::object{{"ok", true}});
}

linkReply get(const linkState& st, const std::string& key, const linkBody& b) {
  if (!validItemName(b.name)) return linkRefusal(400, "bad name");
  auto bytes = readFile(joinPath(st.linkDir, b.name + ".bin"));
  if (!bytes) return linkJSON(200, json::object{{"missing", true}, {"ok", true}});
  if (bytes->size() < kNonce) return linkRefusal(422, "damaged link file");
  std::string_view all(*bytes);
  auto plain = aesGcmOpen(key, all.substr(0, kNonce), itemAAD(b.name), all.substr(kNonce));
  if (!plain) return linkRefusal(422, "a link file failed its check (changed or from another link)");
  long long v = 0;
  std::string from, data = "null";
  if (auto rec = jsonParse(*plain); rec && rec->is_object()) {
    v = jint(rec->as_object(), "v").value_or(0);
    from = jstring(rec->as_object(), "from").value_or("");
    data = rawJSONMember(*plain, "data").value_or("null");
  }
  // The record's data goes back exactly as it was put.
  return {200,
          "{\"data\":" + escapeJSONForPage(data) + ",\"from\":" + jsonWrite(json::string(from)) +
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
  if (!side.invoicing && !orvAccepted(st.linkDir).accepted)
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
