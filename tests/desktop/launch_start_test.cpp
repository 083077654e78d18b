// A plain start of the assembled demo app on a private desktop: splash, detached server,
// chromium's app window, launch.log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/temp_place.hpp"
#include "desktop/launch_fixture.hpp"
#include "support/server_process.hpp"

using namespace std::chrono_literals;

namespace {
std::string artifactsDir() {
  std::string dir = std::string(LAUNCHER_BIN_DIR) + "/../test-artifacts";
  std::filesystem::create_directories(dir);
  return std::filesystem::weakly_canonical(dir).string();
}

std::vector<std::string> visibleWindows(const Xvfb& x, const std::vector<std::string>& search) {
  std::vector<std::string> args{"search", "--onlyvisible"};
  args.insert(args.end(), search.begin(), search.end());
  std::vector<std::string> ids;
  for (const std::string& id : splitOn(x.xdotool(args).out, '\n'))
    if (!id.empty()) ids.push_back(id);
  return ids;
}
}  // namespace

TEST(LaunchStart, PlainStartShowsTheSplashStartsTheServerOpensTheAppWindowAndExits0) {
  LaunchDesktop d;
  ASSERT_EQ(d.x.error(), "");
  // The browser starts once the splash has been seen here: the splash stays until the app
  // window shows, and no window of the browser comes and goes while it is looked for.
  std::string mayStart = d.t.file("browser-may-start");
  std::filesystem::rename(d.t.file("bin/chromium"), d.t.file("bin/chromium-real"));
  writeExecutable(d.t, "bin/chromium",
                  "#!/bin/sh\nwhile [ ! -e '" + mayStart + "' ]; do sleep 0.05; done\nexec '" +
                      d.t.file("bin/chromium-real") + "' \"$@\"\n");
  ProcResult r;
  std::atomic<bool> done{false};
  std::thread launcher([&] {
    r = d.start();
    done = true;
  });

  // The splash, while it shows: screenshot for people to look at.
  std::optional<std::string> splash;
  Xvfb::waitUntil(
      [&] { return done || (splash = d.x.waitForWindow({"--classname", "^orvellaplus-splash$"}, 100ms)); }, 60s);
  EXPECT_TRUE(splash) << "no splash window seen\n" << d.file("launch.log");
  if (splash) {
    std::this_thread::sleep_for(500ms);  // a few frames of the bar
    std::string png = artifactsDir() + "/launch-splash.png";
    ProcResult shot = d.x.run("import", {"-window", "root", png});
    EXPECT_EQ(shot.exitCode, 0) << shot.err;
    EXPECT_EQ(d.x.xdotool({"getwindowname", *splash}).out, "Orvella+\n");
  }
  d.t.write("browser-may-start", "");
  launcher.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // One block, the steps of a start with a splash in their order.
  auto blocks = launchBlocks(d.file("launch.log"));
  ASSERT_EQ(blocks.size(), 1u) << d.file("launch.log");
  const LaunchBlock& b = blocks[0];
  EXPECT_TRUE(endsWith(b.header, "  launch (Native launcher 126, linux-amd64)")) << b.header;
  std::vector<std::string> steps = b.texts();
  ASSERT_EQ(steps.size(), 10u) << d.file("launch.log");
  EXPECT_EQ(steps[0], "splash shown");
  EXPECT_TRUE(startsWith(steps[1], "splash scale 1.00 (")) << steps[1];
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 2, steps.end()),
            (std::vector<std::string>{"logo / name / version loaded", "Starting local server...",
                                      "Waiting for the server...", "Server ready", "Launching browser...",
                                      "browser: chromium", "Waiting for the app window...", "app window appeared"}));
  // The splash stays at least 3 s; the browser starts only then.
  EXPECT_GE(b.at("Launching browser...") - b.at("splash shown"), 3000) << d.file("launch.log");

  // The server runs on, detached, as a copy of the launcher started in the app folder.
  long long pid = d.serverPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(procCmdline(pid),
            (std::vector<std::string>{launcherExe(), "--serve", "--no-open", "--port", std::to_string(d.port), "--idle",
                                      "30", "--root", demoAppDir()}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), demoAppDir());
  auto stat = procStat(pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->session, pid) << "the server leads a session of its own";
  EXPECT_TRUE(contains(d.file("server.log"), strf("] browser: chromium (%s --app=http://localhost:%d/__addr/move",
                                                   d.t.file("bin/chromium"), d.port)));

  // The app window is there (chromium's, of the class it was given); the splash is gone. The
  // launch saw its title in the window list, which on a loaded machine can come a moment
  // before the window is mapped.
  (void)d.x.waitForWindow({"--class", "^OrvellaPlus$"}, 20s);
  std::vector<std::string> app = visibleWindows(d.x, {"--class", "^OrvellaPlus$"});
  ASSERT_EQ(app.size(), 1u);
  std::string title = d.x.xdotool({"getwindowname", app[0]}).out;
  EXPECT_TRUE(contains(title, "Orvella+") || contains(title, strf("localhost:%d", d.port))) << title;
  long browser = std::atol(d.x.xdotool({"getwindowpid", app[0]}).out.c_str());
  std::vector<std::string> cmd = procCmdline(browser);
  // The move page, with a value of this open.
  std::string moveURL = strf("--app=http://localhost:%d/__addr/move?o=", d.port);
  EXPECT_NE(std::find_if(cmd.begin(), cmd.end(), [&](const std::string& a) { return startsWith(a, moveURL); }), cmd.end())
      << joinWith(cmd, " ");
  EXPECT_TRUE(visibleWindows(d.x, {"--classname", "^orvellaplus-splash$"}).empty());
  // A checkout in a temporary place (as CI's may be) gets the one warning; nothing else.
  std::string expected;
  if (tempLike(demoAppDir()))
    expected = "=== Orvella+ []\nOrvella+ is running from a temporary folder:\n  " + demoAppDir() +
               "\n\nIt may be deleted. Extract (copy) the whole folder somewhere permanent, e.g. your Home folder, "
               "and run the installer there.\n";
  EXPECT_EQ(d.dialogs(), expected);
}

