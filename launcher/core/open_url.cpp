#include "core/open_url.hpp"

#include <boost/regex.hpp>
#include <boost/url/parse.hpp>

#include "product/product.hpp"
#include "util/strings.hpp"

std::string openHash;

bool validPageHash(std::string_view hash) {
  static const boost::regex pageHashPattern(R"(#/[A-Za-z0-9/_.%-]{0,200})");
  return boost::regex_match(hash.begin(), hash.end(), pageHashPattern);
}

std::string hashFromOpenURL(std::string_view link) {
  std::string text = trimSpace(link);
  auto u = boost::urls::parse_uri(text);
  if (!u) return "";
  if (!equalFold(u->scheme(), product().key)) return "";
  auto params = u->params();
  auto it = params.find("h");
  if (it == params.end()) return "";
  std::string hash = (*it).has_value ? std::string((*it).value) : std::string();
  return validPageHash(hash) ? hash : "";
}

bool loopbackOrigin(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  if (toLower(u->scheme()) != "http") return false;
  if (!u->encoded_path().empty() && u->encoded_path() != "/") return false;
  std::string host = toLower(u->host());  // IPv6 literals without brackets
  if (startsWith(host, "[") && endsWith(host, "]")) host = host.substr(1, host.size() - 2);
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || endsWith(host, ".localhost");
}
