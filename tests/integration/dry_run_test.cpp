// "--dry-run" of the built launcher: the browser it would start and with what.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_tools.hpp"
#include "support/hidden_paths.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
// The scan resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at every position and the loop
// would not end. For example "exe=@/brave" with "@" and "/tmp/x/bin" gives "exe=/tmp/x/bin/brave".
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Points the program's search path and its home, state and data folders into the test's own
// directory, so what the user has installed or configured cannot change the result.
// VANTOREL_BROWSER carries no value here; a case that needs one sets it on the returned map.
std::map<std::string, std::optional<std::string>> isolated(const TempDir& t) {
  return {{"PATH", t.file("bin")},
          {"HOME", t.file("home")},
          {"XDG_STATE_HOME", t.file("state")},
          {"XDG_DATA_HOME", t.file("data")},
          {"VANTOREL_BROWSER", std::nullopt},
          {"ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log")}};
}
}  // namespace

TEST(DryRun, PrintsTheBrowserItWouldStart) {
  // The machine's own browsers would otherwise be found in their fixed places.
  HiddenPaths hidden(systemBrowserPlaces());
  // Skipped, not failed: with a real browser still visible, rows that expect "browser=default"
  // could not hold.
  if (!hidden.error().empty()) GTEST_SKIP() << hidden.error();
  const std::string url = "http://localhost:8767/__addr/move";
  // Several rows offer a second browser so that the outcome shows which rule decided. With brave
  // and microsoft-edge both present, the setting "edge" gives edge, while auto gives brave.
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    // "-" and "" differ: an empty string still writes an empty file. One row relies on this: the
    // empty install file hides "edge" and "scale=2" in the launcher file, and brave is expected
    // without a scale argument.
    std::string installFile, launcherFile;  // "-": no such file
    std::string env;                        // VANTOREL_BROWSER
    // Works only together with "flatpak" in `tools`, since the expected exe is that stub.
    std::string flatpakId;                  // installed per user
    std::string address;                    // address.txt
    // The whole standard output, with the final newline. The placeholder is needed because the
    // folder is not known until the loop makes its TempDir.
    std::string want;                       // "@" stands for the bin folder
  } cases[] = {
      {"auto finds chrome",
       {"google-chrome", "chromium"}, "-", "-", "", "", "",
       "browser=chrome\nexe=@/google-chrome\nargs=--app=" + url + " --class=OrvellaPlus\nsetting=auto\n"},
      {"scale, profile and a name in capitals",
       {"brave", "google-chrome"}, "-", "scale = 1.25\nprofile = Work\nChrome\n", "", "", "",
       "browser=chrome\nexe=@/google-chrome\nargs=--app=" + url +
           " --force-device-scale-factor=1.25 --profile-directory=Work --class=OrvellaPlus\nsetting=chrome\n"},
      {"scale out of range and a capital Scale",
       {"brave"}, "-", "scale=5\nScale=1.5\n", "", "", "",
       "browser=brave\nexe=@/brave\nargs=--app=" + url + " --class=OrvellaPlus\nsetting=auto\n"},
      {"first name wins even when invalid",
       {"microsoft-edge"}, "opera\nedge\n", "-", "", "", "",
       "browser=edge\nexe=@/microsoft-edge\nargs=--app=" + url + " --class=OrvellaPlus\nsetting=auto\n"},
      {"a line auto does not count",
       {"brave", "microsoft-edge"}, "auto\nedge\n", "-", "", "", "",
       "browser=edge\nexe=@/microsoft-edge\nargs=--app=" + url + " --class=OrvellaPlus\nsetting=edge\n"},
      {"an empty install file wins over the launcher file",
       {"brave", "microsoft-edge"}, "", "edge\nscale=2\n", "", "", "",
       "browser=brave\nexe=@/brave\nargs=--app=" + url + " --class=OrvellaPlus\nsetting=auto\n"},
      {"the variable replaces the file",
       {"firefox", "google-chrome"}, "scale=2\nprofile=P\nchrome\n", "-", " Firefox ", "", "",
       "browser=firefox\nexe=@/firefox\nargs=" + url + "\nsetting=firefox\n"},
      {"auto never takes firefox",
       {"firefox"}, "-", "-", "", "", "", "browser=default\nexe=\nargs=" + url + "\nsetting=auto\n"},
      {"default looks for nothing",
       {"google-chrome"}, "default\n", "-", "", "", "", "browser=default\nexe=\nargs=" + url + "\nsetting=default\n"},
      {"per-user flatpak",
       {"flatpak"}, "-", "-", "", "com.brave.Browser", "",
       "browser=brave\nexe=@/flatpak\nargs=run com.brave.Browser --app=" + url + " --class=OrvellaPlus\nsetting=auto\n"},
      {"no browser at all", {}, "-", "-", "", "", "", "browser=default\nexe=\nargs=" + url + "\nsetting=auto\n"},
      {"address by name",
       {}, "-", "-", "", "", "name\n", "browser=default\nexe=\nargs=http://orvellaplus.localhost:8767/\nsetting=auto\n"},
      {"address by number",
       {"google-chrome"}, "-", "-", "", "", "ip",
       "browser=chrome\nexe=@/google-chrome\nargs=--app=http://localhost:8767/ --class=OrvellaPlus\nsetting=auto\n"},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps stubs and settings files from leaking into the next.
    TempDir t;
    fs::create_directories(t.file("bin"));
    for (const std::string& tool : c.tools) fakeTool(t, tool);
    t.write("app/index.html", "<script src=\"js/app.js?v=1.0\"></script>");
    if (c.installFile != "-") t.write("app/install/browser.txt", c.installFile);
    if (c.launcherFile != "-") t.write("app/launcher/browser.txt", c.launcherFile);
    // The folder alone stands for an installed app; nothing is put inside it.
    if (!c.flatpakId.empty()) fs::create_directories(t.file("home/.local/share/flatpak/app/" + c.flatpakId + "/current"));
    if (!c.address.empty()) t.write("state/Orvella/address.txt", c.address);
    auto env = isolated(t);
    // Passed with its blanks and capitals: " Firefox " must come out as "setting=firefox".
    if (!c.env.empty()) env["VANTOREL_BROWSER"] = c.env;

    ProcResult r = runProgram(launcherExe(), {"--root", t.file("app"), "--dry-run"}, env);
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, replaceAll(c.want, "@", t.file("bin"))) << c.name;
    // Ignored settings are expected to stay silent too, such as "scale=5" or the unknown name
    // "opera".
    EXPECT_EQ(r.err, "") << c.name;
    // A stub that ran would mean the dry run had really started a browser.
    for (const std::string& tool : c.tools) EXPECT_FALSE(toolRun(t, tool, std::chrono::milliseconds(0))) << c.name;
  }
}

// No --root is passed here, so the launcher must work out the app folder by itself.
TEST(DryRun, AssembledAppFindsItsOwnFolder) {
  HiddenPaths hidden(systemBrowserPlaces());
  if (!hidden.error().empty()) GTEST_SKIP() << hidden.error();
  TempDir t;
  fs::create_directories(t.file("bin"));
  std::string exe = demoAppDir() + "/launcher/bin/linux-amd64/orvellaplus";
  ASSERT_TRUE(fs::exists(exe));
  // The order matters: both rounds share one TempDir, and a stub made in the first would still be
  // found by the round that expects no browser.
  for (bool withBrowser : {false, true}) {
    if (withBrowser) fakeTool(t, "brave-browser");
    ProcResult r = runProgram(exe, {"--dry-run"}, isolated(t), t.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string url = "http://localhost:8767/__addr/move";
    if (withBrowser)
      EXPECT_EQ(r.out, "browser=brave\nexe=" + t.file("bin/brave-browser") + "\nargs=--app=" + url +
                           " --class=OrvellaPlus\nsetting=auto\n");
    else
      EXPECT_EQ(r.out, "browser=default\nexe=\nargs=" + url + "\nsetting=auto\n");
  }
}
