// --install-desktop from the command line: the temporary-place warning, another installed
// copy, the result texts, Retry and --open-after, answered through the dialog hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
// The temporary folder of this run (TMPDIR, or /tmp), which the launcher is given too.
std::string runTemp() { return fs::temp_directory_path().string(); }

// A home of its own, and app folders outside every temporary place unless asked for one
// in the run's temporary folder.
struct Cmd {
  // Holds everything a run may write: the home, the XDG folders, the dialog log and the app's
  // start marker. A new Cmd therefore begins with no shortcuts and no installed copy.
  TempDir t;
  TempDir outside{outsideTemporaryPlaces()};

  // Builds the few files of an app folder and returns its path. The app program is a shell script
  // that records its working directory in started.txt, so a test can tell whether the app was
  // started and from which folder.
  std::string app(const std::string& name, bool temporary = false) const {
    std::string dir = (temporary ? t : outside).file(name);
    fs::create_directories(dir + "/defaults");
    fs::create_directories(dir + "/launcher/bin/linux-amd64");
    std::ofstream(dir + "/index.html") << "<!doctype html>";
    std::ofstream(dir + "/defaults/alive.txt") << "OrvellaPlus\n";
    std::string prog = dir + "/launcher/bin/linux-amd64/orvellaplus";
    // $PWD is left for the script to expand when it runs, while the path of started.txt is written
    // in now. The stream closes at the end of this statement, so the script is complete before its
    // mode is changed.
    std::ofstream(prog) << "#!/bin/sh\necho \"started $PWD\" > '" << t.file("started.txt") << "'\n";
    chmod(prog.c_str(), 0755);
    return dir;
  }
  // A null answer leaves the choice to the hook, which takes the first button; "cancel" picks the
  // second, whatever its label says.
  ProcResult run(const std::string& app, std::vector<std::string> flags, const char* answer = nullptr) const {
    flags.insert(flags.begin(), {"--install-desktop", "--root", app});
    return runProgram(launcherExe(), flags,
                      {{"HOME", t.file("home")},
                       {"XDG_DATA_HOME", t.file("data")},
                       {"XDG_CONFIG_HOME", t.file("config")},
                       {"XDG_STATE_HOME", t.file("state")},
                       {"TMPDIR", runTemp()},
                       {"ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log")},
                       {"ORVELLAPLUS_DIALOG_ANSWER", answer ? std::optional<std::string>(answer) : std::nullopt}});
  }
  std::string menu() const { return t.file("data/applications/orvellaplus-orvella.desktop"); }
  std::string desk() const { return t.file("home/Desktop/orvellaplus-orvella.desktop"); }
  // The folder the menu entry belongs to, or "" without an entry or key. The key is 19 characters
  // long: found at 10 with its newline at 33, the value starts at 29 and has 33 - 10 - 19 = 4
  // characters. Without a newline the length is huge and substr stops at the end of the text.
  std::string root() const {
    std::string text = readText(menu()).value_or("");
    size_t at = text.find("X-OrvellaPlus-Root=");
    return at == std::string::npos ? "" : text.substr(at + 19, text.find('\n', at) - at - 19);
  }
  std::string dialogs() const { return readText(t.file("dialogs.log")).value_or(""); }
};

// The text without its "Warning: " prefix, which is on standard output but not in the dialog.
std::string tempWarning(const std::string& app) {
  return "This Orvella+ folder is in a temporary place:\n  " + app +
         "\n\nIt may be deleted. Extract (copy) the whole folder somewhere permanent, e.g. your Home folder, and run "
         "the installer from there.";
}
}  // namespace

TEST(InstallDesktop, SuccessTextsByPlace) {
  Cmd c;
  fs::create_directories(c.t.file("home/Desktop"));
  std::string app = c.app("Orvella");
  ProcResult r = c.run(app, {});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Installed! Orvella+ is on your desktop and in your menu.\n\nAdded \"Orvella+\":\n  Applications menu (Office): " +
                       c.menu() + "\n  Desktop: " + c.desk() +
                       "\n\n(Added because you ran the installer. Don't want them? Just delete them.)\n");
  EXPECT_EQ(c.dialogs(), "");
  EXPECT_FALSE(fs::exists(c.t.file("started.txt")));

  // The icon of the first run has to go, or the later check could not show that --no-desktop makes
  // none.
  fs::remove(c.desk());
  r = c.run(app, {"--no-desktop", "--gui"});
  EXPECT_EQ(r.exitCode, 0);
  std::string text = "Installed! Orvella+ is in your applications menu (Office).\n\nAdded \"Orvella+\":\n  Applications menu (Office): " +
                     c.menu() + "\n\n(Added because you ran the installer. Don't want them? Just delete them.)";
  EXPECT_EQ(r.out, text + "\n");
  EXPECT_EQ(c.dialogs(), "=== Orvella+ []\n" + text + "\n");  // shown, never starts the app
  EXPECT_FALSE(fs::exists(c.desk()));
  EXPECT_FALSE(fs::exists(c.t.file("started.txt")));

  r = c.run(app, {"--open-after"});  // without --gui: starts without asking
  EXPECT_EQ(r.exitCode, 0);
  // The app may write its line after the launcher has ended, hence the wait. The line also shows
  // that the app runs in its own folder.
  EXPECT_EQ(waitForLine(c.t.file("started.txt")), "started " + app + "\n");
}

