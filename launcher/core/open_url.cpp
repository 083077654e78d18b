#include "core/open_url.hpp"

#include <boost/regex.hpp>
#include <boost/url/parse.hpp>

#include "product/product.hpp"
#include "util/codec.hpp"
#include "util/strings.hpp"

std::string openHash;

namespace {
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool schemeChar(char c) { return asciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
}  // namespace

bool validPageHash(std::string_view hash) {
  static const boost::regex pageHashPattern(R"(#/[A-Za-z0-9/_.%-]{0,200})");
  return boost::regex_match(hash.begin(), hash.end(), pageHashPattern);
}

std::string hashFromOpenURL(std::string_view link) {
  std::string text = trimSpace(link);
  // Read as the link's sender writes it, not by the strict URL grammar: the scheme, then the
  // query up to the fragment, parameter by parameter. A space, "{", "}" or "|" elsewhere in the
  // link, or a bad escape in another parameter, does not lose a valid page hash.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !asciiLetter(text[0])) return "";
  for (char c : std::string_view(text).substr(0, colon))
    if (!schemeChar(c)) return "";
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return "";  // no link holds control characters
  if (!equalFold(text.substr(0, colon), product().key)) return "";
  std::string_view rest = std::string_view(text).substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return "";
  std::string hash = queryValue(rest.substr(q + 1), "h").value_or("");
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
