/*
 * Looks up the system's message for an error code, trims its end and falls back to the code in
 * hex.
 */
#include "platform/windows/win_error.hpp"

#include <windows.h>

#include <cstdio>

#include "platform/windows/utf16.hpp"

std::string winErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
  // Windows allocated this buffer, so it is freed here, after narrow has copied the text out.
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (!text.empty()) return text;
  char hex[32];
  std::snprintf(hex, sizeof hex, "Windows error 0x%08lX", static_cast<unsigned long>(code));
  return hex;
}
