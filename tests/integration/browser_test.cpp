// Finding browsers, the default browser and opening the app, with stand-in browsers on a
// PATH of the test's own and the machine's own browsers hidden from the test process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/browser.hpp"
#include "core/file_log.hpp"
#include "platform/platform.hpp"
#include "support/fake_tools.hpp"
#include "support/hidden_paths.hpp"
#include "support/temp_dir.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
// Own PATH, home and state folders, a dialog log, a display name (the stand-in browsers need
// no X server), and no browser of the machine in sight.
struct BrowserEnv {
  // Declared first because the guards below build their values from its path, and so destroyed
  // last, after the guards.
  TempDir t;
  HiddenPaths hidden{systemBrowserPlaces()};
  EnvGuard path{"PATH", t.file("bin")};
  EnvGuard display{"DISPLAY", ":987"};
  EnvGuard home{"HOME", t.file("home")};
  EnvGuard state{"XDG_STATE_HOME", t.file("state")};
  EnvGuard data{"XDG_DATA_HOME", t.file("data")};
  EnvGuard choice{"VANTOREL_BROWSER", nullptr};
  EnvGuard noOpen{"VANTOREL_NO_OPEN", nullptr};
  EnvGuard dialogs{"ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log")};
  EnvGuard answer{"ORVELLAPLUS_DIALOG_ANSWER", nullptr};
  // The state folder is not made here: a hint file found later, with its folder, was created by
  // the code under test.
  BrowserEnv() {
    fs::create_directories(t.file("bin"));
    fs::create_directories(t.file("home"));
    fs::create_directories(t.file("app"));
  }
  std::string bin(const std::string& name) const { return t.file("bin/" + name); }
  std::string app() const { return t.file("app"); }
  // A log that was never written reads as empty, so comparing with "" checks that no dialog was
  // shown.
  std::string dialogLog() const { return readText(t.file("dialogs.log")).value_or(""); }
  std::string hintFile() const { return t.file("state/Orvella/browser-hint.txt"); }
  // The per-user Flatpak folder is reached through HOME; the cases expect apps to be found here
  // although XDG_DATA_HOME points to another folder.
  std::string flatpakApp(const std::string& id) const { return t.file("home/.local/share/flatpak/app/" + id); }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would go on. Used in a loop over cases, it
// ends the whole test.
#define REQUIRE_HIDDEN(env) \
  if (!(env).hidden.error().empty()) GTEST_SKIP() << (env).hidden.error()

const std::string kURL = "http://localhost:8767/__addr/move";

// path must stay above log, since members are initialised in the order they are declared and log
// is opened with path.
struct AppLog {
  explicit AppLog(const TempDir& t) : path(t.file("server.log")), log(path, "4242", false) {}
  std::string text() const { return readText(path).value_or(""); }
  std::string path;
  fileLog log;
};
}  // namespace

