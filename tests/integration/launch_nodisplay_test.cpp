// The default launch without a display: no splash, so no minimum wait and no window wait;
// the temporary-folder warning; a server of this install that answers without its lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "core/app_url.hpp"
#include "core/config.hpp"
#include "net/probe.hpp"
#include "server/instance.hpp"
#include "support/fake_tools.hpp"
#include "support/http.hpp"
#include "support/mail_fixtures.hpp"
#include "support/process.hpp"
#include "support/raw_connection.hpp"
#include "support/server_process.hpp"
#include "support/tmpfs_mount.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;

namespace {
class NoDisplay : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", t.file("home")},
            {"XDG_STATE_HOME", t.file("home/state")},
            {"XDG_DATA_HOME", t.file("home/data")},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"VANTOREL_NO_OPEN", "1"},
            {"ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log")},
            {"ORVELLAPLUS_NO_SHORTCUTS", "1"}};
  }
  ProcResult start(const std::string& app) const {
    return runProgram(launcherExe(), {"--root", app, "--port", std::to_string(port)}, env());
  }
  int stop(const std::string& app) const {
    return runProgram(launcherExe(), {"--root", app, "--port", std::to_string(port), "--stop"}, env()).exitCode;
  }
  std::string state(const std::string& name) const {
    return readFile(t.file("home/state/Orvella/" + name)).value_or("");
  }
  std::string dialogs() const { return readFile(t.file("dialogs.log")).value_or(""); }

  TempDir t;
  int port = freeLoopbackPort();
};

std::vector<std::string> lastBlockSteps(const std::string& log) {
  std::vector<std::string> steps;
  for (const std::string& line : splitOn(log, '\n')) {
    if (startsWith(line, "--- ")) steps.clear();
    else if (line.size() > 11) steps.push_back(line.substr(11));
  }
  return steps;
}

std::string warning(const std::string& folder) {
  return "=== Orvella+ []\nOrvella+ is running from a temporary folder:\n  " + folder +
         "\n\nIt may be deleted. Extract (copy) the whole folder somewhere permanent, e.g. your Home folder, and run "
         "the installer there.\n";
}
}  // namespace

TEST_F(NoDisplay, StartsTheServerAndOpensTheAppWithoutSplashOrWaits) {
  makeAppFolder(t);
  ProcResult r = start(t.file("app"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lastBlockSteps(state("launch.log")),
            (std::vector<std::string>{"no native splash on this system (the app window shows its own start-up screen)",
                                      "Starting local server...", "Waiting for the server...", "Launching browser...",
                                      "browser: off"}));
  EXPECT_EQ(http(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}}).status, 200) << "the server runs on";
  EXPECT_EQ(stop(t.file("app")), 0);
}

TEST_F(NoDisplay, TheTemporaryFolderWarningComesOncePerFolder) {
  makeAppFolder(t, "a");
  makeAppFolder(t, "b");
  struct Step {
    std::string folder;
    bool warns;
  } steps[] = {{t.file("a"), true}, {t.file("a"), false}, {t.file("b"), true}, {t.file("a"), true}};
  std::string expected;
  for (const Step& s : steps) {
    // A stopped server leaves its port in TIME_WAIT for a while: each start takes a fresh one.
    port = freeLoopbackPort();
    EXPECT_EQ(start(s.folder).exitCode, 0);
    EXPECT_EQ(stop(s.folder), 0);
    if (s.warns) expected += warning(s.folder);
    EXPECT_EQ(dialogs(), expected) << s.folder;
    EXPECT_EQ(state("temp-warned.txt"), s.folder + "\n");
  }
}

TEST_F(NoDisplay, AServerOfThisFolderWithoutItsLockIsUsedNotDoubled) {
  makeAppFolder(t);
  std::string app = t.file("app");
  // A folder where the lock file belongs: the server's lock attempt fails and it runs without.
  std::filesystem::create_directories(t.file("home/state/Orvella/instance-" + instanceHash(app) + ".lock"));
  ServerProcess server(app, t.file("home"), port);
  ASSERT_TRUE(server.up());
  ProcResult r = start(app);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> steps = lastBlockSteps(state("launch.log"));
  EXPECT_NE(std::find(steps.begin(), steps.end(), "server was already running"), steps.end()) << state("launch.log");
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "Waiting for the server..."), steps.end());
  EXPECT_EQ(steps.back(), "browser: off");
  std::string log = state("server.log");
  EXPECT_EQ(log.find("] started ("), log.rfind("] started (")) << "one server only";
}

