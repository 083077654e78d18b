/*
 * Runs the launcher as a child process with different command lines and compares its exit code,
 * its output and the files it leaves behind. Tests that could touch the user's folders build a
 * TempDir, pass isolated() as the environment and then look inside that folder for the dialog log
 * or the state folder. The early tests pass no environment, as they ask for plain text output or
 * give a command line that must be refused. One test starts a live server, so it must also stop
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace {
// An environment that keeps the launcher away from the machine's own places.
std::map<std::string, std::optional<std::string>> isolated(const TempDir& t) {
  // Each path lies inside the test's own TempDir, so a file found there later was made by that
  // test's runs. The short PATH keeps out tools from other folders of the machine.
  return {{"HOME", t.file("home")},
          {"XDG_STATE_HOME", t.file("state")},
          {"XDG_DATA_HOME", t.file("data")},
          {"ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log")},
          {"VANTOREL_NO_OPEN", "1"},
          {"PATH", "/usr/bin:/bin"}};
}
}  // namespace

TEST(Run, IdentityAndVersion) {
  // The key picks which launcher is run. With both --version and --identity given, the identity
  // line wins and no version is printed. A single dash works as well as two, and a -psn_ argument
  // after --version changes nothing.
  struct Case {
    std::string key;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"orvellaplus", {"--identity"},
       "name=Orvella+ id=OrvellaPlus key=orvellaplus env=ORVELLAPLUS state=Orvella port=8767 bundle=com.kelvaro.orvellaplus\n"},
      {"orvellaplus", {"--version", "--identity"},
       "name=Orvella+ id=OrvellaPlus key=orvellaplus env=ORVELLAPLUS state=Orvella port=8767 bundle=com.kelvaro.orvellaplus\n"},
      {"stavrixplus", {"-identity"},
       "name=Stavrix+ id=StavrixPlus key=stavrixplus env=STAVRIXPLUS state=Stavrix port=8777 bundle=com.kelvaro.stavrixplus\n"},
      {"orvellaplus", {"--version"}, "Orvella+ launcher 126 (linux-amd64)\n"},
      {"stavrixplus", {"--version", "-psn_0_1234"}, "Stavrix+ launcher 30 (linux-amd64)\n"},
  };
  for (const auto& c : cases) {
    ProcResult r = runProgram(launcherExe(c.key), c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

// Two of these are less obvious. In "--root -psn_0_42" the -psn_ argument does not count as the
// folder, so --root is left without a value. Port 73303 is a number but lies above 65535, the
// highest TCP port.
TEST(Run, BadCommandLinesExit64) {
  const std::vector<std::string> cases[] = {
      {"--nope"}, {"-h"}, {"--help"}, {"--root"}, {"--root", "-psn_0_42"}, {"--port", "x"}, {"--port", "73303"},
  };
  for (const auto& args : cases) {
    ProcResult r = runProgram(launcherExe(), args);
    EXPECT_EQ(r.exitCode, 64) << args[0];
    EXPECT_EQ(r.out, "");
    // The search text has one dash, so it is also found inside "--identity". The refusal must list
    // the options on stderr while stdout stays empty.
    EXPECT_NE(r.err.find("-identity"), std::string::npos);
  }
}

TEST(Run, PsnArgumentsAreDroppedAnywhere) {
  ProcResult r = runProgram(launcherExe(), {"-psn_0_99", "--identity", "-psn_1"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(startsWith(r.out, "name=Orvella+"));
}

TEST(Run, NoAppFolderShowsTheErrorAndExits1) {
  TempDir t;
  // A copy of the launcher outside any install, started in a folder without index.html.
  std::string copy = t.file("orvellaplus");
  // The copy is needed because the launcher also looks for the app folder near its own program
  // file. ASSERT ends the test here if cp fails, as the later checks would then say nothing about
  // the launcher.
  ASSERT_EQ(runProgram("cp", {launcherExe(), copy}).exitCode, 0);
  ProcResult r = runProgram(copy, {"--dry-run"}, isolated(t), t.path());
  EXPECT_EQ(r.exitCode, 1);
  // The whole log is compared, so a second dialog or other wording fails the test. A missing log
  // reads as empty text and fails too.
  EXPECT_EQ(readFile(t.file("dialogs.log")).value_or(""),
            "=== Orvella+ []\ncan't find the app folder (index.html) next to " + copy + "\n");
  // The error comes before the log in the state folder is opened.
  EXPECT_FALSE(fileExists(t.file("state/Orvella/server.log")));
}

// The launcher of an install that lost its page file says how to repair it.
TEST(Run, AnInstallWithoutItsPageFileSaysHowToRepairIt) {
  TempDir t;
  std::string app = t.file("app");
  // The demo app is copied whole because the next step deletes a file from it, and other tests use
  // the shared one.
  ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), app}).exitCode, 0);
  std::filesystem::remove(app + "/index.html");
  // The working directory is the parent of the app folder, so the launcher has to work out the
  // folder named in the message from its own location, launcher/bin/linux-amd64 below it.
  ProcResult r = runProgram(app + "/launcher/bin/linux-amd64/orvellaplus", {"--dry-run"}, isolated(t), t.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(readFile(t.file("dialogs.log")).value_or(""),
            "=== Orvella+ []\nOrvella+ can't start: its app folder " + app +
                " has lost its page file (index.html). To repair it, run the Orvella+ installer again and choose that "
                "folder: it puts the program files back, and your data and settings stay.\n");
}

TEST(Run, OpenNeverStartsTheInstaller) {
  TempDir t;
  // A free port keeps this server apart from any other one on the machine. The same port is needed
  // again for --stop.
  std::string port = std::to_string(freeLoopbackPort());
  auto env = isolated(t);
  env["ORVELLAPLUS_NO_SHORTCUTS"] = "1";
  env["DISPLAY"] = std::nullopt;
  ProcResult r = runProgram(launcherExe(), {"--root", demoAppDir(), "--port", port, "--open", "--setup"}, env);
  // EXPECT rather than ASSERT lets the test go on to --stop after a failure, so a server that did
  // start is not left running.
  EXPECT_EQ(r.exitCode, 0) << r.err;  // the app started; opening is off (VANTOREL_NO_OPEN)
  EXPECT_EQ(r.err.find("guided installer"), std::string::npos);
  EXPECT_EQ(runProgram(launcherExe(), {"--root", demoAppDir(), "--port", port, "--stop"}, env).exitCode, 0);
}

// The URL scheme's registered command is "<program>" --open-url "%1" with the link pasted in
// for %1: a link holding a double quote could otherwise add options of its own.
TEST(Run, APageLinkWithAnythingElseIsRefusedBeforeAnythingRuns) {
  TempDir t;
  auto env = isolated(t);
  // The extra arguments come after the link, before it, and behind a "--" separator. Every case
  // has at least three arguments, which the args[2] in the failure message relies on.
  const std::vector<std::string> cases[] = {
      {"--open-url", "orvellaplus:open?h=%23%2F", "--update", "--zip", "/tmp/x.zip", "--server-pid", "1"},
      {"--open-url", "orvellaplus:x", "--root", t.file("other")},
      {"--open-url", "orvellaplus:bad", "--setup", "--open"},
      {"--root", demoAppDir(), "--open-url", "orvellaplus:x"},
      {"--open-url", "orvellaplus:x", "--install-desktop"},
      {"--open-url", "orvellaplus:x", "--", "--stop"},
  };
  for (const auto& args : cases) {
    // The working directory is a complete app folder, so the refusal can't come from a missing
    // index.html.
    ProcResult r = runProgram(launcherExe(), args, env, demoAppDir());
    EXPECT_EQ(r.exitCode, 64) << args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "A page link (--open-url) is accepted only on its own: no other option or argument may come "
                     "with it.\n");
  }
  // The cases share one TempDir, so this single check after the loop covers them together.
  EXPECT_FALSE(dirExists(t.file("state"))) << "nothing ran: no state folder, no log";
  EXPECT_FALSE(fileExists(t.file("dialogs.log")));
}

TEST(Run, StateFolderAndLogAreMadeForModesPastTheSettings) {
  TempDir t;
  auto env = isolated(t);
  t.write("app/index.html", "<script src=\"js/app.js?v=2.0\"></script>");
  t.write("app/defaults/alive.txt", "OrvellaPlus");
  // The state name holds a space and the port is not the built-in 8767, so the checks below can
  // pass only if these settings were read.
  t.write("app/install/install.ini", "state=Firm A\nport=8800\n");
  ProcResult r = runProgram(launcherExe(), {"--root", t.file("app"), "--dry-run"}, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("http://localhost:8800/__addr/move"), std::string::npos) << r.out;
  EXPECT_TRUE(dirExists(t.file("state/Firm A")));
  // A port on the command line wins over the one in install.ini: 9000 is shown, not 8800.
  ProcResult p = runProgram(launcherExe(), {"--root", t.file("app"), "--dry-run", "--port", "9000"}, env);
  EXPECT_NE(p.out.find("http://localhost:9000/__addr/move"), std::string::npos) << p.out;
}