TEST(FindBrowser, ProgramsOnThePathAndFlatpakInstalls) {
  // One row is a set of installed programs and what findBrowser should make of it. With both
  // Chrome names present, google-chrome wins over google-chrome-stable, and a program on the PATH
  // wins over a Flatpak. A Flatpak counts only if its app entry is a folder and the flatpak
  // program itself is there. Names are matched exactly here: "Chrome" finds nothing, while openApp
  // accepts that spelling from its settings.
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::string flatpakId, flatpakForm;  // form: "current", "bare" (no current/), "file"
    bool flatpakProgram;
    bool found;
    std::string exe;  // in the bin folder
    std::vector<std::string> pre;
    bool appMode;
    std::string note;
  } cases[] = {
      {"chrome", {"google-chrome-stable"}, "", "", false, true, "google-chrome-stable", {}, true, ""},
      {"chrome", {"google-chrome-stable", "google-chrome"}, "", "", false, true, "google-chrome", {}, true, ""},
      {"brave", {"brave"}, "", "", false, true, "brave", {}, true, ""},
      {"edge", {"microsoft-edge-stable"}, "", "", false, true, "microsoft-edge-stable", {}, true, ""},
      {"chromium", {"chromium-browser"}, "", "", false, true, "chromium-browser", {}, true, ""},
      {"firefox", {"firefox-esr"}, "", "", false, true, "firefox-esr", {}, false, ""},
      {"brave", {}, "com.brave.Browser", "current", true, true, "flatpak", {"run", "com.brave.Browser"}, true, "(Flatpak)"},
      {"brave", {}, "com.brave.Browser", "bare", true, true, "flatpak", {"run", "com.brave.Browser"}, true, "(Flatpak)"},
      {"brave", {}, "com.brave.Browser", "file", true, false, "", {}, false, ""},
      {"brave", {}, "com.brave.Browser", "current", false, false, "", {}, false, ""},
      {"brave", {"brave-browser"}, "com.brave.Browser", "current", true, true, "brave-browser", {}, true, ""},
      {"firefox", {}, "org.mozilla.firefox", "current", true, true, "flatpak", {"run", "org.mozilla.firefox"}, false, "(Flatpak)"},
      {"chromium", {}, "org.chromium.Chromium", "current", true, true, "flatpak", {"run", "org.chromium.Chromium"}, true,
       "(Flatpak)"},
      {"safari", {"safari", "google-chrome"}, "", "", true, false, "", {}, false, ""},
      {"default", {"google-chrome"}, "", "", true, false, "", {}, false, ""},
      {"Chrome", {"google-chrome"}, "", "", true, false, "", {}, false, ""},
  };
  for (const Case& c : cases) {
    BrowserEnv e;
    REQUIRE_HIDDEN(e);
    std::string label = c.name + " " + c.flatpakForm;
    for (const std::string& tool : c.tools) fakeTool(e.t, tool);
    if (c.flatpakProgram) fakeTool(e.t, "flatpak");
    if (c.flatpakForm == "current") fs::create_directories(e.flatpakApp(c.flatpakId) + "/current");
    if (c.flatpakForm == "bare") fs::create_directories(e.flatpakApp(c.flatpakId));
    if (c.flatpakForm == "file") e.t.write("home/.local/share/flatpak/app/" + c.flatpakId, "");

    auto b = findBrowser(c.name);
    ASSERT_EQ(bool(b), c.found) << label;
    // The rows that expect nothing end here; b must not be dereferenced for them.
    if (!b) continue;
    EXPECT_EQ(b->Name, c.name) << label;
    EXPECT_EQ(b->Exe, e.bin(c.exe)) << label;
    EXPECT_EQ(b->Pre, c.pre) << label;
    EXPECT_EQ(b->AppMode, c.appMode) << label;
    EXPECT_EQ(b->Note, c.note) << label;
  }
}

TEST(FindBrowser, DebiansChromium) {
  // Uses the real package, so BrowserEnv, which hides the machine's browsers, is left out on
  // purpose.
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium package is part of the test set-up";
  EnvGuard path("PATH", "/usr/bin:/bin");
  auto b = findBrowser("chromium");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "chromium");
  EXPECT_EQ(b->Exe, "/usr/bin/chromium");
  EXPECT_TRUE(b->Pre.empty());
  EXPECT_TRUE(b->AppMode);
  EXPECT_EQ(b->Note, "");
}

