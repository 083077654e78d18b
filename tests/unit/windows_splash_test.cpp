// The Win32 splash under Wine: the scale from the DPI procedures (faked, so every source and
// fallback is reached), the placement in the work area, and a real window on the display.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"
#include "splash/splash_state.hpp"
#include "splash/splash_windows.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace {
// What the fake DPI procedures answer.
struct FakeDpi {
  HRESULT monitorResult = S_OK;
  UINT monitorDpi = 96, systemDpi = 96;
  int awarenessCalls = 0;
  HANDLE awareness = nullptr;
} fake;

BOOL WINAPI fakeAwareness(HANDLE context) {
  ++fake.awarenessCalls;
  fake.awareness = context;
  return TRUE;
}
HMONITOR WINAPI fakeMonitorFromPoint(POINT, DWORD) { return reinterpret_cast<HMONITOR>(intptr_t(1)); }
HRESULT WINAPI fakeDpiForMonitor(HMONITOR, int, UINT* x, UINT* y) {
  *x = *y = fake.monitorDpi;
  return fake.monitorResult;
}
UINT WINAPI fakeDpiForSystem() { return fake.systemDpi; }
}  // namespace

TEST(WindowsSplash, ScaleFromTheMonitorThenTheSystemThenOne) {
  const DpiProcs all{fakeAwareness, fakeMonitorFromPoint, fakeDpiForMonitor, fakeDpiForSystem};
  DpiProcs noMonitor = all;
  noMonitor.getDpiForMonitor = nullptr;
  DpiProcs noPoint = all;
  noPoint.monitorFromPoint = nullptr;
  const DpiProcs none{};
  const struct {
    const char* name;
    const DpiProcs& procs;
    HRESULT monitorResult;
    UINT monitorDpi, systemDpi;
    double factor;
    const char* why;
  } cases[] = {
      {"96 dpi", all, S_OK, 96, 120, 1, "monitor 96 dpi"},
      {"144 dpi", all, S_OK, 144, 96, 1.5, "monitor 144 dpi"},
      {"480 dpi, no upper limit", all, S_OK, 480, 96, 5, "monitor 480 dpi"},
      {"monitor call fails", all, E_INVALIDARG, 144, 120, 1.25, "system 120 dpi"},
      {"monitor below 96", all, S_OK, 72, 144, 1.5, "system 144 dpi"},
      {"no GetDpiForMonitor", noMonitor, S_OK, 144, 192, 2, "system 192 dpi"},
      {"no MonitorFromPoint", noPoint, S_OK, 144, 192, 2, "system 192 dpi"},
      {"system below 96 too", all, S_OK, 72, 72, 1, "default"},
      {"no procedures at all", none, S_OK, 144, 144, 1, "default"},
  };
  for (const auto& c : cases) {
    fake = FakeDpi{c.monitorResult, c.monitorDpi, c.systemDpi};
    auto [factor, why] = winScaleFrom(c.procs);
    EXPECT_DOUBLE_EQ(factor, c.factor) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  fake = FakeDpi{};
  winScaleFrom(all);
  EXPECT_EQ(fake.awarenessCalls, 1);
  EXPECT_EQ(fake.awareness, reinterpret_cast<HANDLE>(intptr_t(-4))) << "per-monitor awareness, version 2";
}

TEST(WindowsSplash, CentredInTheWorkAreaAtItsScaledSize) {
  const struct {
    double s;
    RECT work;
    RECT want;
  } cases[] = {
      {1, {0, 0, 1024, 740}, {302, 205, 722, 535}},
      {1.5, {0, 0, 1920, 1040}, {645, 272, 1275, 767}},             // 630 × 495, the taskbar excluded
      {5, {0, 0, 1920, 1040}, {-90, -305, 2010, 1345}},             // 2100 × 1650, not limited to the area
      {1.25, {100, 50, 1380, 1010}, {477, 324, 1002, 736}},         // 525 × 412, the area's origin counts
  };
  for (const auto& c : cases) {
    RECT r = splashRect(c.s, c.work);
    EXPECT_EQ(r.left, c.want.left) << c.s;
    EXPECT_EQ(r.top, c.want.top) << c.s;
    EXPECT_EQ(r.right, c.want.right) << c.s;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.s;
  }
}

namespace {
bool windowsCanBeMade() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe) DestroyWindow(probe);
  return probe != nullptr;
}

