// A menu entry made for a folder whose name holds spaces, quotes, "$", "%" (also with "="), a backslash and
// non-ASCII letters, started by real desktop launchers on a private display: the app's server
// must come up for exactly that folder. gio reads entries with the escapes the desktop-entry format defines;
// dex does not undo the escapes of "\", '"', "$" and "`" (nor "%%"), so it gets a name
// without those.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/launch_fixture.hpp"

namespace fs = std::filesystem;

namespace {
// The app's server answers for this folder.
bool serves(int port, const std::string& folder) {
  HttpResult r = http(port, "GET", "/__instance/info", {{"X-App-Brand", "1"}});
  if (r.status != 200) return false;
  auto v = jsonParse(r.body);
  return v && v->is_object() && jstring(v->as_object(), "root").value_or("") == folder;
}
}  // namespace

TEST(DesktopLaunch, EntryForAnOddFolderNameStartsTheApp) {
  const struct {
    const char* name;
    std::string folder;
    std::vector<std::string> command;  // the entry's path is appended
  } launchers[] = {
      {"gio", "Mÿ \"Shop\" $HOME 100% a\\b 'q' `x`", {"/usr/bin/gio", "launch"}},
      {"gio", "50%=off", {"/usr/bin/gio", "launch"}},
      {"dex", "Mÿ Shop 'q' (Ünï)", {"/usr/bin/dex"}},
  };
  for (const auto& l : launchers) {
    SCOPED_TRACE(std::string(l.name) + " " + l.folder);
    LaunchDesktop d;
    ASSERT_EQ(d.x.error(), "");
    std::string folder = d.t.file(l.folder);
    fs::copy(demoAppDir(), folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    d.app = folder;  // the server the fixture stops at the end
    fs::remove_all(folder + "/install");
    d.t.write(fs::path(folder).filename().string() + "/install/install.ini", "port=" + std::to_string(d.port) + "\n");
    auto env = d.env();
    env["ORVELLAPLUS_NO_SPLASH"] = "1";
    env["VANTOREL_NO_OPEN"] = "1";

    ProcResult made = runProgram(folder + "/launcher/bin/linux-amd64/orvellaplus", {"--install-desktop"}, env);
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    std::string entry = d.home() + "/data/applications/orvellaplus-orvella.desktop";
    ASSERT_TRUE(fs::exists(entry)) << made.out;
    ProcResult valid = runProgram("/usr/bin/desktop-file-validate", {entry});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;

    std::vector<std::string> cmd = l.command;
    cmd.push_back(entry);
    ProcResult started = runProgram(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), env, d.home());
    EXPECT_EQ(started.exitCode, 0) << started.out << started.err;
    EXPECT_TRUE(Xvfb::waitUntil([&] { return serves(d.port, folder); }, std::chrono::seconds(40)))
        << readFile(d.stateDir() + "/launch.log").value_or("(no launch.log)") << started.err;
    EXPECT_TRUE(Xvfb::waitUntil([&] { return contains(d.file("launch.log"), "browser: off"); }, std::chrono::seconds(20)))
        << d.file("launch.log");
  }
}
