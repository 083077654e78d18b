/*
 * Authenticates and decodes release manifests, finds and hashes the files they list, orders dotted
 * versions and writes manifests back as JSON. parseManifestAs is the gate: the signature is
 * verified over the raw bytes before the JSON parser sees them. Decoding tolerates absent members,
 * so the gate then insists on the format, a version and at least one file. hashPath yields digest,
 * size and link flag in the same terms as a manifest entry, so callers can compare them directly.
 */
#include "integrity/manifest.hpp"

#include <algorithm>
#include <filesystem>

#include "core/config.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {

// Lenient decoding: absent members keep their zero value, members of the wrong type fail.
bool takeString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = jfind(o, key);
  // A JSON null counts as absent, so out keeps what it held.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// One malformed member refuses the whole manifest; a partly filled one is never returned.
std::optional<releaseManifest> decodeManifest(std::string_view bytes) {
  auto v = jsonParse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const json::object& o = v->as_object();
  releaseManifest m;
  if (!takeString(o, "format", m.Format) || !takeString(o, "version", m.Version) ||
      !takeString(o, "released", m.Released))
    return std::nullopt;
  // Only the stock-keeping build's manifest record has the kind.
  if (std::string_view(product().key) == "stavrixplus" && !takeString(o, "kind", m.Kind))
    return std::nullopt;
  const json::value* files = jfind(o, "files");
  if (files && !files->is_null()) {
    if (!files->is_array()) return std::nullopt;
    for (const json::value& f : files->as_array()) {
      if (!f.is_object()) return std::nullopt;
      const json::object& fo = f.as_object();
      manifestFile mf;
      if (!takeString(fo, "p", mf.P) || !takeString(fo, "h", mf.H)) return std::nullopt;
      if (const json::value* n = jfind(fo, "n"); n && !n->is_null()) {
        // The size must be an integer that fits int64_t: 9223372036854775808 parses as unsigned
        // and is refused, as is 1.5.
        if (n->is_int64()) mf.N = n->as_int64();
        else if (n->is_uint64() && n->as_uint64() <= uint64_t(INT64_MAX)) mf.N = int64_t(n->as_uint64());
        else return std::nullopt;
      }
      for (auto [key, flag] : {std::pair{"opt", &mf.Opt}, std::pair{"link", &mf.Link}})
        if (const json::value* b = jfind(fo, key); b && !b->is_null()) {
          if (!b->is_bool()) return std::nullopt;
          *flag = b->as_bool();
        }
      m.Files.push_back(std::move(mf));
    }
  }
  return m;
}

// A dotted-version part by value: digits only (else 0), leading zeros dropped, so that
// parts of any length compare without overflow.
std::string partValue(std::string_view p) {
  // Zero is the empty text: "000", "" and "3b" all give "", while "010" gives "10".
  if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return "";
  size_t nz = p.find_first_not_of('0');
  return nz == std::string_view::npos ? "" : std::string(p.substr(nz));
}
}  // namespace

// One matching key is enough. A key that doesn't decode to 32 bytes is passed over, so the others
// still get their turn.
bool verifyAny(const std::vector<std::string>& keys, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  for (const auto& k : keys) {
    auto raw = base64Decode(k);
    if (raw && raw->size() == 32 && ed25519Verify(*raw, message, signature)) return true;
  }
  return false;
}

Result<releaseManifest> parseManifestAs(std::string_view manifest, std::string_view sigFile, std::string_view appKey) {
  // Trimmed first, so a line break at the end of the signature file doesn't spoil the base64.
  auto sig = base64Decode(trimSpace(sigFile));
  if (!sig || !verifyAny(releaseKeys(), manifest, *sig)) return fail(kBadSignature);
  auto m = decodeManifest(manifest);
  // The format ties the manifest to one app: for the key "stavrixplus" it must be
  // "stavrixplus-release", so another app's list is refused even when its signature matches.
  if (!m || m->Format != std::string(appKey) + "-release" || m->Version.empty() || m->Files.empty())
    return fail(kBadFileList);
  return *m;
}

