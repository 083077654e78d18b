/*
 * Converts text between UTF-8 and UTF-16 with the Win32 conversion calls, each direction measuring
 * the result before filling a string of that size.
 */
#include "platform/windows/utf16.hpp"

#include <windows.h>

#include <climits>

// Texts over 2 GiB do not occur here; they are cut rather than overflowing the int sizes.
namespace {
int clampLen(size_t n) { return n > size_t(INT_MAX) ? INT_MAX : int(n); }
}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int len = clampLen(utf8.size());
  // With no output buffer the call only returns the size needed. The explicit length means no
  // terminator is counted: the two bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int len = clampLen(utf16.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}
