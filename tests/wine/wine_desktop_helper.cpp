// A helper of the Windows desktop tests (wine_desktop_test.py), in two roles.
//
// Copied as chrome.exe it stands in for the browser: it appends its arguments, as
// CommandLineToArgvW splits its UTF-16 command line, to the file LT_BROWSER_RECORD names (one
// UTF-8 line, the arguments separated by tabs), opens a visible window titled
// "<title> - Stand-in browser" (the title taken from the --app= URL's host and port, or from
// LT_BROWSER_TITLE) and keeps it open until the window is closed or the process ended.
//
// Run as "probe <window class> <seconds>" it waits for a visible window of that class and
// prints what the test checks of it as key=value lines (styles, rectangle, the work area and
// the system dpi); exit code 1 when none appears in time. Run as "foreground" it prints the
// title of the foreground window.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {
std::string utf8(const std::wstring& w) {
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n && n < 4096 ? std::wstring(buf, n) : L"";
}

// "localhost:8767" of "--app=http://localhost:8767/#x".
std::wstring hostOfApp(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a.rfind(L"--app=", 0) != 0) continue;
    size_t start = a.find(L"://");
    if (start == std::wstring::npos) return a.substr(6);
    start += 3;
    return a.substr(start, a.find(L'/', start) - start);
  }
  return L"no app URL";
}

int browser(int argc, wchar_t** argv) {
  std::wstring record = env(L"LT_BROWSER_RECORD");
  if (!record.empty()) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "\t" : "") + utf8(argv[i]);
    line += "\n";
    HANDLE f = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (f != INVALID_HANDLE_VALUE) WriteFile(f, line.data(), DWORD(line.size()), &written, nullptr), CloseHandle(f);
  }
  std::wstring title = env(L"LT_BROWSER_TITLE");
  if (title.empty()) title = hostOfApp(argc, argv);
  title += L" - Stand-in browser";
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(w, m, wp, lp);
  };
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
  wc.lpszClassName = L"StandInBrowser";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 640, 420,
                           nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) return 3;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}

int probe(const wchar_t* cls, int seconds) {
  // The numbers as the system gives them to a per-monitor aware program.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  HWND w = nullptr;
  while (!(w = FindWindowW(cls, nullptr)) || !IsWindowVisible(w)) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RECT r{}, work{};
  GetWindowRect(w, &r);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  wchar_t title[512] = {};
  GetWindowTextW(w, title, 512);
  std::printf("style=%lu\nexstyle=%lu\nrect=%ld %ld %ld %ld\nwork=%ld %ld %ld %ld\ndpi=%u\ntitle=%s\n",
              (unsigned long)GetWindowLongPtrW(w, GWL_STYLE), (unsigned long)GetWindowLongPtrW(w, GWL_EXSTYLE), r.left,
              r.top, r.right, r.bottom, work.left, work.top, work.right, work.bottom, GetDpiForSystem(),
              utf8(title).c_str());
  std::fflush(stdout);
  return 0;
}
}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc >= 2 && std::wstring(argv[1]) == L"foreground") {
    wchar_t title[512] = {};
    GetWindowTextW(GetForegroundWindow(), title, 512);
    std::printf("%s\n", utf8(title).c_str());
    return 0;
  }
  if (argc >= 4 && std::wstring(argv[1]) == L"probe") return probe(argv[2], _wtoi(argv[3]));
  return browser(argc, argv);
}