TEST(LookPathAny, SkipsWhatCannotRun) {
  TempDir t;
  // A folder and a file written without execute permission both exist under their names, which
  // makes sure that the lookup asks for more than existence.
  fs::create_directories(t.file("dir"));
  t.write("plain", "#!/bin/sh\n");
  std::string run = writeExecutable(t, "run", "#!/bin/sh\n");
  fs::create_symlink(run, t.file("link"));
  std::string prog = writeExecutable(t, "bin/prog", "#!/bin/sh\n");
  fs::create_directories(t.file("bin2/prog"));  // a folder with the program's name, earlier on the PATH
  writeExecutable(t, "rel/relonly", "#!/bin/sh\n");
  writeExecutable(t, "cwdonly", "#!/bin/sh\n");
  // "rel" and the empty entry are relative to the working folder: their matches do not count.
  EnvGuard path("PATH", "rel::" + t.file("bin2") + ":" + t.file("bin"));
  auto oldCwd = fs::current_path();
  // The working folder has to be t's, or "rel" and the empty entry would have nothing to match and
  // the two "" rows would pass without testing anything.
  fs::current_path(t.path());
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{t.file("dir"), t.file("plain"), t.file("run")}, t.file("run")},
      {{t.file("dir"), t.file("plain"), t.file("missing")}, ""},
      {{t.file("link")}, t.file("link")},
      {{"nosuch", "prog"}, prog},
      {{"relonly"}, ""},
      {{"cwdonly"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lookPathAny(c.names), c.want) << joinWith(c.names, " ");
  // The working folder belongs to the whole process, and t's folder goes away with the test. The
  // loop uses EXPECT so that a failed row still gets here.
  fs::current_path(oldCwd);
}

TEST(OpenDefault, FirstProgramFoundGetsTheUrl) {
  // Contains #, ?, & and a space: a URL that went through a shell unquoted would be split or cut,
  // and the check for exactly one argument would fail.
  const std::string url = "http://localhost:8767/#/items?id=1&x=y z";
  struct Case {
    std::vector<std::string> tools;  // "!name": exists but cannot be started; "?name": finds no browser
    std::string ran;
    std::string error;  // "*": any text; "BIN/" stands for the folder of the tools
  } cases[] = {
      {{"sensible-browser"}, "sensible-browser", ""},
      {{"xdg-open", "firefox", "sensible-browser", "x-www-browser"}, "xdg-open", ""},
      {{"firefox", "sensible-browser", "x-www-browser"}, "firefox", ""},
      {{"sensible-browser", "x-www-browser"}, "sensible-browser", ""},
      {{"x-www-browser"}, "x-www-browser", ""},
      {{}, "", "executable file not found in $PATH"},
      // The first program found is the only one tried.
      {{"!xdg-open", "sensible-browser"}, "", "*"},
      // An opener that starts and then finds nothing to open the URL with.
      {{"?xdg-open", "sensible-browser"}, "xdg-open",
       "BIN/xdg-open ended with exit code 4: xdg-open: no method available for opening the URL"},
  };
  // The first five rows together fix the order of preference: xdg-open, firefox, sensible-browser,
  // x-www-browser.
  for (const Case& c : cases) {
    TempDir t;
    fs::create_directories(t.file("bin"));
    EnvGuard path("PATH", t.file("bin"));
    for (const std::string& tool : c.tools) {
      if (tool[0] == '!')
        brokenTool(t, tool.substr(1));
      else if (tool[0] == '?')
        fakeTool(t, tool.substr(1), 4, "echo 'xdg-open: no method available for opening the URL' >&2\n");
      else
        fakeTool(t, tool);
    }
    std::string label = joinWith(c.tools, " ");
    std::string error = c.error;
    // substr(3) drops "BIN" but keeps the slash, so "BIN/xdg-open ended" becomes the bin folder
    // followed by "/xdg-open ended".
    if (startsWith(error, "BIN/")) error = t.file("bin") + error.substr(3);
    Status s = openDefault(url);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << label << ": " << (s ? "" : s.error().text);
    } else if (c.error == "*") {
      EXPECT_TRUE(!s && !s.error().text.empty()) << label;
    } else {
      EXPECT_EQ(s ? "(none)" : s.error().text, error) << label;
    }
    if (!c.ran.empty()) {
      auto run = toolRun(t, c.ran);
      ASSERT_TRUE(run) << label;
      EXPECT_EQ(run->args, std::vector<std::string>{url}) << label;
    }
    // No waiting is needed for the others, hence 0 ms. In the row with the broken xdg-open, ran is
    // empty, so this also checks that sensible-browser was not tried after it.
    for (std::string tool : {"xdg-open", "firefox", "sensible-browser", "x-www-browser"}) {
      if (tool != c.ran) {
        EXPECT_FALSE(toolRun(t, tool, 0ms)) << label << ": " << tool << " ran";
      }
    }
  }
}

