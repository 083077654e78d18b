// The X11 splash window on Xvfb with openbox: its properties read back with
// xprop, its geometry, what its repaints send, Close, the cases without a splash, and a
// screenshot of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include "platform/platform.hpp"
#include "splash/splash_linux.hpp"
#include "splash/splash_state.hpp"
#include "support/fake_tools.hpp"
#include "support/xvfb.hpp"
#include "util/files.hpp"

namespace {
using namespace std::chrono_literals;

// Position and size in screen pixels: redAt and the screenshots add window offsets to x and y to
// get the point to grab.
struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// Takes the number after the first occurrence of each label in the xwininfo text; atoi skips the
// blanks between them. A label that is absent gives -1, so a window that is gone reads as four
// times -1 and not as a window of size 0 at the corner.
Geometry geometryOf(const Xvfb& x, const std::string& id) {
  ProcResult r = x.xwininfo({"-id", id});
  auto field = [&](const std::string& name) {
    size_t at = r.out.find(name);
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// Paints a rectangle of the splash window red from a connection of the test's own.
void paintRed(const Xvfb& x, uint32_t win, int y, int h) {
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  xcb_gcontext_t gc = xcb_generate_id(c);
  uint32_t red = 0xff0000;
  xcb_create_gc(c, gc, win, XCB_GC_FOREGROUND, &red);
  // Columns 10 to 109 are painted, so the tests can sample column 20 well inside the stripe.
  xcb_rectangle_t r{10, int16_t(y), 100, uint16_t(h)};
  xcb_poly_fill_rectangle(c, win, gc, 1, &r);
  xcb_free_gc(c, gc);
  // The round trip sends the buffered requests and waits until the server has handled them, since
  // it takes the requests of one connection in order. Without it, xcb_disconnect could drop the
  // rectangle before it was ever sent. The reply is allocated by xcb, hence the free.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Looks at one pixel of the screen, dx and dy being offsets from the window's corner. A grab
// without an image counts as not red.
bool redAt(const Xvfb& x, const Geometry& g, int dx, int dy) {
  auto img = x.grab(g.x + dx, g.y + dy, 1, 1);
  return img && img->rgba[0] == 255 && img->rgba[1] == 0 && img->rgba[2] == 0;
}

// Logo stays null when the icon cannot be read or decoded; the company and version are set either
// way.
splashBrand demoBrand() {
  splashBrand b;
  b.Company = "Acme Ltd";
  b.Version = "4.2.0";
  if (auto bytes = readFile(sourceDir() + "/demo/orvellaplus/defaults/icon-192.png"))
    if (auto img = decodeImage(*bytes)) b.Logo = std::make_shared<const Image>(std::move(*img));
  return b;
}

// The order of the members matters: display is initialised from x, so x must come first. Members
// are destroyed in reverse, so the environment guards go before the X server does.
class Splash : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on with a server that
  // did not start.
  void SetUp() override { ASSERT_EQ(x.error(), ""); }

  // Starts a splash and finds its window; the test fails when there is none.
  std::shared_ptr<splashUI> start(const std::string& title = "Acme Books") {
    auto s = startSplash(title);
    if (!s) return nullptr;
    // Leaves the window's id in the member id for the xprop, xwininfo and paint calls of the
    // tests. When no window turns up, s is dropped on return and the caller's ASSERT_TRUE ends the
    // test.
    auto found = x.waitForWindow({"--classname", "^orvellaplus-splash$"});
    if (!found) return nullptr;
    id = *found;
    return s;
  }

  Xvfb x;
  EnvGuard display = x.useHere();
  EnvGuard scale{"ORVELLAPLUS_SCALE", "1"};  // no desktop sources asked
  EnvGuard noSplash{"ORVELLAPLUS_NO_SPLASH", nullptr};
  std::string id;
};
}  // namespace

TEST_F(Splash, WindowProperties) {
  auto s = start("Acme Books");
  ASSERT_TRUE(s);
  // The window shows before openbox has finished managing it, and openbox writes the window's
  // _NET_WM_STATE (from what the splash asked for) as one of its last steps: read it back
  // once it holds the state asked for.
  ProcResult r;
  // The lambda writes to r, so the checks below read the very output that ended the wait. If the
  // state never comes, r holds the last attempt and the check for it fails with that text in the
  // trace.
  Xvfb::waitUntil([&] {
    r = x.xprop({"-id", id});
    return r.out.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& p = r.out;
  SCOPED_TRACE(p);
  // Each entry is searched for anywhere in the output, so the order of the properties does not
  // matter. The location follows from the monitor: (1280 - 420) / 2 = 430 and (800 - 330) / 2 =
  // 235. Equal minimum and maximum sizes keep the window from being resized.
  for (const char* line : {
           "WM_NAME(STRING) = \"Acme Books\"",
           "_NET_WM_NAME(UTF8_STRING) = \"Acme Books\"",
           "WM_CLASS(STRING) = \"orvellaplus-splash\", \"OrvellaPlus\"",
           "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_SPLASH",
           "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0",
           "user specified location: 430, 235",
           "user specified size: 420 by 330",
           "program specified location: 430, 235",
           "program specified size: 420 by 330",
           "program specified minimum size: 420 by 330",
           "program specified maximum size: 420 by 330",
       })
    EXPECT_NE(p.find(line), std::string::npos) << line;
  EXPECT_NE(p.find("_NET_WM_STATE(ATOM) = "), std::string::npos);
  EXPECT_NE(p.find("_NET_WM_STATE_ABOVE"), std::string::npos);
  // The splash runs inside the test process, so its window carries the test's own pid.
  EXPECT_NE(p.find("_NET_WM_PID(CARDINAL) = " + std::to_string(getpid())), std::string::npos);

  // Centred on the 1280 × 800 monitor, undecorated.
  Geometry g = geometryOf(x, id);
  EXPECT_EQ(g.w, 420);
  EXPECT_EQ(g.h, 330);
  EXPECT_EQ(g.x, 430);
  EXPECT_EQ(g.y, 235);

  // startSplash hands out a splashUI; the factor and the name of its source are reached through
  // splashScaled.
  auto* scaled = dynamic_cast<splashScaled*>(s.get());
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->Scale(), std::make_pair(1.0, std::string("ORVELLAPLUS_SCALE")));
  s->Close();
}

TEST_F(Splash, CloseWithinTwoSecondsAndAgain) {
  auto s = start();
  ASSERT_TRUE(s);
  auto t0 = std::chrono::steady_clock::now();
  s->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2s);
  EXPECT_NE(x.xwininfo({"-id", id}).exitCode, 0) << "the window is gone";
  t0 = std::chrono::steady_clock::now();
  s->Close();  // harmless
  // The second call has to return without going through the wait for the window again, hence a
  // limit far below the 2 s of the first.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  s.reset();
}

TEST_F(Splash, DestroyingAfterACloseThatRanOutDoesNotWaitAgain) {
  auto s = start();
  ASSERT_TRUE(s);
  // A display server that stops answering holds the window's task in its last round trip.
  ASSERT_EQ(kill(x.serverPid(), SIGSTOP), 0);
  auto t0 = std::chrono::steady_clock::now();
  s->Close();
  // The limit sits 100 ms under the 2 s to leave room for timer differences. It also proves that
  // the server really was stopped: a Close that got its answer would return much sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms) << "Close gives the window 2 s";
  t0 = std::chrono::steady_clock::now();
  s.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  // The server is resumed only after the time has been taken, so the destructor is measured
  // against a server that is still silent. It must run again before the fixture is torn down,
  // because a stopped process handles no ordinary signal until it is continued.
  kill(x.serverPid(), SIGCONT);
  EXPECT_LT(took, 1s) << "the destructor waited for the window again";
}

TEST_F(Splash, WidthLimitedTo90PercentOfTheMonitor) {
  // Replaces the fixture's scale of 1 and has to stand before start, which is where the splash is
  // created.
  EnvGuard big("ORVELLAPLUS_SCALE", "3");
  auto s = start();
  ASSERT_TRUE(s);
  auto [factor, why] = dynamic_cast<splashScaled*>(s.get())->Scale();
  // 90 % of 1280 is 1152, less than the 3 × 420 = 1260 asked for, so the factor becomes 1152 /
  // 420, about 2.743. The height follows the same factor: 330 × 2.743 = 905.1, cut to 905. The
  // source is still the variable, although its value was reduced.
  EXPECT_NEAR(factor, 1152.0 / 420, 1e-9);
  EXPECT_EQ(why, "ORVELLAPLUS_SCALE");
  Geometry g = geometryOf(x, id);
  EXPECT_EQ(g.w, 1152);
  EXPECT_EQ(g.h, 905);
  s->Close();
}

// Fractions are cut towards zero. At 1.25 the height 412.5 becomes 412 and x = (1920 - 525) / 2 =
// 697.5 becomes 697; at 3 on 1280 × 800, y = (800 - 905) / 2 = -52.5 becomes -52. Only the width
// is limited, so a window may be taller than its monitor and start above it. The monitor's own
// offset is added last: 1920 + 750.
TEST(SplashPlace, Table) {
  struct Row {
    double s;
    int mx, my, mw, mh;
    double scale;
    int x, y, w, h;
  } rows[] = {
      {1, 0, 0, 1280, 800, 1, 430, 235, 420, 330},
      {1.25, 0, 0, 1920, 1080, 1.25, 697, 334, 525, 412},
      {3, 0, 0, 1280, 800, 1152.0 / 420, 64, -52, 1152, 905},
      {1, 1920, 0, 1920, 1080, 1, 1920 + 750, 375, 420, 330},  // a monitor to the right
      {2, 0, 0, 800, 600, 720.0 / 420, 40, 17, 720, 565},
  };
  for (const Row& r : rows) {
    SplashPlace p = placeSplash(r.s, r.mx, r.my, r.mw, r.mh);
    EXPECT_NEAR(p.scale, r.scale, 1e-12) << r.s << " on " << r.mw;
    EXPECT_EQ(p.x, r.x) << r.s << " on " << r.mw;
    EXPECT_EQ(p.y, r.y) << r.s << " on " << r.mw;
    EXPECT_EQ(p.width, r.w) << r.s << " on " << r.mw;
    EXPECT_EQ(p.height, r.h) << r.s << " on " << r.mw;
  }
}

TEST_F(Splash, TickRepaintsOnlyTheBandUntilTheLogoArrives) {
  auto s = start();
  ASSERT_TRUE(s);
  Geometry g = geometryOf(x, id);
  uint32_t win = uint32_t(std::stoul(id));
  // Red over row 40 (logo box, outside the band) and row 150 (inside rows 100..262).
  paintRed(x, win, 40, 4);
  paintRed(x, win, 150, 4);
  // The pause has to cover at least one tick, or the band would still be red and the rows above it
  // would prove nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(redAt(x, g, 20, 41)) << "rows above 100 are not sent by a tick";
  EXPECT_FALSE(redAt(x, g, 20, 151)) << "the band is repainted at every tick";
  paintRed(x, win, 270, 4);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(redAt(x, g, 20, 271)) << "rows from 262 on are not sent by a tick";

  // The first tick after a brand with a logo repaints the whole window once.
  s->SetBrand(demoBrand());
  // The stripes at rows 40 and 270 are still red from before, so both vanish only if this repaint
  // reaches above and below the band.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(redAt(x, g, 20, 41));
  EXPECT_FALSE(redAt(x, g, 20, 271));
  // Painting the upper stripe again tells a single full repaint from a splash that repaints
  // everything at each tick once it has a logo.
  paintRed(x, win, 40, 4);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(redAt(x, g, 20, 41)) << "only once";
  s->Close();
}

TEST_F(Splash, StatusLineShowsFromTheNextRepaint) {
  auto s = start();
  ASSERT_TRUE(s);
  Geometry g = geometryOf(x, id);
  std::this_thread::sleep_for(100ms);
  // Rows 238 to 257 lie inside the band of rows 100 to 261, so an ordinary tick is enough to bring
  // the new text to the screen. The comparison shows that the pixels changed, not what they say.
  auto before = x.grab(g.x, g.y + 238, g.w, 20);
  s->SetStep("Waiting for the app window...");
  std::this_thread::sleep_for(200ms);
  auto after = x.grab(g.x, g.y + 238, g.w, 20);
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->rgba, after->rgba);
  s->Close();
}

TEST_F(Splash, AppWindowOpen) {
  auto s = start("Acme Books");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->AppWindowOpen({"Acme Books"}, std::nullopt)) << "the splash's own window never counts";
  auto old = x.makeWindow("Acme Books - Chromium");
  ASSERT_TRUE(old);
  std::set<uint32_t> before;
  // Takes down the windows open so far; AppWindowOpen is given this set so that a window from an
  // earlier run is not taken for the new one.
  for (const auto& [wid, title] : listWindows()) before.insert(wid);
  EXPECT_TRUE(before.contains(old->id()));
  EXPECT_FALSE(s->AppWindowOpen({"Acme Books"}, before)) << "old, and without the display name";
  // Without a set of earlier windows the same old window counts.
  EXPECT_TRUE(s->AppWindowOpen({"Acme Books"}, std::nullopt));
  auto fresh = x.makeWindow("Acme Books - Orvella+ - Chromium");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(s->AppWindowOpen({"", "Acme Books"}, before));
  // Each title contains the empty string, so an empty name that was compared like the others would
  // match the fresh window. It has to be passed over.
  EXPECT_FALSE(s->AppWindowOpen({"", "localhost:8767"}, before));
  // The fresh window must be gone first, or its title would satisfy the next check in place of the
  // bare address. There, one matching name out of the two is enough.
  fresh.reset();
  auto named = x.makeWindow("localhost:8767/");
  ASSERT_TRUE(named);
  EXPECT_TRUE(s->AppWindowOpen({"Acme Books", "localhost:8767"}, before));
  s->Close();
}

