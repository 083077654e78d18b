#pragma once
// printf-style formatting. "%v" prints a value in its natural text form (an Error as its
// text, a bool as true/false), as the log formats are written with it.
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

#include "util/error.hpp"

namespace fmtdetail {
std::string translateVerbs(std::string_view format);

template <class T>
decltype(auto) arg(const T& v) {
  if constexpr (std::is_same_v<T, Error>)
    return std::string_view(v.text);
  else if constexpr (std::is_same_v<T, bool>)
    return std::string_view(v ? "true" : "false");
  else
    return (v);
}
}  // namespace fmtdetail

template <class... Args>
std::string strf(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(fmtdetail::translateVerbs(format), fmtdetail::arg(args)...);
  } catch (const std::exception& e) {
    return std::string(format) + " (format error: " + e.what() + ")";
  }
}
