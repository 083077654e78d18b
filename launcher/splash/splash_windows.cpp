// The Win32 splash window: a borderless, topmost popup of its own class, centred in the
// primary monitor's work area and enlarged by the display's DPI scale. It lives on a
// thread of its own with a message loop; a 40 ms timer repaints the whole frame from the
// shared content with the shared frame renderer.
#include "splash/splash_windows.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_util.hpp"
#include "product/product.hpp"
#include "splash/app_window.hpp"
#include "splash/bands.hpp"
#include "splash/render.hpp"
#include "splash/signal.hpp"
#include "splash/splash_state.hpp"
#include "util/format.hpp"

namespace {
using Clock = std::chrono::steady_clock;
constexpr UINT kTimerId = 1;
constexpr UINT kTickMs = 40;
// A successor's splash starts behind this one, and this one stays until it has drawn a whole
// frame, and a moment longer (the system puts a drawn frame on the screen a little later). A
// successor that is still starting keeps this one on the screen: on a loaded machine the next
// start's splash can take several seconds. The limit is only for a successor that hangs.
constexpr auto kHandOverLimit = std::chrono::seconds(30);
constexpr auto kHandOverOverlap = std::chrono::milliseconds(200);
constexpr auto kHandOverPoll = std::chrono::milliseconds(10);

// The splash's own part, shared by the launcher's handle and the window thread, which may
// outlive the handle (Close waits at most 2 s).
struct Record {
  splashState state;
  HWND hwnd = nullptr;  // written before the window thread answers yes, only read afterwards
  double scale = 1;
  std::string scaleWhy;
  Clock::time_point t0;
  Signal shown, done;
  std::once_flag once;   // the first paint closes `shown` once
  bool iconSet = false;  // window thread only
  bool behind = false;   // window thread only: shown behind another start's splash, not yet topmost
  bool drawn = false;    // window thread only: a whole frame was drawn (and told, kDrawn)
  std::wstring title;
  HANDLE thread = nullptr;  // the window thread, signalled once it has wholly ended
  ~Record() {
    if (thread) CloseHandle(thread);
  }
};

// The window procedure has no context argument: it reaches the record through this one
// reference, set before the window thread starts (a process has at most one splash).
std::mutex currentMu;
std::shared_ptr<Record> current;

std::shared_ptr<Record> currentSplash() {
  std::lock_guard lock(currentMu);
  return current;
}

std::wstring splashClass() { return widen(std::string(product().camelName) + "Splash"); }
// The window property a splash sets once it has drawn a whole frame, for the start it takes
// over from.
constexpr const wchar_t* kDrawn = L"SplashFrameDrawn";

// A splash window of this product that the process owns (or, with `other`, that any process
// but it owns), or none; with `visible`, only one that is shown.
HWND splashOf(DWORD pid, bool other = false, bool visible = true) {
  const std::wstring cls = splashClass();
  for (HWND w = FindWindowExW(nullptr, nullptr, cls.c_str(), nullptr); w;
       w = FindWindowExW(nullptr, w, cls.c_str(), nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if ((owner == pid) != other && (!visible || IsWindowVisible(w))) return w;
  }
  return nullptr;
}

template <typename F>
F procAddress(HMODULE module, const char* name) {
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The brand's icon file on the window and in the taskbar; a size that does not load keeps
// the class icon.
void setIconsFromFile(HWND w, const std::string& path) {
  std::wstring file = widen(path);
  for (auto [size, kind] : {std::pair{16, ICON_SMALL}, std::pair{32, ICON_BIG}}) {
    HANDLE icon = LoadImageW(nullptr, file.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE);
    if (icon) SendMessageW(w, WM_SETICON, WPARAM(kind), LPARAM(icon));
  }
}

void paint(Record& r, HWND w, HDC dc) {
  auto [brand, step] = r.state.snapshot();
  blit(dc, renderSplash(step, phaseAt(r.t0), r.scale, brand));
  if (!brand.IconPath.empty() && !r.iconSet) {
    r.iconSet = true;
    setIconsFromFile(w, brand.IconPath);
  }
  std::call_once(r.once, [&] { r.shown.close(); });
  if (!r.drawn) {
    r.drawn = true;
    SetPropW(w, kDrawn, HANDLE(1));
  }
}

// A splash shown behind another start's takes the front once no other exists: a splash being
// destroyed is hidden first, and rising then could come over it while it is still on the screen.
void comeForwardOnceAlone(Record& r, HWND w) {
  if (splashOf(GetCurrentProcessId(), true, false) != nullptr) return;
  r.behind = false;
  SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(w);
}

LRESULT CALLBACK splashWndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      if (auto r = currentSplash()) paint(*r, w, dc);
      EndPaint(w, &ps);
      return 0;
    }
    case WM_TIMER:
      if (auto r = currentSplash(); r && r->behind) comeForwardOnceAlone(*r, w);
      InvalidateRect(w, nullptr, FALSE);  // the whole window, without erasing: no flicker
      return 0;
    case WM_ERASEBKGND:
      return 1;  // the frame covers every pixel
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      RemovePropW(w, kDrawn);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

// The window thread: a Win32 window belongs to the thread that made it, so this one thread
// creates it, runs its message loop and ends with it.
void windowThread(std::shared_ptr<Record> r, std::promise<bool> ready) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  std::wstring cls = splashClass();
  HCURSOR cursor = LoadCursorW(nullptr, IDC_WAIT);
  // The program's icon group at the system's two sizes, the small one an image of its own: the
  // title bar and the taskbar have both sizes before the brand's icon file is read, or without one.
  auto icon = [&](int metricX, int metricY) {
    return static_cast<HICON>(
        LoadImageW(module, L"APP", IMAGE_ICON, GetSystemMetrics(metricX), GetSystemMetrics(metricY), 0));
  };
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(WNDCLASSEXW);
  wc.lpfnWndProc = splashWndProc;
  wc.hInstance = module;
  wc.hIcon = icon(SM_CXICON, SM_CYICON);
  wc.hIconSm = icon(SM_CXSMICON, SM_CYSMICON);
  wc.hCursor = cursor;
  wc.lpszClassName = cls.c_str();
  RegisterClassExW(&wc);  // a failure shows when the window is created

  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  RECT at = splashRect(r->scale, work);
  // A start handed over by another finds that one's splash at this very place. A window just
  // shown reaches the screen before its first frame (without a compositor: the window manager's
  // frame, black, until the program has drawn), so this one starts in the normal layer, behind
  // the other's topmost splash, and comes forward once that one has gone: uncovered, it shows
  // its own frame, or until then the same pixels.
  r->behind = splashOf(GetCurrentProcessId(), true) != nullptr;
  HWND w = CreateWindowExW((r->behind ? 0 : WS_EX_TOPMOST) | WS_EX_APPWINDOW, cls.c_str(), r->title.c_str(), WS_POPUP, at.left, at.top,
                           at.right - at.left, at.bottom - at.top, nullptr, nullptr, module, nullptr);
  if (!w) {
    ready.set_value(false);
    r->done.close();
    return;
  }
  r->hwnd = w;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &r->thread, SYNCHRONIZE, FALSE, 0);
  if (r->behind) {
    ShowWindow(w, SW_SHOWNOACTIVATE);
  } else {
    ShowWindow(w, SW_SHOW);
    SetForegroundWindow(w);
  }
  UpdateWindow(w);
  SetTimer(w, kTimerId, kTickMs, nullptr);
  ready.set_value(true);

  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  r->done.close();
}

