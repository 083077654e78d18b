#include "server/request.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

std::string Request::path() const {
  const std::string& t = target();
  return t.substr(0, t.find('?'));
}

std::optional<std::string> Request::query(std::string_view key) const {
  const std::string& t = target();
  size_t q = t.find('?');
  if (q == std::string::npos) return std::nullopt;
  auto parsed = boost::urls::parse_query(std::string_view(t).substr(q + 1));
  if (!parsed) return std::nullopt;
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  for (auto p : boost::urls::params_view(*parsed, plus))  // decoded, "+" as a space
    if (p.key == key) return p.has_value ? std::string(p.value) : std::string();
  return std::nullopt;
}