TEST(LaunchStart, TheLaunchersOwnWarningNeverCountsAsTheAppWindow) {
  // The temporary-place warning is titled with the app's name; with a browser that shows no
  // window at all, the splash must wait the full time instead of taking the warning for it,
  // and then say that the window did not open.
  LaunchDesktop d;
  ASSERT_EQ(d.x.error(), "");
  makeAppFolder(d.t);
  d.app = d.t.file("app");
  ASSERT_TRUE(tempLike(d.app)) << d.app;
  writeExecutable(d.t, "bin/chromium", "#!/bin/sh\nexec /bin/sleep 60\n");
  auto env = d.env();
  env["ORVELLAPLUS_DIALOG_LOG"] = std::nullopt;  // the real dialogs, shown by zenity
  env["NO_AT_BRIDGE"] = "1";
  ProcResult r;
  std::atomic<bool> done{false};
  std::thread launcher([&] {
    r = runProgram(launcherExe(), {"--root", d.app, "--port", std::to_string(d.port)}, env, "", 90);
    done = true;
  });
  auto warning = d.x.waitForWindow({"--classname", "^zenity$"}, 15s);
  EXPECT_TRUE(warning) << "the warning was not on the screen";
  // After the window wait, a second dialog: the message that the window did not open.
  std::optional<std::string> message;
  Xvfb::waitUntil(
      [&] {
        for (const std::string& id : visibleWindows(d.x, {"--classname", "^zenity$"}))
          if (!warning || id != *warning) message = id;
        return message || done;
      },
      60s);
  EXPECT_TRUE(message) << "no message that the window did not open";
  if (message) {
    EXPECT_TRUE(d.x.pressKey(*message, "Return"));
  }
  launcher.join();
  EXPECT_EQ(r.exitCode, 3) << r.err;
  auto blocks = launchBlocks(d.file("launch.log"));
  ASSERT_EQ(blocks.size(), 1u) << d.file("launch.log");
  std::vector<std::string> steps = blocks[0].texts();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[steps.size() - 2], "Waiting for the app window...");
  EXPECT_EQ(steps.back(), "gave up waiting for the window (20 s)") << d.file("launch.log");
  EXPECT_TRUE(contains(d.file("server.log"), "] the app window did not open: showed no window within 20 seconds.\n"))
      << d.file("server.log");
}

