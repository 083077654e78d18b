#pragma once
#include <chrono>
// The pieces both link sides share: the side rule, each side's link configuration, the link
// files' writer and times, and recognising an install of a given app.
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

inline constexpr const char* kInvoicingKey = "orvellaplus";
inline constexpr const char* kStockKey = "stavrixplus";

// The invoicing side accepts or declines; every other build is the stock-keeping side,
// which searches and asks to connect.
struct linkSide {
  bool invoicing = false;
  static linkSide of(const std::string& productKey) { return {productKey == kInvoicingKey}; }
  const char* word() const { return invoicing ? "orvella" : "stavrix"; }
  const char* otherKey() const { return invoicing ? kStockKey : kInvoicingKey; }
  // The own configuration file, relative to the own app folder.
  const char* cfgFile() const { return invoicing ? "install/link-key.json" : "install/link.json"; }
};

struct linkCfg {
  int V = 1;
  std::string Key, OrvellaRoot, StavrixRoot;
  bool ShareUsers = false;
  std::string At;
};

json::object linkCfgJSON(const linkCfg& c);  // fields in order; empty roots and false shareUsers left out
// None when the file cannot be read, does not decode or holds an empty key.
std::optional<linkCfg> readLinkCfg(const std::string& path);

// The link folder: the own app folder's on the invoicing side, the configured invoicing
// app's on the stock-keeping side (empty without a configuration or orvellaRoot).
std::string linkDirOf(linkSide side, const std::string& appFolder, const std::optional<linkCfg>& cfg);
// The other app's folder as the own configuration records it.
std::string otherRootOf(linkSide side, const linkCfg& cfg);

// Writes the value indented by two spaces to a temporary sibling of this write's own with
// mode 0600 and moves it onto the path; the parent folder is made first.
Status writeJSONFile(const std::string& path, const json::value& v);
Status removeIfPresent(const std::string& path);  // a missing file is no error
// Removes the temporary files (<name>.<12 hex digits>.tmp) that a writer killed between its
// write and its rename left in the folder, once they are older than `age`: a younger one may
// be another server's write in progress.
void sweepStaleTemps(const std::string& folder, std::chrono::seconds age = std::chrono::seconds(60));
// The most read of a configuration, request.json or disconnected.json.
inline constexpr size_t kLinkRecordLimit = 64 * 1024;
// A file of the link folder or of the other app's folder: a regular file of at most `limit`
// bytes, never waited on; none for anything else.
std::optional<std::string> readLinkFile(const std::string& path, size_t limit);
std::optional<json::object> readJSONObject(const std::string& path, size_t limit = kLinkRecordLimit);

// Link file times: UTC, RFC 3339 with the fraction's trailing zeros dropped, "Z" zone.
std::string utcStamp(SystemTime t = std::chrono::system_clock::now());
// Nanoseconds since 1970 of an RFC 3339 time ("Z" or a numeric zone); none when malformed.
std::optional<int64_t> parseUtcStamp(const std::string& text);
// True when the disconnection time lies after the configuration's time. A record time that
// does not read voids nothing; a configuration time that does not read counts as oldest.
bool disconnectedAfter(const std::string& recordAt, const std::string& cfgAt);

// <folder>/release-manifest.json decodes as an object whose format is the key + "-release".
bool isAppRoot(const std::string& folder, const std::string& appKey);

struct orvState {
  bool accepted = false, pending = false;
};
// The state of this Stavrix+ copy's own request: only a request.json that names this very
// folder as stavrixRoot and carries the request time of this copy's configuration counts.
orvState orvAccepted(const std::string& linkFolder, const std::string& ownRoot, const std::string& ownAt);