TEST_F(Splash, ListWindowsHasTitles) {
  auto a = x.makeWindow("First window");
  auto b = x.makeWindow("Zweites Fenster \xc3\xa4", /*netName=*/false);
  ASSERT_TRUE(a && b);
  auto windows = listWindows();
  // An id that was not listed gives an empty title through operator[], so the comparison fails and
  // nothing is thrown.
  EXPECT_EQ(windows[a->id()], "First window");
  EXPECT_EQ(windows[b->id()], "Zweites Fenster \xc3\xa4");
}

TEST_F(Splash, Screenshot) {
  auto s = start("Acme Books");
  ASSERT_TRUE(s);
  s->SetBrand(demoBrand());
  s->SetStep("Starting the server...");
  std::this_thread::sleep_for(560ms);  // phase 0.35 or so: the block is in the bar
  Geometry g = geometryOf(x, id);
  auto shot = x.grab(g.x, g.y, g.w, g.h);
  ASSERT_TRUE(shot);
  std::string path = "/tmp/orvellaplus-splash.png";
  // Written before the pixels are checked, so the picture is there to look at when one of them is
  // wrong.
  EXPECT_TRUE(Xvfb::writePng(*shot, path)) << path;
  auto px = [&](int px, int py) {
    // Four bytes per pixel, row after row: in a 420 wide shot, pixel (50, 222) starts at byte (222
    // × 420 + 50) × 4 = 373160.
    const uint8_t* p = shot->rgba.data() + (size_t(py) * size_t(shot->width) + size_t(px)) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 3>{0xcd, 0xd3, 0xda})) << "border";
  EXPECT_EQ(px(5, 5), (std::array<int, 3>{0xf4, 0xf6, 0xf8})) << "background";
  EXPECT_EQ(px(50, 222), (std::array<int, 3>{0xbc, 0xbc, 0xbc})) << "bar edge";
  bool block = false, logo = false;
  // Where the block stands depends on the timing, so one pixel of its colour anywhere along the
  // inside of the bar is enough.
  for (int i = 51; i < 369; ++i) block |= px(i, 226) == std::array<int, 3>{0x06, 0xb0, 0x25};
  // The 90 columns from 165 are centred in the width of 420. Any pixel there that differs from the
  // background counts as the logo.
  for (int i = 165; i < 255; ++i) logo |= px(i, 63) != std::array<int, 3>{0xf4, 0xf6, 0xf8};
  EXPECT_TRUE(block) << "the moving block";
  EXPECT_TRUE(logo) << "the logo";
  s->Close();
}

