/*
 * Builds the app's loopback addresses as plain strings: the mode stored in address.txt picks the
 * host and path, and two helpers add a page hash or a per-open query value.
 */
#include "core/app_url.hpp"

#include <algorithm>

#include "product/product.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

std::string appURL(const std::string& stateFolder, int port) {
  auto mode = readFile(joinPath(stateFolder, "address.txt"));
  std::string m = mode ? trimSpace(*mode) : "";
  if (m == "ip") return strf("http://localhost:%d/", port);
  if (m == "name") return strf("http://%s.localhost:%d/", product().key, port);
  return strf("http://localhost:%d/__addr/move", port);
}

std::string freshURL(const std::string& url) {
  // Without a '#', min turns npos into the full length, so the last substr is empty.
  size_t hash = std::min(url.find('#'), url.size());
  std::string base = url.substr(0, hash);
  return base + (contains(base, "?") ? "&" : "?") + "o=" + randHex(8) + url.substr(hash);
}

std::string withHash(const std::string& url, const std::string& hash) {
  return (!hash.empty() && endsWith(url, "/")) ? url + hash : url;
}
