// A stand-in for a program the launcher starts (a browser): appends its command line, as
// Windows handed it over, to the file that WINE_TEST_RECORD names, one line per start, and
// exits 0. A GUI program, so that starting it opens no console.
#include <windows.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t path[32768];
  DWORD n = GetEnvironmentVariableW(L"WINE_TEST_RECORD", path, 32768);
  if (n == 0 || n >= 32768) return 0;
  const wchar_t* cmd = GetCommandLineW();
  int len = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, nullptr, 0, nullptr, nullptr);
  std::string line(len > 0 ? size_t(len - 1) : 0, '\0');
  if (len > 1) WideCharToMultiByte(CP_UTF8, 0, cmd, -1, line.data(), len, nullptr, nullptr);
  line += "\n";
  HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD done = 0;
  WriteFile(h, line.data(), DWORD(line.size()), &done, nullptr);
  CloseHandle(h);
  return 0;
}
