/*
 * Splits a request target at its first '?'; without one, the whole target is the path and query
 * gives nullopt.
 */
#include "server/request.hpp"

#include "util/codec.hpp"

std::string Request::path() const {
  const std::string& t = target();
  return t.substr(0, t.find('?'));
}

std::optional<std::string> Request::query(std::string_view key) const {
  const std::string& t = target();
  size_t q = t.find('?');
  if (q == std::string::npos) return std::nullopt;
  return queryValue(std::string_view(t).substr(q + 1), key, true);
}