// A Windows icon file with one 16 × 16 image of 32 bits per pixel.
std::string icoFile() {
  std::string ico;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) ico += char((v >> (8 * i)) & 0xff);
  };
  const uint32_t pixels = 16 * 16 * 4, mask = 16 * 4, image = 40 + pixels + mask;
  put(0, 2), put(1, 2), put(1, 2);                                    // header: an icon file, one image
  put(16, 1), put(16, 1), put(0, 1), put(0, 1), put(1, 2), put(32, 2);  // 16 × 16, 1 plane, 32 bits
  put(image, 4), put(6 + 16, 4);
  put(40, 4), put(16, 4), put(32, 4), put(1, 2), put(32, 2);  // bitmap header, height doubled for the mask
  put(0, 4), put(pixels + mask, 4), put(0, 16);
  for (uint32_t i = 0; i < 16 * 16; ++i) put(0xff2050a0, 4);
  ico.append(mask, '\0');
  return ico;
}

// Sets a variable of this process for the life of the object.
struct EnvSet {
  const wchar_t* name;
  EnvSet(const wchar_t* n, const wchar_t* v) : name(n) { SetEnvironmentVariableW(n, v); }
  ~EnvSet() { SetEnvironmentVariableW(name, nullptr); }
};
}  // namespace

// Run on a display with a window manager (tests/wine/wine_desktop.py): without one, Wine
// waits for a manager that never answers each time a window is hidden.
TEST(WindowsSplashWindow, ABorderlessTopmostPopupThatSeesTheAppWindowAndCloses) {
  if (!windowsCanBeMade()) GTEST_SKIP() << "no window can be made here (no display driver)";
  {
    EnvSet off(L"ORVELLAPLUS_NO_SPLASH", L"0");
    EXPECT_EQ(startSplash("Orvella+"), nullptr) << "any non-empty value disables the splash";
  }
  auto splash = startSplash("Orvella+ splash test");
  ASSERT_NE(splash, nullptr);
  HWND w = FindWindowW(L"OrvellaPlusSplash", L"Orvella+ splash test");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(IsWindowVisible(w));
  LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE), ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_BORDER));
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_APPWINDOW);

  auto [factor, why] = dynamic_cast<splashScaled&>(*splash).Scale();
  RECT work{}, r{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(w, &r);
  RECT want = splashRect(factor, work);
  EXPECT_EQ(r.left, want.left) << why;
  EXPECT_EQ(r.top, want.top) << why;
  EXPECT_EQ(r.right - r.left, LONG(420 * factor)) << why;
  EXPECT_EQ(r.bottom - r.top, LONG(330 * factor)) << why;

  // The app window: the splash's own title never counts; a new window does; one that was
  // there before counts only with the display name in its title.
  std::set<uint32_t> before;
  for (const auto& [id, title] : topWindows()) before.insert(uint32_t(id));
  EXPECT_FALSE(splash->AppWindowOpen({"Orvella+ splash test"}, std::nullopt));
  HWND app = CreateWindowExW(0, L"STATIC", L"Books - localhost:8767", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300,
                             200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(splash->AppWindowOpen({"", "localhost:8767"}, before));
  before.insert(uint32_t(uintptr_t(app)));
  EXPECT_FALSE(splash->AppWindowOpen({"localhost:8767"}, before));
  SetWindowTextW(app, L"Orvella+ - localhost:8767");
  EXPECT_TRUE(splash->AppWindowOpen({"localhost:8767"}, before));
  DestroyWindow(app);

  // The brand's icon file goes on the window, small and big, from the next paint.
  TempDir dir;
  ASSERT_TRUE(writeFileMode(dir.file("app.ico"), icoFile(), 0644, false));
  EXPECT_EQ(SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0) << "no window icon before the brand has one";
  splashBrand brand;
  brand.IconPath = dir.file("app.ico");
  splash->SetBrand(brand);
  auto iconsSet = [&] {
    return SendMessageW(w, WM_GETICON, ICON_SMALL, 0) && SendMessageW(w, WM_GETICON, ICON_BIG, 0);
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !iconsSet() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_NE(SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);

  // The frame is on the window: background inside, border at the edge.
  splash->SetStep("Opening the app...");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few timer ticks repaint
  HDC dc = GetDC(w);
  EXPECT_EQ(GetPixel(dc, 5, 5), RGB(0xf4, 0xf6, 0xf8));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0xcd, 0xd3, 0xda));
  ReleaseDC(w, dc);
  splash->Close();
  EXPECT_FALSE(IsWindow(w)) << "the window thread ended with its window";
  splash->Close();  // harmless a second time
}

#endif