TEST(OpenApp, ChosenBrowserGetsTheAppWindowArgumentsInOrder) {
  BrowserEnv e;
  REQUIRE_HIDDEN(e);
  fakeTool(e.t, "brave");
  fakeTool(e.t, "google-chrome");
  // Settings are key = value lines, the browser a bare word. The word is matched regardless of
  // case: "Chrome" is reported as "chrome". With brave installed as well, the file is what
  // decides.
  e.t.write("app/launcher/browser.txt", "scale = 1.25\nprofile = Work\nChrome\n");
  AppLog log(e.t);
  EXPECT_EQ(openApp(e.app(), kURL, log.log), "chrome");
  auto run = toolRun(e.t, "google-chrome");
  ASSERT_TRUE(run);
  std::vector<std::string> want{"--app=" + kURL, "--force-device-scale-factor=1.25", "--profile-directory=Work",
                                "--class=OrvellaPlus"};
  EXPECT_EQ(run->args, want);
  EXPECT_FALSE(toolRun(e.t, "brave", 0ms));
  // The search starts at the closing bracket, so what the log puts before it does not matter. The
  // blank before the line end is part of the expected line.
  EXPECT_TRUE(contains(log.text(), "] browser: chrome (" + e.bin("google-chrome") + " " + joinWith(want, " ") + ") \n"))
      << log.text();
  EXPECT_EQ(e.dialogLog(), "");
  EXPECT_FALSE(fs::exists(e.hintFile()));
}

TEST(OpenApp, FirefoxChosenInTheEnvironmentGetsTheUrlAlone) {
  BrowserEnv e;
  REQUIRE_HIDDEN(e);
  fakeTool(e.t, "brave");
  fakeTool(e.t, "firefox");
  e.t.write("app/install/browser.txt", "scale=2\nprofile=P\nbrave\n");  // replaced entirely by the variable
  // Blanks and capitals around the name are tolerated. Firefox has no app mode, so it gets neither
  // an --app switch nor the scale and profile from the file.
  EnvGuard choice("VANTOREL_BROWSER", " Firefox ");
  AppLog log(e.t);
  EXPECT_EQ(openApp(e.app(), kURL, log.log), "firefox");
  auto run = toolRun(e.t, "firefox");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, std::vector<std::string>{kURL});
  EXPECT_FALSE(toolRun(e.t, "brave", 0ms));
}

// The hint belongs to the automatic choice. When the settings name a browser, or ask for the
// default, the app opens quietly in the default browser even if the named one is absent.
TEST(OpenApp, NamedChoiceWithoutThatBrowserOpensTheDefaultWithoutHint) {
  struct Case {
    std::string file;
    std::vector<std::string> installed;
  } cases[] = {
      {"chrome\n", {}},                    // nothing installed
      {"default\n", {"google-chrome"}},    // no browser is looked for
  };
  for (const Case& c : cases) {
    BrowserEnv e;
    REQUIRE_HIDDEN(e);
    for (const std::string& tool : c.installed) fakeTool(e.t, tool);
    fakeTool(e.t, "sensible-browser");
    e.t.write("app/install/browser.txt", c.file);
    AppLog log(e.t);
    EXPECT_EQ(openApp(e.app(), kURL, log.log), "default") << c.file;
    auto run = toolRun(e.t, "sensible-browser");
    ASSERT_TRUE(run) << c.file;
    EXPECT_EQ(run->args, std::vector<std::string>{kURL});
    for (const std::string& tool : c.installed) EXPECT_FALSE(toolRun(e.t, tool, 0ms)) << tool;
    EXPECT_TRUE(contains(log.text(), "] browser: default (" + kURL + ")\n")) << log.text();
    EXPECT_EQ(e.dialogLog(), "") << c.file;
    EXPECT_FALSE(fs::exists(e.hintFile())) << c.file;
  }
}

