// The real dialog programs on a private X display, answered with the keyboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "platform/platform.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
// The display, a home of the test's own and no dialog hook.
struct DesktopEnv {
  Xvfb x;
  TempDir t;
  EnvGuard display{"DISPLAY", x.display()};
  EnvGuard home{"HOME", t.file("home")};
  EnvGuard runtime{"XDG_RUNTIME_DIR", t.file("run")};
  EnvGuard noAccessibilityBus{"NO_AT_BRIDGE", "1"};
  EnvGuard log{"ORVELLAPLUS_DIALOG_LOG", nullptr};
  DesktopEnv() {
    fs::create_directories(t.file("home"));
    fs::create_directories(t.file("run"));
    chmod(t.file("run").c_str(), 0700);
  }
};

// Waits for a dialog call running in the background; ends what it started (found by an
// argument only it has) when it does not come back, so that a failing test cannot hang.
template <class T>
std::optional<T> finish(std::future<T>& call, const std::string& uniqueArgument, std::chrono::seconds wait = 10s) {
  if (call.wait_for(wait) == std::future_status::ready) return call.get();
  for (long pid : pidsWithArgument(uniqueArgument)) kill(pid_t(pid), SIGKILL);
  call.wait();
  return std::nullopt;
}
}  // namespace

TEST(ZenityDialog, AskBoxIsAnsweredByItsButtons) {
  DesktopEnv e;
  ASSERT_EQ(e.x.error(), "");
  EnvGuard path("PATH", "/usr/bin:/bin");
  ASSERT_EQ(lookPathAny({"zenity"}), "/usr/bin/zenity");
  struct Case {
    const char* key;
    bool want;
  } cases[] = {{"Return", true}, {"Escape", false}};
  int n = 0;
  for (const Case& c : cases) {
    // A title that begins with a dash is still the title.
    std::string title = "-Question " + std::to_string(getpid()) + "-" + std::to_string(++n);
    auto answer = std::async(std::launch::async,
                             [&] { return askBox(title, "Keep <b>this</b> & that?", "Keep", "Discard"); });
    auto window = e.x.waitForWindow({"--name", exactPattern(title)});
    EXPECT_TRUE(window) << "no window titled " << title;
    if (window) {
      EXPECT_TRUE(e.x.pressKey(*window, c.key));
    }
    auto got = finish(answer, "--title=" + title);
    ASSERT_TRUE(got) << "askBox did not return after " << c.key;
    EXPECT_EQ(*got, c.want) << c.key;
  }
}

TEST(ZenityDialog, MessageBoxReturnsWhenClosed) {
  DesktopEnv e;
  ASSERT_EQ(e.x.error(), "");
  EnvGuard path("PATH", "/usr/bin:/bin");
  std::string title = "Orvella+ message " + std::to_string(getpid());
  auto shown = std::async(std::launch::async, [&] {
    messageBox(title, "The update is ready.", true);
    return true;
  });
  auto window = e.x.waitForWindow({"--name", exactPattern(title)});
  EXPECT_TRUE(window) << "no window titled " << title;
  if (window) {
    EXPECT_NE(shown.wait_for(300ms), std::future_status::ready) << "returned while the message was on screen";
    EXPECT_TRUE(e.x.pressKey(*window, "Return"));
  }
  EXPECT_TRUE(finish(shown, "--title=" + title)) << "messageBox did not return";
}

TEST(XmessageDialog, DashLeadingTitleIsShownAndReturnAnswersOk) {
  DesktopEnv e;
  ASSERT_EQ(e.x.error(), "");
  ASSERT_TRUE(fs::exists("/usr/bin/xmessage"));
  // xmessage is the first dialog tool on this PATH.
  fs::create_directories(e.t.file("bin"));
  fs::create_symlink("/usr/bin/xmessage", e.t.file("bin/xmessage"));
  EnvGuard path("PATH", e.t.file("bin"));
  // Options of xmessage and its toolkit as title, text and label: had any been taken as an
  // option, xmessage would print its usage and end without a window.
  std::string marker = std::to_string(getpid());
  auto answer = std::async(std::launch::async, [&] { return askBox("-iconic", "-geometry " + marker, "-print", "No"); });
  auto window = e.x.waitForWindow({"--class", "Xmessage"});
  EXPECT_TRUE(window) << "xmessage showed no window";
  if (window) {
    EXPECT_TRUE(e.x.pressKey(*window, "Return"));
  }
  auto got = finish(answer, "-geometry " + marker);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}