// Another user's program on the port, on [::1] alone or answering on 127.0.0.1 as this
// product's server would: the launch and --open show the port message and exit 2, no browser
// is opened at that port, and the program is sent no request.
TEST_F(NoDisplay, APortHeldByAnotherUserIsTaken) {
  makeAppFolder(t);
  std::string app = t.file("app");
  const struct {
    const char* address;
    std::string reply;
  } cases[] = {{"::1", ""}, {"127.0.0.1", NobodyListener::appLikeReply()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    port = freeLoopbackPort();
    NobodyListener other(c.address, port, c.reply);
    ASSERT_TRUE(other.ready());
    std::string message = strf("=== Orvella+ []\nOrvella+ couldn't start: another program is using port %d.\n\nClose it (or "
                               "restart the computer) and try again, or change port= in install/install.ini.\n",
                               port);
    EXPECT_EQ(start(app).exitCode, 2);
    std::vector<std::string> steps = lastBlockSteps(state("launch.log"));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "The server did not start") << state("launch.log");
    EXPECT_TRUE(endsWith(dialogs(), message)) << dialogs();  // after the temporary-folder warning
    std::string before = dialogs();
    ProcResult opened = runProgram(launcherExe(), {"--root", app, "--port", std::to_string(port), "--open"}, env());
    EXPECT_EQ(opened.exitCode, 2);
    EXPECT_EQ(dialogs(), before + message);
    for (const std::string& bytes : other.received()) EXPECT_EQ(bytes, "") << "sent to the port's holder";
    stop(app);  // a server that started after all
  }
}

// A state folder that cannot be written (a file in its place, a read-only file system there):
// the start says so once, in a sentence, and goes on.
TEST_F(NoDisplay, AStateFolderThatCannotBeWrittenIsToldAtStart) {
  makeAppFolder(t);
  std::string app = t.file("app"), folder = t.file("home/state/Orvella");
  struct Case {
    std::string how, reason;
  } cases[] = {{"file", "Not a directory"}, {"read-only", "Read-only file system"}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::remove(t.file("dialogs.log"));
    std::unique_ptr<TmpfsMount> mount;
    if (c.how == "file") {
      t.write("home/state/Orvella", "");
    } else {
      mount = std::make_unique<TmpfsMount>(folder);
      ASSERT_TRUE(mount->ok() && mount->readOnly()) << mount->error();
    }
    ProcResult r = start(app);
    EXPECT_EQ(r.exitCode, 0) << c.how << ": " << r.err;
    std::string told = "=== Orvella+ []\nOrvella+ can't write to its state folder " + folder + " (" + c.reason +
                       "): until that folder can be written, it can't keep its settings, logs or updates.\n";
    std::string shown = dialogs();
    size_t at = shown.find(told);
    EXPECT_NE(at, std::string::npos) << c.how << ":\n" << shown;
    EXPECT_EQ(shown.find(told, at + 1), std::string::npos) << c.how << ": told twice";
    EXPECT_EQ(stop(app), 0) << c.how;
  }
}

// Where no dialog can be shown, neither for want of a screen nor of a dialog program, the
// message reaches standard error and the exit code stays; a start without a screen starts
// neither a server nor a browser that could not show; the first-start offer that could not be
// shown is not recorded as declined.
TEST_F(NoDisplay, WithoutAnyDialogTheStartTellsTheTerminal) {
  makeAppFolder(t);
  writeExecutable(t, "bin/brave-browser", "#!/bin/sh\nexit 0\n");  // found before the system's browsers
  auto e = env();
  e["PATH"] = t.file("bin");
  for (const char* unset : {"VANTOREL_NO_OPEN", "ORVELLAPLUS_DIALOG_LOG", "ORVELLAPLUS_NO_SHORTCUTS"}) e[unset] = std::nullopt;
  std::string noDisplay = "Orvella+ can't open its window: there is no display here.\n\nStart it on a desktop, or run it "
                          "in a terminal with --serve: its local server then runs there, at " +
                          appURL(t.file("home/state/Orvella"), port) + ", until you close that terminal.\n";
  {
    ProcResult r = runProgram(launcherExe(), {"--root", t.file("app"), "--port", std::to_string(port)}, e);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find(noDisplay), std::string::npos) << r.err;
    EXPECT_EQ(lastBlockSteps(state("launch.log")), (std::vector<std::string>{"no display to show the app window on"}));
    EXPECT_FALSE(testUp(port, 300ms)) << "a server was left running";
    stop(t.file("app"));
  }
  {
    // A display name with no X server behind it, no dialog program, and the port held.
    e["DISPLAY"] = ":987";
    port = freeLoopbackPort();
    NobodyListener other("127.0.0.1", port, "");
    ASSERT_TRUE(other.ready());
    ProcResult r = runProgram(launcherExe(), {"--root", t.file("app"), "--port", std::to_string(port)}, e);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(strf("Orvella+ couldn't start: another program is using port %d.\n", port)), std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(t.file("home/state/Orvella/linux-shortcuts.txt")))
      << state("linux-shortcuts.txt");
}

