// The alert settings protected with DPAPI for the current user, stored as hex text.
#include <windows.h>
#include <dpapi.h>

#include <mutex>

#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {
// The text as UTF-16 little-endian bytes, no terminating zero (invalid UTF-8 becomes U+FFFD).
std::string utf16Bytes(const std::string& text) {
  std::wstring w = widen(text);
  std::string bytes;
  bytes.reserve(w.size() * 2);
  for (wchar_t c : w) {
    bytes += char(c & 0xff);
    bytes += char((c >> 8) & 0xff);
  }
  return bytes;
}

// Writes through a temporary sibling renamed over the file, so that a crash mid-write leaves
// the old content; the new file takes the old one's attributes (Windows refuses to recreate a
// hidden or system file in place). Each save has a sibling of its own: saves at once never
// meet on one name, and the last rename wins. This process's renames over the file take
// turns: one rename over a file that another is replacing is refused ("Access denied").
std::optional<Error> replaceKeepingAttributes(const std::string& path, const std::string& bytes) {
  static std::mutex renames;
  std::string tmp = path + "." + randHex(6) + ".tmp";
  Status s = writeNewFile(tmp, bytes, 0600, true);
  if (s) {
    std::lock_guard lock(renames);
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & kept)) SetFileAttributesW(widen(tmp).c_str(), attrs & kept);
    s = renameOver(tmp, path);
    if (!s) s = fail("replace " + path + ": " + s.error().text);
  }
  if (s) return std::nullopt;
  DeleteFileW(widen(tmp).c_str());
  return s.error();
}

std::string fromUtf16Bytes(const BYTE* data, DWORD size) {
  std::wstring w;
  for (DWORD i = 0; i + 1 < size; i += 2) w += wchar_t(data[i] | (data[i + 1] << 8));  // an odd last byte is ignored
  return narrow(w);
}
}  // namespace

ProtectSaved protectSave(const std::string& path, const std::string& /*account*/, const std::string& text) {
  std::string plain = utf16Bytes(text);
  DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return {"", lastError("").error()};
  std::string hex = hexEncode(std::string_view(reinterpret_cast<const char*>(out.pbData), out.cbData));
  LocalFree(out.pbData);
  return {"", replaceKeepingAttributes(path, hex)};
}

Result<std::string> protectLoad(const std::string& path, const std::string& /*account*/) {
  auto content = readFile(path);
  if (!content) return std::string();  // nothing stored
  std::string text = *content;
  if (text.size() > 2 && startsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  auto blob = hexDecode(trimSpace(text));
  if (!blob || blob->empty()) return fail("alert config is not readable");
  DATA_BLOB in{DWORD(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return lastError("");
  std::string plain = fromUtf16Bytes(out.pbData, out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}