// The first-start shortcut question waits for the user before the splash: an answer that
// comes after the whole readiness budget has gone by must not make the server count as
// failed. Answered "Not now" (Escape) 30 s after the start, through zenity; the app folder
// lies outside the temporary places, so no other dialog has reason to come.
TEST(LaunchStart, AFirstStartQuestionAnsweredSlowlyStillOpensTheApp) {
  LaunchDesktop d;
  ASSERT_EQ(d.x.error(), "");
  d.appOutsideTemporaryPlaces();
  ASSERT_FALSE(tempLike(d.app)) << d.app;
  auto env = d.env();
  env["ORVELLAPLUS_NO_SHORTCUTS"] = std::nullopt;  // the offer is made
  env["ORVELLAPLUS_DIALOG_LOG"] = std::nullopt;    // by zenity
  env["NO_AT_BRIDGE"] = "1";
  ProcResult r;
  std::atomic<bool> done{false};
  auto started = std::chrono::steady_clock::now();
  std::thread launcher([&] {
    r = runProgram(launcherExe(), {"--root", d.app, "--port", std::to_string(d.port)}, env, "", 120);
    done = true;
  });
  auto question = d.x.waitForWindow({"--classname", "^zenity$"}, 20s);
  EXPECT_TRUE(question) << "no question on the screen";
  if (question) {
    std::this_thread::sleep_until(started + 30s);
    EXPECT_TRUE(d.x.pressKey(*question, "Escape"));  // Not now
    // No message may follow (such as a port said to be in use); one that does is closed.
    std::optional<std::string> message;
    Xvfb::waitUntil(
        [&] {
          for (const std::string& id : visibleWindows(d.x, {"--classname", "^zenity$"}))
            if (id != *question) message = id;
          return message || done;
        },
        60s);
    EXPECT_FALSE(message) << "a message came up after the answer\n" << d.file("server.log");
    if (message) {
      EXPECT_TRUE(d.x.pressKey(*message, "Return"));
    }
  }
  launcher.join();
  EXPECT_EQ(r.exitCode, 0) << d.file("launch.log") << d.file("server.log");
  auto blocks = launchBlocks(d.file("launch.log"));
  ASSERT_EQ(blocks.size(), 1u) << d.file("launch.log");
  EXPECT_GE(blocks[0].at("splash shown"), 25000) << "the answer came after the readiness budget\n" << d.file("launch.log");
  EXPECT_NE(blocks[0].at("app window appeared"), -1) << d.file("launch.log");
  EXPECT_EQ(blocks[0].at("The server did not start"), -1) << d.file("launch.log");
  EXPECT_TRUE(startsWith(d.file("linux-shortcuts.txt"), "declined ")) << d.file("linux-shortcuts.txt");
}

// The menu entry's upkeep (here a desktop tool that takes 4 s) runs beside the splash, and
// the launcher still waits for it before it exits.
TEST(LaunchStart, MenuEntryUpkeepDoesNotHoldTheSplashBack) {
  LaunchDesktop d;
  ASSERT_EQ(d.x.error(), "");
  std::string menu = d.home() + "/data/applications/orvellaplus-orvella.desktop";
  ASSERT_TRUE(makeDirMode(parentDir(menu), 0755));
  ASSERT_TRUE(writeFileMode(menu, "[Desktop Entry]\nName=an entry of an older version\n", 0644, false));
  writeExecutable(d.t, "bin/xdg-desktop-menu", "#!/bin/sh\nsleep 4\necho done > '" + d.t.file("refreshed") + "'\n");

  ProcResult r = d.start();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto blocks = launchBlocks(d.file("launch.log"));
  ASSERT_EQ(blocks.size(), 1u) << d.file("launch.log");
  long shown = blocks[0].at("splash shown");
  EXPECT_GE(shown, 0) << d.file("launch.log");
  EXPECT_LT(shown, 3000) << "the splash waited for the menu tools\n" << d.file("launch.log");
  EXPECT_EQ(readFile(d.t.file("refreshed")).value_or(""), "done\n") << "the launcher ended before its upkeep";
  EXPECT_TRUE(contains(readFile(menu).value_or(""), "X-OrvellaPlus-Root=" + d.app + "\n")) << "the entry was brought up to date";
}
