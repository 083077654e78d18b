// Reads a message box of another Windows program for the tests under Wine:
//   box_reader <title> <seconds>
// waits for a visible dialog window with that title, prints its message text (UTF-8) and
// answers it with OK. Exit code 1 when no such box appears in time.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/windows/utf16.hpp"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_wtoi(argv[2]));
  HWND box = nullptr;
  while (!(box = FindWindowW(L"#32770", argv[1])) || !IsWindowVisible(box)) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);  // the message's static text
  std::printf("%s\n", narrow(text).c_str());
  std::fflush(stdout);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return 0;
}