std::string manifestTarget(const std::string& appFolder, const std::string& manifestPath) {
  std::string bundle = std::string(product().camelName) + ".app";
  std::string p = manifestPath;
  std::string base = appFolder;
  // The slash is part of the test, so a sibling whose name merely begins with the bundle's name
  // stays under appFolder. Inside the bundle the prefix is cut off, as topPath supplies that part
  // of the path; the bundle's own name leaves p empty.
  if (p == bundle || startsWith(p, bundle + "/")) {
    base = topPath(appFolder, bundle);
    p = p.substr(bundle.size());
    if (startsWith(p, "/")) p = p.substr(1);
  }
  if (kNativeStyle == PathStyle::windows) std::replace(p.begin(), p.end(), '/', '\\');
  return joinPath(base, p);
}

Result<hashed> hashPath(const std::string& path, std::optional<int64_t> listedSize) {
  std::error_code ec;
  // The status of the link itself, not of what it points to, so a link with no existing target can
  // still be hashed by its text.
  fs::file_status st = fs::symlink_status(fsPath(path), ec);
  if (ec) return fail(path + ": " + ec.message());
  if (fs::is_symlink(st)) {
    fs::path target = fs::read_symlink(fsPath(path), ec);
    if (ec) return fail(path + ": " + ec.message());
    // The size is that of the UTF-8 text: a link to "../lib/a.so" has size 11.
    std::string text = u8(target);
    return hashed{sha256Hex(text), int64_t(text.size()), true};
  }
  // A file whose size differs from the listed one is known to differ: it is not read (nor
  // read further than that size, should it grow meanwhile), so that a huge file in its place
  // costs no time. Its digest is then left empty.
  if (listedSize && fs::is_regular_file(st))
    if (auto size = fs::file_size(fsPath(path), ec); !ec && int64_t(size) != *listedSize) return hashed{"", int64_t(size), false};
  // A regular file only, opened without waiting: a named pipe at a listed path must not hold
  // up the check.
  Sha256 h;
  int64_t total = 0;
  bool over = false;
  // The total is raised before the test: with 100 bytes listed and chunks of 64, the second chunk
  // makes 128 and stops the read unhashed.
  Status read = streamRegularFile(path, [&](const char* data, size_t n) -> Status {
    total += int64_t(n);
    if (listedSize && total > *listedSize) {
      over = true;
      return fail("larger than listed");
    }
    h.update(data, n);
    return {};
  });
  // Tested before read, because the deliberate stop also makes read fail. In the other order, a
  // file that outgrew its listed size would come back as an error instead of as a different file.
  if (over) return hashed{"", total, false};
  if (!read) return std::unexpected(read.error());
  return hashed{h.hex(), total, false};
}

// Compares part by part as numbers and gives -1, 0 or 1. A part that one side lacks counts as
// zero, so "1.2" equals "1.2.0".
int verCmp(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = splitOn(a, '.'), pb = splitOn(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string x = i < pa.size() ? partValue(pa[i]) : "", y = i < pb.size() ? partValue(pb[i]) : "";
    // Without leading zeros the longer part is the larger number, so "1.10" comes after "1.9"; at
    // equal length, text order is number order.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// Kind, opt and link are left out when empty or false, which decodeManifest reads back as the same
// defaults. Signatures cover the exact bytes, so a change in member order or spacing here gives
// text that an existing signature no longer matches.
std::string manifestJSON(const releaseManifest& m) {
  json::object o;
  o["format"] = m.Format;
  o["version"] = m.Version;
  o["released"] = m.Released;
  if (!m.Kind.empty()) o["kind"] = m.Kind;
  json::array files;
  for (const auto& f : m.Files) {
    json::object fo{{"p", f.P}, {"h", f.H}, {"n", f.N}};
    if (f.Opt) fo["opt"] = true;
    if (f.Link) fo["link"] = true;
    files.push_back(std::move(fo));
  }
  o["files"] = std::move(files);
  return jsonWrite(o);
}
