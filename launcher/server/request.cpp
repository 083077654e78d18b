#include "server/request.hpp"

#include "util/codec.hpp"

namespace {
// One key or value as browsers send it: a "%" that begins no escape stays as it is.
std::string decodeQueryPart(std::string_view s) { return *percentDecode(s, true, true); }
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
