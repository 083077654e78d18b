#pragma once
// printf-style formatting. "%v" prints a value in its natural text form (an Error as its
// text, a bool as true/false, a number as written), as the log formats use it.
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "util/error.hpp"

namespace fmtdetail {
using Piece = std::function<std::string(const std::string& spec)>;
// Walks the format, calling the next piece for every conversion ("%%" is a literal).
std::string render(std::string_view format, const std::vector<Piece>& pieces);

template <class T>
std::string one(const std::string& spec, const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return spec == "%v" ? v.text : fmt::sprintf(spec, v.text);
  } else if constexpr (std::is_same_v<T, bool>) {
    return spec == "%v" || spec == "%t" ? std::string(v ? "true" : "false") : fmt::sprintf(spec, v);
  } else {
    return spec == "%v" ? fmt::format("{}", v) : fmt::sprintf(spec, v);
  }
}
}  // namespace fmtdetail

template <class... Args>
std::string strf(std::string_view format, const Args&... args) {
  std::vector<fmtdetail::Piece> pieces{[&args](const std::string& spec) { return fmtdetail::one(spec, args); }...};
  try {
    return fmtdetail::render(format, pieces);
  } catch (const std::exception& e) {
    return std::string(format) + " (format error: " + e.what() + ")";
  }
}