TEST(InstallDesktop, TemporaryPlace) {
  Cmd c;
  std::string app = c.app("Orvella", true);
  ProcResult r = c.run(app, {"--gui"}, "cancel");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Warning: " + tempWarning(app) + "\n");
  EXPECT_EQ(c.dialogs(), "=== Orvella+ [Install here anyway | Cancel]\n" + tempWarning(app) + "\n");
  EXPECT_FALSE(fs::exists(c.menu()));

  // Without --gui nothing is asked: the warning is printed and the installation goes on.
  r = c.run(app, {});
  EXPECT_EQ(r.exitCode, 0);
  // rfind from position 0 matches only at the start, so this fixes how the output begins and
  // leaves the rest open.
  EXPECT_EQ(r.out.rfind("Warning: " + tempWarning(app) + "\nInstalled! ", 0), 0u) << r.out;
  EXPECT_EQ(c.root(), app);
}

TEST(InstallDesktop, AnotherInstalledCopy) {
  Cmd c;
  std::string first = c.app("First"), second = c.app("Second");
  ASSERT_EQ(c.run(first, {}).exitCode, 0);
  // Installing the same folder again is no second copy, so the notice must not appear.
  EXPECT_EQ(c.run(first, {}).out.find("already installed"), std::string::npos);

  const std::string notice = "Orvella+ is already installed in:\n  " + first +
                             "\n\nThe menu entry and desktop icon will keep opening that copy (no duplicates).";
  ProcResult r = c.run(second, {});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind(notice + "\nTo switch to this folder instead, run:  ./install.sh --here\nInstalled! ", 0), 0u) << r.out;
  EXPECT_EQ(c.root(), first);

  r = c.run(second, {"--gui"});  // the hook answers the first button: keep the installed one
  EXPECT_EQ(c.dialogs().rfind("=== Orvella+ [Keep the installed one | Use this new folder]\n" + notice +
                                  "\n\nUse this new folder instead?\n  " + second + "\n",
                              0),
            0u)
      << c.dialogs();
  // With --gui the notice is in the dialog and not repeated on standard output.
  EXPECT_EQ(r.out.find("already installed"), std::string::npos);
  EXPECT_EQ(c.root(), first);

  // From here each run starts from the root the last one left: the second button moves it to the
  // second folder, then --here moves it back without a question.
  EXPECT_EQ(c.run(second, {"--gui"}, "cancel").exitCode, 0);  // "Use this new folder"
  EXPECT_EQ(c.root(), second);
  EXPECT_EQ(c.run(first, {"--here"}).exitCode, 0);
  EXPECT_EQ(c.root(), first);
}

TEST(InstallDesktop, FailureAndRetry) {
  Cmd c;
  std::string app = c.app("Broken");
  // With the program gone the shortcuts can't be made, and a retry would meet the same problem.
  fs::remove(app + "/launcher/bin/linux-amd64/orvellaplus");
  const std::string text = "Some shortcuts could not be made:\n  Applications menu (Office): " + c.menu() +
                           "\n  Problem: The app program is missing or can't be run: " + app +
                           "/launcher/bin/linux-amd64/orvellaplus\n\nFix: make sure the whole folder was extracted to a "
                           "place you own (e.g. your Home folder), then try again.\nOr open a terminal in the folder and "
                           "run:  ./install.sh";
  ProcResult r = c.run(app, {"--no-desktop"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, text + "\n");

  // The default answer would be Retry, so this picks the other button. Comparing the whole log
  // shows that one dialog was enough.
  r = c.run(app, {"--no-desktop", "--gui"}, "cancel");  // "Close"
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(c.dialogs(), "=== Orvella+ [Retry | Close]\n" + text + "\n");
}

// The download's install.sh, as assembled: the guided installer without arguments, the
// shortcut options after --install-desktop, and --uninstall-desktop handed on as it is.
TEST(InstallScript, HandsEachCommandToTheProgram) {
  struct Case {
    std::vector<std::string> args, passed;
  } cases[] = {
      {{}, {"--setup"}},
      {{"--here"}, {"--install-desktop", "--here"}},
      {{"--no-desktop", "--gui"}, {"--install-desktop", "--no-desktop", "--gui"}},
      {{"--uninstall-desktop"}, {"--uninstall-desktop"}},
      {{"-uninstall-desktop"}, {"-uninstall-desktop"}},
  };
  for (const std::string key : {"orvellaplus", "stavrixplus"}) {
    TempDir t;
    fs::create_directories(t.file("app"));
    fs::copy_file(demoAppDir(key) + "/install.sh", t.file("app/install.sh"));
    // Stands in for the app program and writes its arguments one per line, so {"--here"} should
    // leave "--install-desktop" and "--here" on two lines.
    writeExecutable(t, "app/launcher/bin/linux-amd64/" + key, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + t.file("args") + "'\n");
    for (const Case& c : cases) {
      // Otherwise a script that never reached the program could pass on the arguments left by the
      // case before; now it yields "(not run)".
      fs::remove(t.file("args"));
      std::vector<std::string> args{t.file("app/install.sh")};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ProcResult r = runProgram("sh", args);
      std::string label = key + " " + joinWith(c.args, " ");
      EXPECT_EQ(r.exitCode, 0) << label << ": " << r.err;
      EXPECT_EQ(readText(t.file("args")).value_or("(not run)"), joinWith(c.passed, "\n") + "\n") << label;
    }
  }
}
