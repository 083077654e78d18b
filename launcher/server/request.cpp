#include "server/request.hpp"

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value as browsers send it: "+" is a space, "%" and two hex digits
// give that byte, and a "%" that begins no such escape stays as it is.
std::string decodeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

std::string Request::path() const {
  const std::string& t = target();
  return t.substr(0, t.find('?'));
}

std::optional<std::string> Request::query(std::string_view key) const {
  const std::string& t = target();
  size_t q = t.find('?');
  if (q == std::string::npos) return std::nullopt;
  // Parameter by parameter, so that one badly escaped parameter spoils only itself.
  std::string_view rest = std::string_view(t).substr(q + 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    size_t eq = param.find('=');
    if (!param.empty() && decodeQueryPart(param.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : decodeQueryPart(param.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}
