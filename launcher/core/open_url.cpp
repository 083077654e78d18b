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
