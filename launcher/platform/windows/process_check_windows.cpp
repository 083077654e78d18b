// Whether a process id names a copy of this program serving (`--stop` ends only such a
// process: a recycled pid may belong to anything).
#include "platform/windows/process_check_windows.hpp"

#include <shellapi.h>
#include <winternl.h>

#include <memory>

#include "platform/platform.hpp"

namespace {
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The last component of a path, after either separator.
std::wstring fileName(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring ownImageName() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
  path.resize(n < path.size() ? n : 0);
  // Started through a short (8.3) name, the module path keeps it; the system names the image
  // of another process by its long name.
  std::wstring longPath(32768, L'\0');
  DWORD m = GetLongPathNameW(path.c_str(), longPath.data(), DWORD(longPath.size()));
  if (m > 0 && m < longPath.size()) path.assign(longPath.data(), m);
  return fileName(path);
}

std::optional<std::wstring> imagePath(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = DWORD(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return std::nullopt;
  path.resize(size);
  return path;
}

// Reads `size` bytes at `address` in the other process.
bool readRemote(HANDLE process, const void* address, void* out, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, address, out, size, &got) && got == size;
}

bool hasServeFlag(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  if (!argv) return false;
  bool found = false;
  for (int i = 1; i < argc && !found; ++i) found = wcscmp(argv[i], L"--serve") == 0 || wcscmp(argv[i], L"-serve") == 0;
  LocalFree(argv);
  return found;
}
}  // namespace

// A copy of this program (the image has this executable's file name: it may run from
// another folder) whose command line holds the server flag.
bool isServerProcess(Pid pid) {
  if (pid <= 0 || pid > Pid(MAXDWORD)) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                         static_cast<DWORD>(pid));
  if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  OwnedHandle owned(h);
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code) || code != STILL_ACTIVE) return false;
  auto image = imagePath(h);
  if (!image) return false;
  std::wstring theirs = fileName(*image), mine = ownImageName();
  if (mine.empty() || CompareStringOrdinal(theirs.c_str(), -1, mine.c_str(), -1, TRUE) != CSTR_EQUAL) return false;
  auto line = processCommandLine(h);
  return line && hasServeFlag(*line);
}

std::optional<std::wstring> processCommandLine(HANDLE process) {
  constexpr auto kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  std::string buf(65536 + sizeof(UNICODE_STRING), '\0');
  ULONG size = 0;
  if (NtQueryInformationProcess(process, kProcessCommandLineInformation, buf.data(), ULONG(buf.size()), &size) >= 0) {
    auto* text = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    if (text->Buffer) return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
  }
  return processCommandLineFromPeb(process);
}

std::optional<std::wstring> processCommandLineFromPeb(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &size) < 0 ||
      !basic.PebBaseAddress)
    return std::nullopt;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (!readRemote(process, basic.PebBaseAddress, &peb, sizeof peb) || !peb.ProcessParameters ||
      !readRemote(process, peb.ProcessParameters, &params, sizeof params))
    return std::nullopt;
  std::wstring line(params.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!line.empty() && !readRemote(process, params.CommandLine.Buffer, line.data(), params.CommandLine.Length))
    return std::nullopt;
  return line;
}