TEST(OpenApp, AutoWithoutBrowserShowsTheHintOnce) {
  BrowserEnv e;
  REQUIRE_HIDDEN(e);
  fakeTool(e.t, "firefox");  // never chosen for "auto", but the default browser
  AppLog log(e.t);
  {
    // With a umask of 077, a file created with 0666 would also come out as 0600. A umask of 0
    // makes the mode checked below the one the code asked for itself.
    ScopedUmask none(0);
    EXPECT_EQ(openApp(e.app(), kURL, log.log), "default");
  }
  ASSERT_TRUE(toolRun(e.t, "firefox"));
  EXPECT_EQ(toolRun(e.t, "firefox")->args, std::vector<std::string>{kURL});
  EXPECT_EQ(readText(e.hintFile()).value_or("(missing)"), "shown\n");
  struct stat st;
  ASSERT_EQ(stat(e.hintFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // in the state folder, which is the user's alone
  std::string shown = e.dialogLog();
  // The checks stop at each opening bracket and resume after the closing one, so the download
  // addresses can change without breaking the test.
  EXPECT_TRUE(startsWith(shown,
                         "=== Orvella+ []\nOrvella+ opened in your default browser.\n\n"
                         "For the best experience (its own window, saving to a folder) install\nBrave ("))
      << shown;
  EXPECT_TRUE(endsWith(shown, ").\nOrvella+ uses it automatically next time.\n")) << shown;
  EXPECT_TRUE(contains(shown, ") or Google Chrome (")) << shown;

  // Removes the record of the first run; otherwise toolRun would find it and report a second start
  // that never took place.
  fs::remove(e.t.file("firefox.args"));
  EXPECT_EQ(openApp(e.app(), kURL, log.log), "default");
  EXPECT_TRUE(toolRun(e.t, "firefox"));
  // The hint file from the first call is still there, so the second call adds nothing to the
  // dialog log.
  EXPECT_EQ(e.dialogLog(), shown) << "the hint came twice";
}

TEST(OpenApp, NothingCanOpenTheUrl) {
  BrowserEnv e;
  REQUIRE_HIDDEN(e);
  AppLog log(e.t);
  // The bin folder is empty, so neither a known browser nor an opener is found. The user gets a
  // warning in place of the hint, and no hint file is left behind.
  EXPECT_EQ(openApp(e.app(), kURL, log.log), "none");
  EXPECT_TRUE(contains(log.text(), "] default browser failed: executable file not found in $PATH\n")) << log.text();
  std::string shown = e.dialogLog();
  EXPECT_TRUE(startsWith(shown,
                         "=== Orvella+ []\nOrvella+ needs a web browser to show its window, and none could be opened."
                         "\n\nPlease install Brave ("))
      << shown;
  EXPECT_TRUE(contains(shown, ") or Google Chrome (")) << shown;
  EXPECT_TRUE(endsWith(shown, "),\nthen start Orvella+ again.\n")) << shown;
  EXPECT_FALSE(fs::exists(e.hintFile()));
}

// No browser installed: the opener starts, finds none and ends with an error. Nothing says
// that the app opened; the warning that no browser could be opened comes at once.
TEST(OpenApp, AnOpenerThatFindsNoBrowserIsNoSuccess) {
  BrowserEnv e;
  REQUIRE_HIDDEN(e);
  fakeTool(e.t, "xdg-open", 4);
  AppLog log(e.t);
  bool warnedAfterHook = false;
  // The hook looks at the dialog log at the moment it is called. As the flag starts out false, it
  // ends up true only if the hook ran and no dialog had been shown by then.
  EXPECT_EQ(openApp(e.app(), kURL, log.log, nullptr, [&] { warnedAfterHook = e.dialogLog().empty(); }), "none");
  EXPECT_TRUE(toolRun(e.t, "xdg-open"));
  EXPECT_TRUE(warnedAfterHook) << "the hook runs before the warning";
  std::string shown = e.dialogLog();
  EXPECT_TRUE(startsWith(shown, "=== Orvella+ []\nOrvella+ needs a web browser to show its window, and none could be opened."))
      << shown;
  EXPECT_FALSE(contains(shown, "opened in your default browser")) << shown;
  EXPECT_FALSE(fs::exists(e.hintFile()));
  EXPECT_TRUE(contains(log.text(), "] default browser failed: " + e.bin("xdg-open") + " ended with exit code 4\n"))
      << log.text();
}

TEST(OpenApp, BrowserThatCannotStartFallsBackToTheDefaultWithoutHint) {
  BrowserEnv e;
  REQUIRE_HIDDEN(e);
  // The file is there and is found as Chrome, but starting it fails. This is a different path from
  // a browser that is missing, and it has its own log line.
  brokenTool(e.t, "google-chrome");
  fakeTool(e.t, "sensible-browser");
  AppLog log(e.t);
  EXPECT_EQ(openApp(e.app(), kURL, log.log), "default");
  ASSERT_TRUE(toolRun(e.t, "sensible-browser"));
  std::string text = log.text();
  size_t failed = text.find("] browser chrome failed (");
  EXPECT_NE(failed, std::string::npos) << text;
  // Searching on from the first match makes sure that both pieces come in this order; the reason
  // between them is left open. If the first piece is missing, failed is npos and this search fails
  // too.
  EXPECT_NE(text.find(") - using the default browser\n", failed), std::string::npos) << text;
  EXPECT_EQ(e.dialogLog(), "");
  EXPECT_FALSE(fs::exists(e.hintFile()));
}

TEST(OpenApp, SwitchedOffByTheEnvironment) {
  BrowserEnv e;
  REQUIRE_HIDDEN(e);
  fakeTool(e.t, "google-chrome");
  fakeTool(e.t, "sensible-browser");
  EnvGuard off("VANTOREL_NO_OPEN", "1");
  AppLog log(e.t);
  EXPECT_EQ(openApp(e.app(), kURL, log.log), "off");
  // A start that should not happen may still come late, so the first check waits half a second. By
  // then the time has passed for the other program as well.
  EXPECT_FALSE(toolRun(e.t, "google-chrome", 500ms));
  EXPECT_FALSE(toolRun(e.t, "sensible-browser", 0ms));
  EXPECT_EQ(log.text(), "");
}

// Without a screen no browser is started (it would have nowhere to show the app) and nothing
// is shown: the caller tells the user as fits its mode.
TEST(OpenApp, WithoutADisplayNothingIsStarted) {
  BrowserEnv e;
  REQUIRE_HIDDEN(e);
  fakeTool(e.t, "google-chrome");
  fakeTool(e.t, "xdg-open");
  EnvGuard display("DISPLAY", nullptr);
  // Both variables are taken away, since the machine running the test may have a Wayland session
  // of its own.
  EnvGuard wayland("WAYLAND_DISPLAY", nullptr);
  AppLog log(e.t);
  // A result of its own, apart from "none" and "off", lets the caller tell a missing screen from a
  // missing browser and from opening being switched off.
  EXPECT_EQ(openApp(e.app(), kURL, log.log), "no display");
  EXPECT_FALSE(toolRun(e.t, "google-chrome", 0ms));
  EXPECT_FALSE(toolRun(e.t, "xdg-open", 0ms));
  EXPECT_TRUE(endsWith(log.text(), "] no browser started: there is no display to show the app on\n")) << log.text();
  EXPECT_EQ(e.dialogLog(), "");
}
