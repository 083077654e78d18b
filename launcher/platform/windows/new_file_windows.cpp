// Files written from scratch and replaced in one step, on Windows.
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"


Result<NewFile> createNewFile(const std::string& path, unsigned /*mode*/) {
  std::wstring w = widen(path);
  // A link or file at the path is removed first (a link itself, not what it names).
  if (!DeleteFileW(w.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveDirectoryW(w.c_str());
  }
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  return NewFile{reinterpret_cast<intptr_t>(h)};
}

Status writeNewFile(NewFile f, const char* data, size_t n) {
  HANDLE h = reinterpret_cast<HANDLE>(f.handle);
  while (n > 0) {
    DWORD chunk = DWORD(n > (1u << 30) ? (1u << 30) : n), done = 0;
    if (!WriteFile(h, data, chunk, &done, nullptr)) return lastError("");
    data += done, n -= done;
  }
  return {};
}

void startWriteBack(NewFile, uint64_t, uint64_t) {}  // the system writes back on its own

HeldContent::HeldContent(const std::string&) {}
HeldContent::~HeldContent() = default;

Status closeNewFile(NewFile f, bool sync) {
  HANDLE h = reinterpret_cast<HANDLE>(f.handle);
  Status s;
  if (sync && !FlushFileBuffers(h)) s = lastError("");
  if (!CloseHandle(h) && s) s = lastError("");
  return s;
}

Status renameOver(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastError("");
  return {};
}
