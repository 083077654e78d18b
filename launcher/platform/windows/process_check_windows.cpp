// The command line of another process.
#include "platform/windows/process_check_windows.hpp"

#include <shellapi.h>
#include <winternl.h>

#include <memory>

#include "platform/platform.hpp"

namespace {
// Reads `size` bytes at `address` in the other process.
bool readRemote(HANDLE process, const void* address, void* out, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, address, out, size, &got) && got == size;
}
}  // namespace

// A process's command line: the system's direct query (Windows 8.1 and later), else the
// parameter block read from the process's memory.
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