// --serve without a screen says, beside "Keep this window open", that no browser was opened.
TEST_F(NoDisplay, ServeSaysThatNoBrowserCouldBeOpened) {
  makeAppFolder(t);
  writeExecutable(t, "bin/brave-browser", "#!/bin/sh\nexit 0\n");
  auto e = env();
  e["PATH"] = t.file("bin");
  e["VANTOREL_NO_OPEN"] = std::nullopt;
  PipedChild serve({launcherExe(), "--serve", "--root", t.file("app"), "--port", std::to_string(port), "--idle", "0"}, e);
  ASSERT_TRUE(serve.started());
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(serve.readLine(30000).value_or("(nothing)"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "", "  Orvella+ is running at " + appURL(t.file("home/state/Orvella"), port),
                       "  Keep this window open while you use the app (minimize it). Close it to stop.", "",
                       "  No browser could be opened (there is no display here): open the address above in a browser."}));
  EXPECT_EQ(stop(t.file("app")), 0);
}

// This install's server holds the lock while another user's program answers on the port it
// names (as when the port was let go during a stop): the start says the port is taken and
// opens nothing at it; the program is sent no request.
TEST_F(NoDisplay, ASecondLaunchWhoseServerIsAnotherUsersSaysThePortIsTaken) {
  makeAppFolder(t);
  std::string app = t.file("app");
  EnvGuard home("HOME", t.file("home"));
  EnvGuard stateHome("XDG_STATE_HOME", t.file("home/state"));
  heldInstance held = holdInstance(app, port, readInstallConfig(app));
  ASSERT_TRUE(held.held);
  NobodyListener other("127.0.0.1", port, NobodyListener::appLikeReply());
  ASSERT_TRUE(other.ready());
  EXPECT_EQ(start(app).exitCode, 2);
  EXPECT_TRUE(endsWith(dialogs(), strf("Orvella+ couldn't start: another program is using port %d.\n\nClose it (or restart "
                                       "the computer) and try again, or change port= in install/install.ini.\n",
                                       port)))
      << dialogs();
  std::string log = state("server.log");
  EXPECT_TRUE(contains(log, strf("port %d is used by another program", port))) << log;
  EXPECT_FALSE(contains(log, "second launch:")) << log;
  for (const std::string& bytes : other.received()) EXPECT_EQ(bytes, "") << "sent to the port's holder";
  held.release();
}

// A start while this install's server drains its last requests after a stop: it finds the
// lock held and no answer, waits for that server to end and starts the app anew, rather than
// opening a window at a port that is about to be free.
TEST_F(NoDisplay, AStartDuringAStopsDrainStartsTheAppAnew) {
  makeAppFolder(t);
  std::string app = t.file("app");
  t.write("app/data/vault.json", R"({"revision":1})");
  ASSERT_EQ(start(app).exitCode, 0);
  auto info = [&] { return jsonParse(http(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}}).body); };
  auto first = info();
  ASSERT_TRUE(first && first->is_object());
  long long firstPid = jint(first->as_object(), "pid").value_or(0);
  std::string token = jstring(jsonParse(http(port, "GET", "/__update/info", {{"X-App-Brand", "1"}}).body)->as_object(),
                              "token").value_or("");
  RawConnection trickle(port);
  trickle.send(strf("POST /__data/write?name=vault.json HTTP/1.1\r\nHost: localhost:%d\r\nOrigin: http://localhost:%d\r\n"
                    "X-Update-Token: %s\r\nContent-Length: 1000\r\n\r\n{",
                    port, port, token));
  auto writing = [&] {
    for (const auto& e : std::filesystem::directory_iterator(t.file("app/data")))
      if (endsWith(e.path().string(), ".part")) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !writing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(writing());
  std::string shutdownToken = jstring(jsonParse(state("server.json"))->as_object(), "token").value_or("");
  ASSERT_EQ(http(port, "POST", "/__shutdown", {{"X-Vantorel-Token", shutdownToken}}).body, "bye");
  // The drain has begun once the page is no longer served.
  for (int i = 0; i < 1000 && http(port, "GET", "/index.html").status == 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    EnvGuard stateHome("XDG_STATE_HOME", t.file("home/state"));
    ASSERT_TRUE(runningInstance(app, readInstallConfig(app)).running) << "the drain ended before the start";
  }
  ProcResult again = start(app);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  std::string log = state("server.log");
  EXPECT_FALSE(contains(log, "no open window")) << log;
  std::vector<std::string> steps = lastBlockSteps(state("launch.log"));
  EXPECT_NE(std::find(steps.begin(), steps.end(), "that server has stopped"), steps.end()) << state("launch.log");
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Waiting for the server..."), steps.end()) << state("launch.log");
  auto now = info();
  ASSERT_TRUE(now && now->is_object()) << "no server of this install answers";
  EXPECT_NE(jint(now->as_object(), "pid").value_or(0), firstPid);
  EXPECT_EQ(stop(app), 0);
}