class winSplash final : public splashUI, public splashScaled {
 public:
  explicit winSplash(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  ~winSplash() override {
    if (!closeCalled_) Close();
  }

  bool AppWindowOpen(const std::vector<std::string>& titles, const std::optional<std::set<uint32_t>>& before) override {
    return appWindowMatch(desktopWindows(titles), titles, before, uint32_t(uintptr_t(r_->hwnd)), product().displayName);
  }
  // Talks to the window only by a message; a second call posts to a window that is gone,
  // which the system ignores, and finds the thread ended.
  void Close() override {
    closeCalled_ = true;
    PostMessageW(r_->hwnd, WM_CLOSE, 0, 0);
    r_->done.waitFor(std::chrono::seconds(2));
  }
  void SetBrand(const splashBrand& brand) override { r_->state.SetBrand(brand); }
  void SetStep(const std::string& step) override { r_->state.SetStep(step); }
  // The process ends right after this, by TerminateProcess. A window of a process being torn
  // down is gone for other programs at once but can stay on the screen until the whole process
  // has been (on a loaded machine hundreds of milliseconds), and the successor's splash would come
  // forward over it. So this splash closes first, and its thread is waited for to its very end,
  // which hands the window's destruction to the window system.
  void HandOver(long long successor) override {
    waitForSuccessor(successor);
    Close();
    if (r_->thread) WaitForSingleObject(r_->thread, 2000);
  }
  std::pair<double, std::string> Scale() const override { return {r_->scale, r_->scaleWhy}; }

 private:
  void waitForSuccessor(long long successor) {
    const auto until = Clock::now() + kHandOverLimit;
    std::optional<Clock::time_point> drawn;
    while (Clock::now() < until) {
      HWND other = splashOf(DWORD(successor));
      if (!other) {
        if (waitPidExit(successor, kHandOverPoll)) return;  // it ended without a splash
        continue;
      }
      // The successor's splash stays behind this one until this one has gone.
      if (!drawn && GetPropW(other, kDrawn)) drawn = Clock::now();
      if (drawn && Clock::now() - *drawn >= kHandOverOverlap) return;
      std::this_thread::sleep_for(kHandOverPoll);
    }
  }
  std::shared_ptr<Record> r_;
  bool closeCalled_ = false;
};
}  // namespace

