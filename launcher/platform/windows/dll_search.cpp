#include "platform/windows/dll_search.hpp"

#include <windows.h>

void searchSystemDllsOnly() {
  // Looked up: Windows 7 has it only with its 2011 loader update.
  using SetDirs = BOOL(WINAPI*)(DWORD);
  auto set = reinterpret_cast<SetDirs>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