TEST(SplashNone, WithoutDisplayOrWhenDisabled) {
  {
    EnvGuard none("DISPLAY", nullptr);
    EXPECT_EQ(startSplash("Acme"), nullptr);
    EnvGuard empty("DISPLAY", "");
    EXPECT_EQ(startSplash("Acme"), nullptr);
  }
  {
    EnvGuard nowhere("DISPLAY", ":987");
    EXPECT_EQ(startSplash("Acme"), nullptr);
  }
  Xvfb x{XvfbOptions{"1280x800x24", 0, false, {}}};
  ASSERT_EQ(x.error(), "");
  EnvGuard display = x.useHere();
  EnvGuard scale("ORVELLAPLUS_SCALE", "1");
  // The value is not read as a yes or no: "0" switches the splash off just as "1" does.
  for (const char* v : {"0", "1", "yes"}) {
    EnvGuard off("ORVELLAPLUS_NO_SPLASH", v);
    EXPECT_EQ(startSplash("Acme"), nullptr) << v;
  }
  EnvGuard emptyOff("ORVELLAPLUS_NO_SPLASH", "");
  auto s = startSplash("Acme");
  EXPECT_NE(s, nullptr) << "an empty value does not disable it; no window manager is needed";
  if (s) s->Close();
}

TEST(SplashNone, RootDepth16) {
  Xvfb x{XvfbOptions{"1280x800x16", 0, false, {}}};
  ASSERT_EQ(x.error(), "");
  EnvGuard display = x.useHere();
  // With the switch out of the way, the missing splash can only be put down to the 16 bit screen.
  EnvGuard off("ORVELLAPLUS_NO_SPLASH", nullptr);
  EXPECT_EQ(startSplash("Acme"), nullptr);
}