// `--open` with nothing running starts the app as a plain start does: its own server holds
// the port before the browser is sent there.
TEST_F(NoDisplay, OpenWithNothingRunningStartsTheApp) {
  makeAppFolder(t);
  std::string app = t.file("app");
  ProcResult r = runProgram(launcherExe(), {"--root", app, "--port", std::to_string(port), "--open"}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lastBlockSteps(state("launch.log")),
            (std::vector<std::string>{"no native splash on this system (the app window shows its own start-up screen)",
                                      "Starting local server...", "Waiting for the server...", "Launching browser...",
                                      "browser: off"}));
  HttpResult info = http(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}});
  EXPECT_EQ(info.status, 200) << "no server of this install answers";
  // With the server up, --open only opens.
  std::string blocks = state("launch.log");
  EXPECT_EQ(runProgram(launcherExe(), {"--root", app, "--port", std::to_string(port), "--open"}, env()).exitCode, 0);
  EXPECT_EQ(state("launch.log"), blocks);
  EXPECT_EQ(stop(app), 0);
}

// The state folder holds when and where the app opens: it is the user's alone. A new one is
// made so; an older one (made readable to all) is tightened at the next start, links left
// as they are.
TEST_F(NoDisplay, TheStateFolderIsTheUsersAlone) {
  makeAppFolder(t);
  std::string app = t.file("app"), folder = t.file("home/state/Orvella");
  auto modesIn = [&] {
    std::map<std::string, unsigned> modes;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      if (e.is_symlink()) continue;
      modes[e.path().lexically_relative(folder).string()] = fileMode(e.path().string());
    }
    return modes;
  };
  auto expectPrivate = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(fileMode(folder), 0700u);
    auto modes = modesIn();
    EXPECT_GE(modes.size(), 5u);
    for (const auto& [name, mode] : modes)
      EXPECT_EQ(mode, std::filesystem::is_directory(folder + "/" + name) ? 0700u : 0600u) << name;
  };
  ScopedUmask open(022);
  ASSERT_EQ(start(app).exitCode, 0);
  ASSERT_EQ(http(port, "GET", "/__update/info?wait=1", {{"X-App-Brand", "1"}}).status, 200);  // update/tab-seen
  ASSERT_EQ(http(port, "POST", "/__addr/mode", {{"X-App-Brand", "1"}, {"Origin", "http://localhost:" + std::to_string(port)}},
                 "ip")
                .status,
            200);
  EXPECT_EQ(stop(app), 0);
  expectPrivate("made new");

  // As an older version left it: everything readable to all, and a link to a file elsewhere.
  for (const auto& [name, mode] : modesIn()) chmod((folder + "/" + name).c_str(), mode == 0700 ? 0755 : 0644);
  chmod(folder.c_str(), 0755);
  std::string elsewhere = t.write("elsewhere.txt", "x");
  chmod(elsewhere.c_str(), 0644);
  std::filesystem::create_symlink(elsewhere, folder + "/link.txt");
  ASSERT_EQ(start(app).exitCode, 0);
  expectPrivate("tightened");
  EXPECT_EQ(fileMode(elsewhere), 0644u);
  EXPECT_EQ(stop(app), 0);
}