void blit(HDC dc, const Image& canvas) {
  thread_local std::vector<uint8_t> pixels;  // the frame's size stays the same from tick to tick
  packBGRX(canvas, 0, canvas.height, pixels);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = canvas.width;
  bi.bmiHeader.biHeight = -canvas.height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  SetDIBitsToDevice(dc, 0, 0, DWORD(canvas.width), DWORD(canvas.height), 0, 0, 0, UINT(canvas.height), pixels.data(),
                    &bi, DIB_RGB_COLORS);
}

const DpiProcs& systemDpiProcs() {
  static const DpiProcs procs = [] {
    DpiProcs p;
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    p.setProcessDpiAwarenessContext =
        procAddress<decltype(p.setProcessDpiAwarenessContext)>(user32, "SetProcessDpiAwarenessContext");
    p.monitorFromPoint = procAddress<decltype(p.monitorFromPoint)>(user32, "MonitorFromPoint");
    p.getDpiForSystem = procAddress<decltype(p.getDpiForSystem)>(user32, "GetDpiForSystem");
    // Only from the system folder, never from the program's or the working folder.
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    p.getDpiForMonitor = procAddress<decltype(p.getDpiForMonitor)>(shcore, "GetDpiForMonitor");
    return p;
  }();
  return procs;
}

std::pair<double, std::string> winScaleFrom(const DpiProcs& procs) {
  if (procs.setProcessDpiAwarenessContext)
    procs.setProcessDpiAwarenessContext(reinterpret_cast<HANDLE>(intptr_t(-4)));  // per monitor, v2
  if (procs.monitorFromPoint && procs.getDpiForMonitor) {
    HMONITOR primary = procs.monitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    UINT x = 0, y = 0;
    if (procs.getDpiForMonitor(primary, 0 /* MDT_EFFECTIVE_DPI */, &x, &y) == S_OK && x >= 96)
      return {x / 96.0, strf("monitor %d dpi", x)};
  }
  if (procs.getDpiForSystem) {
    UINT dpi = procs.getDpiForSystem();
    if (dpi >= 96) return {dpi / 96.0, strf("system %d dpi", dpi)};
  }
  return {1.0, "default"};
}

std::pair<double, std::string> winScale() { return winScaleFrom(systemDpiProcs()); }

RECT splashRect(double s, const RECT& work) {
  LONG w = LONG(420 * s), h = LONG(330 * s);
  LONG x = (work.right - work.left - w) / 2 + work.left;
  LONG y = (work.bottom - work.top - h) / 2 + work.top;
  return RECT{x, y, x + w, y + h};
}

std::map<uint32_t, std::string> desktopWindows(const std::vector<std::string>&) {
  std::map<uint32_t, std::string> windows;
  for (auto& [id, title] : topWindows()) windows.emplace(uint32_t(id), std::move(title));
  return windows;
}

std::shared_ptr<splashUI> startSplash(const std::string& windowTitle) {
  if (!envVar(widen(productEnvName("_NO_SPLASH")).c_str()).empty()) return nullptr;
  auto r = std::make_shared<Record>();
  r->t0 = Clock::now();
  r->title = widen(windowTitle);
  std::tie(r->scale, r->scaleWhy) = winScale();
  {
    std::lock_guard lock(currentMu);
    current = r;
  }
  std::promise<bool> ready;
  std::future<bool> answer = ready.get_future();
  std::thread(windowThread, r, std::move(ready)).detach();
  if (!answer.get()) return nullptr;
  r->shown.waitFor(std::chrono::seconds(5));
  return std::make_shared<winSplash>(r);
}
