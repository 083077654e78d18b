// Launches that cannot bring a server of their own install up, on a private desktop with
// the splash: the dialog (through the dialog log), the log line, the timeline and exit 2.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/launch_fixture.hpp"
#include "support/server_process.hpp"

using namespace std::chrono_literals;

namespace {
// Another program on the port: it takes connections and closes them without a word.
class SilentListener {
 public:
  explicit SilentListener(int port, std::function<void()> onFirst = {}) : onFirst_(std::move(onFirst)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // the launcher must not inherit it
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_ && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (++accepted_ == 1 && onFirst_) {
        onFirst_();
        // Gone without a trace: a reset leaves no TIME_WAIT that would keep the port bound.
        linger hard{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(c);
        close(fd_);
        fd_ = -1;
        return;
      }
      close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::function<void()> onFirst_;
  std::thread thread_;
};

std::string dialogEntry(const std::string& text) { return "=== Orvella+ []\n" + text + "\n"; }

class LaunchFail : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.x.error(), "");
    makeAppFolder(d.t);
    d.app = d.t.file("app");
  }
  LaunchBlock onlyBlock() {
    auto blocks = launchBlocks(d.file("launch.log"));
    EXPECT_EQ(blocks.size(), 1u) << d.file("launch.log");
    return blocks.empty() ? LaunchBlock{} : blocks[0];
  }
  LaunchDesktop d;
};
}  // namespace

TEST_F(LaunchFail, PortHeldByAnotherProgramGetsOneSecondLookThenTheDialog) {
  SilentListener other(d.port);
  ASSERT_TRUE(other.ok());
  ProcResult r = d.start();
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(other.accepted(), 2) << "the first look and exactly one second look";
  EXPECT_TRUE(contains(d.dialogs(), dialogEntry(strf("Orvella+ couldn't start: another program is using port %d.\n\n"
                                                     "Close it (or restart the computer) and try again, or change "
                                                     "port= in install/install.ini.",
                                                     d.port))))
      << d.dialogs();
  EXPECT_TRUE(contains(d.file("server.log"), strf("] port %d is used by another program\n", d.port)));
  EXPECT_FALSE(contains(d.file("server.log"), "started (")) << "no server was started";
  LaunchBlock b = onlyBlock();
  ASSERT_FALSE(b.steps.empty());
  EXPECT_EQ(b.steps.front().text, "splash shown");
  EXPECT_EQ(b.steps.back().text, "The server did not start");
  EXPECT_GE(b.at("The server did not start") - b.at("Starting local server..."), 700);
}

TEST_F(LaunchFail, AServerOfAnotherAppFolderOnThePortGivesTheOtherCopyDialog) {
  makeAppFolder(d.t, "other");
  ServerProcess other(d.t.file("other"), d.home(), d.port);
  ASSERT_TRUE(other.up());
  ProcResult r = d.start();
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(contains(d.dialogs(),
                       dialogEntry(strf("Orvella+ couldn't start: another copy of Orvella+ (a different business or "
                                        "folder) is already using port %d on this computer.\n\nChange port= in "
                                        "install/install.ini of one of them so each business has its own port.",
                                        d.port))))
      << d.dialogs();
  std::string log = d.file("server.log");
  EXPECT_TRUE(contains(log, strf("] port %d is used by another Orvella+ folder\n", d.port))) << log;
  size_t starts = 0;
  for (size_t at = 0; (at = log.find("] started (", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u) << "only the other folder's server";
  LaunchBlock b = onlyBlock();
  ASSERT_FALSE(b.steps.empty());
  EXPECT_EQ(b.steps.back().text, "Another copy is using this port");
  EXPECT_EQ(b.at("Waiting for the server..."), -1);
}

// The launcher's own program is gone by the time it starts the server (removed while the
// launcher's first probe waits for an answer), so the detached start fails and the launch
// runs into its time-out. Takes the whole 23 s readiness budget.
TEST_F(LaunchFail, AServerThatCannotStartEndsInTheTimeOutMessageWithTheLogPath) {
  std::string copy = d.t.file("bin2/orvellaplus");
  std::filesystem::create_directories(d.t.file("bin2"));
  std::filesystem::copy_file(launcherExe(), copy);
  SilentListener first(d.port, [&] { std::filesystem::remove(copy); });
  ASSERT_TRUE(first.ok());
  ProcResult r = d.start({}, copy);
  EXPECT_EQ(r.exitCode, 2);
  std::string log = d.file("server.log");
  EXPECT_TRUE(contains(log, "] couldn't start the server: ")) << log;
  EXPECT_TRUE(contains(d.dialogs(), dialogEntry("Orvella+ didn't start within 20 seconds.\n\nLog: " + d.stateDir() +
                                                "/server.log")))
      << d.dialogs();
  LaunchBlock b = onlyBlock();
  ASSERT_FALSE(b.steps.empty());
  EXPECT_EQ(b.steps.back().text, "The server did not start");
  EXPECT_GE(b.at("The server did not start"), 23000);
  EXPECT_LT(b.at("The server did not start"), 26000);
  EXPECT_NE(b.at("Waiting for the server..."), -1);
}

// The server comes up but the browser cannot start (as chromium run by root without its
// sandbox switch): the launch says so with the browser's own error line instead of waiting
// out the window wait, and exits 3.
TEST_F(LaunchFail, ABrowserThatEndsAtOnceWithAnErrorIsReported) {
  writeExecutable(d.t, "bin/chromium",
                  "#!/bin/sh\n"
                  "echo 'Fontconfig warning: no fonts here' >&2\n"
                  "echo '[41:41:1217/053000.123456:ERROR:zygote_host_impl_linux.cc(101)] Running as root without "
                  "--no-sandbox is not supported. See https://crbug.com/638180.' >&2\n"
                  "exit 1\n");
  ProcResult r = d.start();
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(contains(d.dialogs(),
                       dialogEntry(strf("Orvella+ couldn't open its window: the browser (chromium) ended at once with "
                                        "an error:\n  Running as root without --no-sandbox is not supported. See "
                                        "https://crbug.com/638180.\n\nThe app itself is running: you can open "
                                        "http://localhost:%d/__addr/move in another browser.",
                                        d.port))))
      << d.dialogs();
  EXPECT_TRUE(contains(d.file("server.log"), "] the app window did not open: ended at once with an error:"))
      << d.file("server.log");
  LaunchBlock b = onlyBlock();
  ASSERT_FALSE(b.steps.empty());
  EXPECT_EQ(b.steps.back().text, "browser ended at once (exit code 1)");
  EXPECT_LT(b.at("browser ended at once (exit code 1)") - b.at("Waiting for the app window..."), 10000)
      << "it waited for a window that could not come";
}
