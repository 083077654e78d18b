#pragma once
// Lexical path handling on UTF-8 texts. cleanPath is the one place where paths are
// normalised: repeated separators, "." and ".." resolved, no trailing separator.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::posix;
#endif

inline constexpr char kNativeSep = kNativeStyle == PathStyle::windows ? '\\' : '/';

std::string cleanPath(std::string_view p, PathStyle style = kNativeStyle);
bool isAbsPath(std::string_view p, PathStyle style = kNativeStyle);
std::string joinPath(std::string_view a, std::string_view b, PathStyle style = kNativeStyle);
template <class... More>
std::string joinPath(std::string_view a, std::string_view b, std::string_view c, More... more) {
  return joinPath(joinPath(a, b), c, more...);
}
std::string parentDir(std::string_view p, PathStyle style = kNativeStyle);  // cleaned; "." for a bare name
std::string baseName(std::string_view p, PathStyle style = kNativeStyle);   // last element
// `p` made absolute against the absolute folder `base`.
std::string resolvePath(std::string_view base, std::string_view p, PathStyle style = kNativeStyle);
Result<std::string> absPath(std::string_view p);                            // against the working folder

std::filesystem::path fsPath(std::string_view utf8);
std::string u8(const std::filesystem::path& p);
