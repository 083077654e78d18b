// Opening the app in Debian's chromium on a private X display.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/browser.hpp"
#include "core/file_log.hpp"
#include "platform/platform.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
// A loopback port where nothing listens: the page fails at once and nothing leaves the machine.
int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Ends every process whose command line names the test's folder (chromium and its helpers).
void endAll(const std::string& folder, long browserPid) {
  if (browserPid > 0) {
    kill(-pid_t(browserPid), SIGTERM);  // chromium leads a process group of its own (setsid)
    waitPidExit(browserPid, 5s);
  }
  for (int round = 0; round < 20; ++round) {
    auto left = pidsWithArgument(folder);
    if (left.empty()) return;
    for (long pid : left) kill(pid_t(pid), SIGKILL);
    std::this_thread::sleep_for(100ms);
  }
}
}  // namespace

TEST(ChromiumAppWindow, OpenAppStartsDebiansChromiumWithTheAppArguments) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  Xvfb x;
  ASSERT_EQ(x.error(), "");
  struct Case {
    std::string file;
    std::vector<std::string> extra;  // between --app= and --class=
  } cases[] = {
      {"chromium\n", {}},
      {"chromium\nscale=1.25\nprofile=Work\n", {"--force-device-scale-factor=1.25", "--profile-directory=Work"}},
  };
  for (const Case& c : cases) {
    TempDir t;
    // Root needs --no-sandbox; the wrapper records what the launcher passed and adds it
    // (with the switches that keep chromium off the network) in front.
    fakeTool(t, "chromium", 0,
             "exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-background-networking "
             "--disable-component-update --disable-sync --no-first-run --no-default-browser-check \"$@\"\n");
    t.write("app/install/browser.txt", c.file);
    fs::create_directories(t.file("home"));
    EnvGuard display("DISPLAY", x.display());
    EnvGuard path("PATH", t.file("bin") + ":/usr/bin:/bin");
    EnvGuard home("HOME", t.file("home"));
    EnvGuard config("XDG_CONFIG_HOME", t.file("home/.config"));
    EnvGuard cache("XDG_CACHE_HOME", t.file("home/.cache"));
    EnvGuard state("XDG_STATE_HOME", t.file("state"));
    EnvGuard choice("VANTOREL_BROWSER", nullptr);
    EnvGuard noOpen("VANTOREL_NO_OPEN", nullptr);
    EnvGuard dialogs("ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log"));
    fileLog log(t.file("server.log"), "1", false);
    std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";

    EXPECT_EQ(openApp(t.file("app"), url, log), "chromium") << c.file;
    auto run = toolRun(t, "chromium");
    ASSERT_TRUE(run) << "the browser was not started";
    std::vector<std::string> want{"--app=" + url};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    want.push_back("--class=OrvellaPlus");
    EXPECT_EQ(run->args, want);
    EXPECT_TRUE(contains(readText(t.file("server.log")).value_or(""),
                         "] browser: chromium (" + t.file("bin/chromium") + " " + joinWith(want, " ") + ") \n"));

    // The same process becomes chromium itself, which ends its command line with those arguments.
    std::vector<std::string> cmd;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      cmd = procCmdline(run->pid);
      if (!cmd.empty() && endsWith(cmd[0], "/chromium") && cmd[0] != "/usr/bin/chromium") break;
    }
    ASSERT_GE(cmd.size(), want.size()) << "chromium did not start";
    EXPECT_EQ(cmd[0], "/usr/lib/chromium/chromium");
    EXPECT_EQ(std::vector<std::string>(cmd.end() - long(want.size()), cmd.end()), want);
    // --class names the app window's class on X.
    EXPECT_TRUE(x.waitForWindow({"--class", "^OrvellaPlus$"}, 30s)) << "no window of class OrvellaPlus";
    endAll(t.path(), run->pid);
  }
}
