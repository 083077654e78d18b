// Raising the app window under X11, observed on the root window's
// _NET_ACTIVE_WINDOW under openbox.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/xvfb.hpp"

namespace {
// Shared fixture: each test gets its own X display with DISPLAY pointed at it, and reads the
// outcome from the X server instead of trusting focusAppWindow's return value alone.
class Focus : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(x.error(), ""); }
  std::string active() const { return x.rootProperty("_NET_ACTIVE_WINDOW"); }
  // Polls, because the window manager updates the property some time after the request; only the
  // end of the property's text has to match the window's id.
  bool becomesActive(const TestWindow& w) const {
    return Xvfb::waitUntil([&] { return active().ends_with(w.hexId()); });
  }
  std::string mapState(const TestWindow& w) const {
    ProcResult r = x.xwininfo({"-id", w.hexId()});
    size_t at = r.out.find("Map State: ");
    // The 11 skipped characters are the length of "Map State: ", so a line "Map State: IsViewable"
    // yields "IsViewable"; output without that label yields "".
    return at == std::string::npos ? "" : r.out.substr(at + 11, r.out.find('\n', at) - at - 11);
  }

  Xvfb x;
  // Must stay declared after x: it is initialised from x and is destroyed before it.
  EnvGuard display = x.useHere();
};
}  // namespace

TEST_F(Focus, RaisesTheMatchingWindow) {
  auto app = x.makeWindow("Acme Books - Orvella+");
  auto other = x.makeWindow("Terminal");
  ASSERT_TRUE(app && other);
  // Another window is made active first, so the app window can't pass merely by having had the
  // focus since it was created.
  ASSERT_EQ(x.xdotool({"windowactivate", "--sync", other->hexId()}).exitCode, 0);
  ASSERT_TRUE(becomesActive(*other));

  // The empty pattern must match nothing; if it matched every title, Terminal could be chosen
  // instead.
  EXPECT_TRUE(focusAppWindow({"", "Orvella+"}));
  EXPECT_TRUE(becomesActive(*app)) << active();
}

TEST_F(Focus, OneOfTwoMatchingWindows) {
  auto a = x.makeWindow("Orvella+ one");
  auto b = x.makeWindow("Orvella+ two");
  auto other = x.makeWindow("Terminal");
  ASSERT_TRUE(a && b && other);
  ASSERT_EQ(x.xdotool({"windowactivate", "--sync", other->hexId()}).exitCode, 0);
  ASSERT_TRUE(becomesActive(*other));
  EXPECT_TRUE(focusAppWindow({"Orvella+"}));
  // Either window will do; the test fixes no preference between two matches.
  EXPECT_TRUE(Xvfb::waitUntil([&] {
    std::string now = active();
    return now.ends_with(a->hexId()) || now.ends_with(b->hexId());
  })) << active();
}

TEST_F(Focus, NoMatchingWindow) {
  auto other = x.makeWindow("Terminal");
  ASSERT_TRUE(other);
  ASSERT_EQ(x.xdotool({"windowactivate", "--sync", other->hexId()}).exitCode, 0);
  ASSERT_TRUE(becomesActive(*other));
  EXPECT_FALSE(focusAppWindow({"Orvella+"}));
  EXPECT_FALSE(focusAppWindow({""}));
  EXPECT_FALSE(focusAppWindow({}));
  EXPECT_TRUE(active().ends_with(other->hexId()));
}

TEST_F(Focus, IconifiedWindowIsMappedAgain) {
  auto app = x.makeWindow("Orvella+ Acme");
  auto other = x.makeWindow("Terminal");
  ASSERT_TRUE(app && other);
  ASSERT_EQ(x.xdotool({"windowminimize", "--sync", app->hexId()}).exitCode, 0);
  // Waits until the window is really unmapped, otherwise the later IsViewable check could pass on
  // the old state.
  ASSERT_TRUE(Xvfb::waitUntil([&] { return mapState(*app) != "IsViewable"; })) << mapState(*app);
  EXPECT_TRUE(focusAppWindow({"Acme"}));
  EXPECT_TRUE(Xvfb::waitUntil([&] { return mapState(*app) == "IsViewable"; })) << mapState(*app);
  EXPECT_TRUE(becomesActive(*app)) << active();
}

TEST_F(Focus, TitleFromWmNameAlone) {
  auto app = x.makeWindow("Orvella+ legacy title", /*netName=*/false);
  ASSERT_TRUE(app);
  auto windows = listWindows();
  // Checked before the lookup below, since operator[] would insert an empty title for a missing
  // id.
  ASSERT_TRUE(windows.contains(app->id()));
  EXPECT_EQ(windows[app->id()], "Orvella+ legacy title");
  EXPECT_TRUE(focusAppWindow({"legacy"}));
  EXPECT_TRUE(becomesActive(*app));
}

TEST(FocusNoDisplay, FalseWithoutAServer) {
  {
    // Scoped so that this guard ends before the next one sets DISPLAY: first no display is named,
    // then one that can't be reached.
    EnvGuard none("DISPLAY", nullptr);
    EXPECT_FALSE(focusAppWindow({"Orvella+"}));
    EXPECT_TRUE(listWindows().empty());
  }
  EnvGuard nowhere("DISPLAY", ":987");
  EXPECT_FALSE(focusAppWindow({"Orvella+"}));
  EXPECT_TRUE(listWindows().empty());
}

TEST(FocusNoWindowManager, NoClientListNoWindows) {
  Xvfb x{XvfbOptions{"1280x800x24", 0, false, {}}};
  ASSERT_EQ(x.error(), "");
  EnvGuard display = x.useHere();
  // The window exists and its title matches, yet it can't be found, because the lookup relies on
  // the list a window manager keeps.
  auto w = x.makeWindow("Orvella+ unmanaged");
  ASSERT_TRUE(w);
  EXPECT_TRUE(listWindows().empty()) << "no _NET_CLIENT_LIST without a window manager";
  EXPECT_FALSE(focusAppWindow({"Orvella+"}));
}
