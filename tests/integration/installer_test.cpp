// The guided installer's steps (folder rules, settings line, the install itself) in a home of
// the test's own, and the gate of the installer's routes against the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "core/config.hpp"
#include "installer/installer.hpp"
#include "integrity/integrity.hpp"
#include "support/fake_tools.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace {
struct SetupHome {
  TempDir t;
  EnvGuard home{"HOME", t.file("home")};
  EnvGuard data{"XDG_DATA_HOME", t.file("home/.local/share")};
  EnvGuard config{"XDG_CONFIG_HOME", t.file("config")};
  EnvGuard state{"XDG_STATE_HOME", t.file("state")};
  EnvGuard dialogs{"ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log")};
  setupSource src;

  SetupHome() {
    t.write("home/Desktop/.keep", "");
    t.write("src/index.html", "<!doctype html>");
    t.write("src/defaults/alive.txt", "OrvellaPlus\n");
    t.write("src/js/app.js", "// app");
    std::string prog = t.write("src/launcher/bin/linux-amd64/orvellaplus", "#!/bin/sh\nexit 0\n");
    chmod(prog.c_str(), 0755);
    fs::create_symlink("js/app.js", t.file("src/app-link.js"));
    src.dir = t.file("src");
  }
  std::string menu() const { return t.file("home/.local/share/applications/orvellaplus-orvella.desktop"); }
};
}  // namespace

TEST(Installer, FolderFieldsNormalised) {
  EnvGuard home("HOME", "/home/ann");
  const std::string notText =
      "The install folder's path isn't valid UTF-8 text, so it can't be stored or shown correctly. Please choose a folder "
      "with a plain name.";
  const struct {
    const char* typed;
    const char* path;
    const char* error;
  } cases[] = {
      {"~/Apps", "/home/ann/Apps/OrvellaPlus", ""},
      {"~", "/home/ann/OrvellaPlus", ""},
      {"  /opt/x/ ", "/opt/x/OrvellaPlus", ""},
      {"/opt/orvellaplus", "/opt/orvellaplus", ""},
      {"/opt/a/../ORVELLAPLUS/", "/opt/ORVELLAPLUS", ""},
      {"apps/x", "", "Please choose a folder (a full path)"},
      {"", "", "Please choose a folder (a full path)"},
      {"  \t ", "", "Please choose a folder (a full path)"},
      {"/opt/a\nb", "", "The install folder can't hold a line break or another control character. Please type the folder path again."},
      {"/opt/a\x1b" "b", "", "The install folder can't hold a line break or another control character. Please type the folder path again."},
      {"/opt/caf\xe9", "", notText.c_str()},
      {"/opt/\xed\xa0\x80/x", "", notText.c_str()},  // an encoded surrogate
      {"/opt/caf\xc3\xa9", "/opt/caf\xc3\xa9/OrvellaPlus", ""},
  };
  for (const auto& c : cases) {
    auto r = normInstallDir(c.typed);
    if (*c.error)
      EXPECT_EQ(r ? "" : r.error().text, c.error) << c.typed;
    else
      EXPECT_EQ(r.value_or("fail"), c.path) << c.typed;
  }
  EXPECT_EQ(normDataDir("~/Books/").value_or(""), "/home/ann/Books");
  EXPECT_EQ(normDataDir("books").error().text, "Please choose a data folder (a full path)");
  EXPECT_EQ(normDataDir("/x\ny").error().text,
            "The data folder can't hold a line break or another control character. Please type the folder path again.");
  EXPECT_EQ(normDataDir("/srv/\xff").error().text,
            "The data folder's path isn't valid UTF-8 text, so it can't be stored or shown correctly. Please choose a "
            "folder with a plain name.");
  EXPECT_EQ(defaultInstallDir(), "/home/ann/.local/share/OrvellaPlus");
  // The home folder's own name counts too.
  EnvGuard oddHome("HOME", "/home/\xe9ric");
  EXPECT_EQ(normInstallDir("~/Apps").error().text, notText);
}

TEST(Installer, TargetFolderRules) {
  TempDir t;
  fs::create_directories(t.file("empty"));
  t.write("busy/notes.txt", "x");
  t.write("installed/index.html", "x");
  fs::create_directories(t.file("mac/OrvellaPlus.app"));
  EXPECT_TRUE(checkTarget(t.file("missing")));
  EXPECT_TRUE(checkTarget(t.file("empty")));
  EXPECT_EQ(checkTarget(t.file("busy")).error().text,
            "The folder " + t.file("busy") + " already has other files in it. Please choose an empty or new folder.");
  const std::string installed = " is already installed in ";
  EXPECT_EQ(checkTarget(t.file("installed")).error().text,
            "Orvella+ is already installed in " + t.file("installed") +
                ".\n\nOpen it and update it from Settings (your data stays), or choose another folder for a new install.");
  EXPECT_NE(checkTarget(t.file("mac")).error().text.find(installed), std::string::npos);
}

TEST(Installer, DataLineSetInPlace) {
  const std::string comment = "; the data folder chosen when Orvella+ was installed (updates never touch it)";
  const struct {
    std::string before, after;
  } cases[] = {
      {"port=8800\r\ndata=old\r\nname=X\r\n", "port=8800\r\ndata=Data\r\nname=X\r\n"},
      {"port=8800\ndata=old\nname=X\n", "port=8800\ndata=Data\nname=X\n"},
      {"DATA = a\n# data=b\nx=1\n data=c\n\n \n", "data=Data\n# data=b\nx=1\n"},
      {";data=old\nport=1\n", ";data=old\nport=1\n" + comment + "\ndata=Data\n"},
      {"", comment + "\ndata=Data\n"},
  };
  for (const auto& c : cases) {
    TempDir app;
    if (!c.before.empty()) app.write("install/install.ini", c.before);
    ASSERT_TRUE(setIniKey(app.path(), "data", "Data"));
    EXPECT_EQ(readText(app.file("install/install.ini")), c.after) << c.before;
  }
  // The settings file is replaced by a rename over it, never rewritten in place.
  TempDir app;
  std::string ini = app.write("install/install.ini", "port=8800\n");
  fs::create_hard_link(ini, app.file("old.ini"));
  ASSERT_TRUE(setIniKey(app.path(), "data", "/srv/books"));
  EXPECT_EQ(readText(app.file("old.ini")), "port=8800\n");
  EXPECT_EQ(readText(ini), "port=8800\n" + comment + "\ndata=/srv/books\n");
}

TEST(Installer, InstallCopiesTheAppAndRecordsTheDataFolder) {
  SetupHome h;
  auto done = doInstall(h.src, "~/Apps", "~/Apps/OrvellaPlus/Data", true);
  ASSERT_TRUE(done) << done.error().text;
  std::string root = h.t.file("home/Apps/OrvellaPlus");
  EXPECT_EQ(done->root, root);
  EXPECT_TRUE(done->notes.empty());
  EXPECT_EQ(readText(root + "/js/app.js"), "// app");
  EXPECT_EQ(fs::read_symlink(root + "/app-link.js"), "js/app.js");
  EXPECT_EQ(fileMode(root + "/launcher/bin/linux-amd64/orvellaplus"), 0755u);
  EXPECT_EQ(fileMode(root + "/Data"), 0700u);
  EXPECT_EQ(readInstallConfig(root).Data, root + "/Data");
  EXPECT_NE(readText(root + "/install/install.ini").value_or("").find("\ndata=Data\n"), std::string::npos);
  EXPECT_NE(readText(h.menu()).value_or("").find("X-OrvellaPlus-Root=" + root + "\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(h.t.file("home/Desktop/orvellaplus-orvella.desktop")));
  EXPECT_EQ(readText(h.t.file("state/Orvella/linux-shortcuts.txt")).value_or("").rfind("added ", 0), 0u);
  EXPECT_FALSE(fs::exists(h.src.dir + "/install/install.ini"));  // the source is left as it was

  // Without the shortcut box the menu entry is still made, and a data folder outside the
  // install is written as its full path.
  fs::remove(h.t.file("home/Desktop/orvellaplus-orvella.desktop"));
  auto second = doInstall(h.src, h.t.file("home/Second"), h.t.file("books"), false);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(readInstallConfig(second->root).Data, h.t.file("books"));
  EXPECT_NE(readText(second->root + "/install/install.ini").value_or("").find("\ndata=" + h.t.file("books") + "\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(h.t.file("home/Desktop/orvellaplus-orvella.desktop")));
}

// The shortcut box ticked without a Desktop folder: the page hears that no desktop icon was
// made and why.
TEST(Installer, NoDesktopFolderIsReportedOnThePage) {
  SetupHome h;
  fs::remove_all(h.t.file("home/Desktop"));
  auto done = doInstall(h.src, "~/Apps", "~/Apps/OrvellaPlus/Data", true);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->notes, std::vector<std::string>{"No Desktop folder, so no desktop icon (the menu entry works)."});
  EXPECT_TRUE(fs::exists(h.menu()));
}

TEST(Installer, RefusalsLeaveEverythingAsItWas) {
  SetupHome h;
  // An existing install with its data and settings.
  std::string old = h.t.file("home/Old/OrvellaPlus");
  h.t.write("home/Old/OrvellaPlus/index.html", "old app");
  h.t.write("home/Old/OrvellaPlus/install/install.ini", "data=Data\r\nport=8801\r\n");
  std::string vault = std::string("{\"docs\":[1,2,3]}\0\xff", 18);
  h.t.write("home/Old/OrvellaPlus/Data/vault.json", vault);
  h.t.write("home/Busy/OrvellaPlus/mine.txt", "mine");
  h.t.write("books/vault.json", vault);

  const std::string ctl = "can't hold a line break";
  const struct {
    std::string install, data, error;
  } cases[] = {
      {"~/Old", "~/Old/OrvellaPlus/Data", "Orvella+ is already installed in " + old},
      {"~/Busy", "~/Busy/Data", "already has other files in it"},
      {h.t.file("src/sub"), "~/d", "lies inside the folder the installer copies from"},
      {h.t.file("src"), "~/d", "lies inside the folder the installer copies from"},
      {"~/New", "relative", "Please choose a data folder (a full path)"},
      {"~/New\n[Desktop Entry]", "~/d", ctl},
      {"~/New", "~/d\ndata=/etc", ctl},
  };
  for (const auto& c : cases) {
    auto r = doInstall(h.src, c.install, c.data, true);
    ASSERT_FALSE(r) << c.install;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.install << ": " << r.error().text;
  }
  EXPECT_EQ(readText(old + "/Data/vault.json"), vault);
  EXPECT_EQ(readText(old + "/install/install.ini"), "data=Data\r\nport=8801\r\n");
  EXPECT_EQ(readText(old + "/index.html"), "old app");
  EXPECT_EQ(readText(h.t.file("home/Busy/OrvellaPlus/mine.txt")), "mine");
  EXPECT_FALSE(fs::exists(h.t.file("home/New")));
  EXPECT_FALSE(fs::exists(h.t.file("src/sub")));
  EXPECT_FALSE(fs::exists(h.menu()));

  // An existing data folder chosen for a new install keeps its content.
  auto r = doInstall(h.src, "~/Fresh", h.t.file("books"), false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(readText(h.t.file("books/vault.json")), vault);
}

// A damaged install (program files changed or missing) has a way out: the installer installs
// over it from a folder or from the archive of the Windows program, keeping its settings,
// data and backups as they are, and the file check then passes. A whole install is still
// refused (it is updated from inside the app).
TEST(Installer, ADamagedInstallIsInstalledOver) {
  SetupHome h;
  std::string demo = demoAppDir();
  TempDir z;
  // The same release as an archive, carrying settings and data of its own that must not land.
  ProcResult made = runProgram("/usr/bin/python3", {"-c",
      "import os,sys,zipfile\n"
      "with zipfile.ZipFile(sys.argv[2],'w') as f:\n"
      " for r,d,n in os.walk(sys.argv[1]):\n"
      "  for x in n:\n"
      "   p=os.path.join(r,x)\n"
      "   i=zipfile.ZipInfo.from_file(p,os.path.relpath(p,sys.argv[1]))\n"
      "   f.writestr(i,open(p,'rb').read())\n"
      " f.writestr('install/install.ini','data=Elsewhere\\n')\n"
      " f.writestr('data/vault.json','{}')\n",
      demo, z.file("setup.zip")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto zr = ZipReader::open(z.file("setup.zip"));
  ASSERT_TRUE(zr);
  setupSource zipped;
  zipped.zr = std::make_shared<ZipReader>(std::move(*zr));
  setupSource folder;
  folder.dir = h.t.file("release");
  ASSERT_EQ(runProgram("cp", {"-a", demo, folder.dir}).exitCode, 0);
  h.t.write("release/install/install.ini", "data=Elsewhere\n");
  h.t.write("release/backups/x.txt", "the source's own");

  std::string root = h.t.file("home/Apps/OrvellaPlus");
  const std::string ini = "data=/home/ann/books\r\nport=8801\r\n";
  for (const setupSource* src : {&folder, &zipped}) {
    SCOPED_TRACE(src->zr ? "archive" : "folder");
    fs::remove_all(root);
    fs::create_directories(h.t.file("home/Apps"));
    ASSERT_EQ(runProgram("cp", {"-a", demo, root}).exitCode, 0);
    h.t.write("home/Apps/OrvellaPlus/install/install.ini", ini);
    h.t.write("home/Apps/OrvellaPlus/data/vault.json", "{\"rev\":7}");
    h.t.write("home/Apps/OrvellaPlus/backups/20260101-000000/index.html", "a backup");
    ASSERT_EQ(checkInstallAs(root, "orvellaplus").State, "verified");
    EXPECT_NE(checkTarget(root).error().text.find("Orvella+ is already installed in " + root), std::string::npos);

    h.t.write("home/Apps/OrvellaPlus/js/app.js", "// changed");
    fs::remove(root + "/js/brand.js");
    ASSERT_EQ(checkInstallAs(root, "orvellaplus").State, "unverified");
    EXPECT_TRUE(checkTarget(root));
    auto done = doInstall(*src, root, root + "/Data", false);
    ASSERT_TRUE(done) << done.error().text;
    integrityResult check = checkInstallAs(root, "orvellaplus");
    EXPECT_EQ(check.State, "verified") << joinWith(check.Problems, "; ");
    EXPECT_EQ(readText(root + "/install/install.ini"), ini);
    EXPECT_EQ(readText(root + "/data/vault.json"), "{\"rev\":7}");
    EXPECT_EQ(readText(root + "/backups/20260101-000000/index.html"), "a backup");
    EXPECT_FALSE(fs::exists(root + "/backups/x.txt"));
    EXPECT_FALSE(fs::exists(root + "/Data"));
  }
}

// An install of this product is known by what it keeps (its launcher in its place, its
// settings), whatever else is damaged: installed over with its data and settings kept, also
// when its own folder (of another name than the product's) is the one chosen.
TEST(Installer, ADamagedInstallIsKnownByWhatItKeeps) {
  SetupHome h;
  setupSource folder;
  folder.dir = h.t.file("release");
  ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), folder.dir}).exitCode, 0);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"marks emptied",
       [&](const std::string& root) {
         h.t.write(fs::relative(root + "/defaults/alive.txt", h.t.path()).string(), "");
         h.t.write(fs::relative(root + "/release-manifest.json", h.t.path()).string(), "");
       }},
      {"marks missing",
       [&](const std::string& root) {
         fs::remove(root + "/defaults/alive.txt");
         fs::remove(root + "/release-manifest.json");
       }},
      {"page file missing", [&](const std::string& root) { fs::remove(root + "/index.html"); }},
      {"launcher missing, settings kept",
       [&](const std::string& root) {
         fs::remove(root + "/launcher/bin/linux-amd64/orvellaplus");
         fs::remove(root + "/index.html");
         fs::remove(root + "/defaults/alive.txt");
         fs::remove(root + "/release-manifest.json");
       }},
  };
  for (const std::string name : {"OrvellaPlus", "orvD"}) {
    std::string root = h.t.file("home/Apps/" + name);
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.name);
      fs::remove_all(root);
      fs::create_directories(h.t.file("home/Apps"));
      ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), root}).exitCode, 0);
      fs::remove_all(root + "/install");
      ASSERT_TRUE(setIniKey(root, "data", "Data"));
      std::string ini = readText(root + "/install/install.ini").value_or("") + "port=8801\n";
      h.t.write(fs::relative(root + "/install/install.ini", h.t.path()).string(), ini);
      h.t.write(fs::relative(root + "/Data/vault.json", h.t.path()).string(), "{\"rev\":7}");
      c.damage(root);
      ASSERT_NE(checkInstallAs(root, "orvellaplus").State, "verified");
      EXPECT_EQ(normInstallDir(root).value_or(""), root);
      EXPECT_TRUE(checkTarget(root)) << checkTarget(root).error().text;
      auto done = doInstall(folder, root, root + "/Elsewhere", false);
      ASSERT_TRUE(done) << done.error().text;
      EXPECT_EQ(done->root, root);
      integrityResult check = checkInstallAs(root, "orvellaplus");
      EXPECT_EQ(check.State, "verified") << joinWith(check.Problems, "; ");
      EXPECT_EQ(readText(root + "/install/install.ini"), ini);
      EXPECT_EQ(readText(root + "/Data/vault.json"), "{\"rev\":7}");
      EXPECT_FALSE(fs::exists(root + "/OrvellaPlus"));
      EXPECT_FALSE(fs::exists(root + "/Elsewhere"));
    }
  }
  // Another product's install, or a folder of other files, is not taken for one.
  h.t.write("home/Apps/other/defaults/alive.txt", "StavrixPlus\n");
  h.t.write("home/Apps/other/launcher/bin/linux-amd64/stavrixplus", "#!/bin/sh\n");
  EXPECT_EQ(normInstallDir(h.t.file("home/Apps/other")).value_or(""), h.t.file("home/Apps/other/OrvellaPlus"));
  EXPECT_FALSE(installOfThisProduct(h.t.file("home/Apps/other")));
}

TEST(Installer, FailedStepsRemoveTheHalfInstall) {
  SetupHome h;
  // The data folder cannot be made below a file.
  h.t.write("plain-file", "x");
  auto r = doInstall(h.src, "~/A", h.t.file("plain-file/Data"), true);
  ASSERT_FALSE(r);
  std::string root = h.t.file("home/A/OrvellaPlus");
  EXPECT_EQ(r.error().text.rfind("Couldn't install into " + root + ": the data folder " + h.t.file("plain-file/Data") + ": ", 0), 0u)
      << r.error().text;
  EXPECT_FALSE(fs::exists(root));

  // An archive entry that climbs out of the install folder.
  TempDir z;
  ProcResult made = runProgram("/usr/bin/python3", {"-c",
      "import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1],'w') as f:\n f.writestr('index.html','x')\n f.writestr('js/a..b/../../../x','y')\n",
      z.file("setup.zip")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto zr = ZipReader::open(z.file("setup.zip"));
  ASSERT_TRUE(zr);
  setupSource zipped;
  zipped.zr = std::make_shared<ZipReader>(std::move(*zr));
  r = doInstall(zipped, "~/Z", "~/Z/OrvellaPlus/Data", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Couldn't install into " + h.t.file("home/Z/OrvellaPlus") +
                                ": bad file name in the installer: js/a..b/../../../x");
  EXPECT_FALSE(fs::exists(h.t.file("home/Z/OrvellaPlus")));
  EXPECT_FALSE(fs::exists(h.t.file("home/x")));
}

namespace {
// The real program as the guided installer, with a stand-in browser that records the page's
// address.
// The installer's environment: the home's places, TMPDIR its tmp folder, the fake tools first,
// and a display name with nothing behind it (the stand-in browser needs no screen, but without
// a display no browser is started).
std::vector<std::string> setupEnv(const SetupHome& h) {
  return {"PATH=" + h.t.file("bin") + ":/usr/bin:/bin", "HOME=" + h.t.file("home"), "TMPDIR=" + h.t.file("tmp"),
          "XDG_STATE_HOME=" + h.t.file("state"), "ORVELLAPLUS_DIALOG_LOG=" + h.t.file("dialogs.log"),
          "DISPLAY=:987"};
}

struct RunningSetup {
  SetupHome h;
  pid_t pid = -1;
  int port = 0;
  std::string token;

  explicit RunningSetup(const std::string& silence = "", const std::function<void(SetupHome&)>& before = {}) {
    fakeTool(h.t, "brave-browser");
    fs::create_directories(h.t.file("tmp"));
    if (before) before(h);
    std::vector<std::string> env = setupEnv(h);
    if (!silence.empty()) env.push_back("ORVELLAPLUS_SETUP_SILENCE=" + silence);
    pid = spawnQuiet({launcherExe(), "--setup", "--root", h.src.dir}, env);
    auto run = toolRun(h.t, "brave-browser", std::chrono::seconds(20));
    if (!run) return;
    for (const std::string& a : run->args)
      if (a.rfind("--app=http://127.0.0.1:", 0) == 0) {
        std::string rest = a.substr(23);
        port = std::stoi(rest);
        token = rest.substr(rest.find('/') + 1, 32);
      }
  }
  ~RunningSetup() {
    if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  HttpResult ask(const std::string& method, const std::string& route, std::vector<std::pair<std::string, std::string>> headers = {},
                 const std::string& body = "") const {
    bool host = false;
    for (auto& [k, v] : headers) host = host || k == "Host";
    if (!host) headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
    return http(port, method, "/" + token + "/" + route, headers, body);
  }
  int exitCode() {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};
}  // namespace

TEST(InstallerPage, GateAndRoutes) {
  RunningSetup s;
  ASSERT_GT(s.port, 0);
  ASSERT_EQ(s.token.size(), 32u);
  const std::string tok = s.token, host = "127.0.0.1:" + std::to_string(s.port);
  const struct {
    std::string method, route;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // start of the reply
  } cases[] = {
      {"GET", "", {}, 200, "<!doctype html>"},
      {"GET", "deeper/page", {}, 200, "<!doctype html>"},
      {"GET", "", {{"Host", "localhost:" + std::to_string(s.port)}}, 403, "Not allowed"},
      {"GET", "info", {{"Host", "[::1]:" + std::to_string(s.port)}}, 403, "Not allowed"},
      {"GET", "info", {{"Host", "127.0.0.1"}}, 403, "Not allowed"},
      {"POST", "norm?path=/x", {}, 403, "Not allowed"},
      {"POST", "norm?path=/x", {{"X-Setup", std::string(32, '0')}}, 403, "Not allowed"},
      {"POST", "cancel", {{"X-Setup", tok + "x"}}, 403, "Not allowed"},
      {"GET", "beat", {}, 200, "{\"ok\":true}\n"},
      {"POST", "norm?path=%2Fopt%2Fx", {{"X-Setup", tok}}, 200, R"({"ok":true,"path":"/opt/x/OrvellaPlus","data":"/opt/x/OrvellaPlus/Data"})"},
      {"POST", "norm?path=rel", {{"X-Setup", tok}}, 200, R"j({"ok":false,"error":"Please choose a folder (a full path)"})j"},
      {"GET", "install", {}, 405, "POST"},
      {"POST", "install", {{"X-Setup", tok}}, 200, R"({"ok":false,"error":"Bad request"})"},
      {"POST", "install", {{"X-Setup", tok}, {"Content-Type", "application/json"}}, 200, R"({"ok":false,"error":"Bad request"})"},
  };
  for (const auto& c : cases) {
    HttpResult r = s.ask(c.method, c.route, c.headers, c.route == "install" && c.headers.size() == 2 ? "[1,2]" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route;
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.method << " " << c.route << ": " << r.body;
    // Every reply refuses to be framed, as the transport's own below do.
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.method << " " << c.route;
    EXPECT_EQ(r.headers["content-security-policy"], "frame-ancestors 'none'") << c.method << " " << c.route;
  }
  for (const std::string& raw : {"GET nopath HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                                 "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n"}) {
    HttpResult r = rawHttp(s.port, raw);
    EXPECT_GE(r.status, 400);
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << r.status;
    EXPECT_EQ(r.headers["content-security-policy"], "frame-ancestors 'none'") << r.status;
  }
  HttpResult page = s.ask("GET", "");
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(http(s.port, "GET", "/", {{"Host", host}}).status, 404);
  EXPECT_EQ(http(s.port, "GET", "/" + std::string(32, 'a') + "/info", {{"Host", host}}).status, 404);

  HttpResult info = s.ask("GET", "info");
  EXPECT_EQ(info.headers["content-type"], "application/json");
  std::string root = s.h.t.file("home/.local/share/OrvellaPlus");
  EXPECT_EQ(info.body, R"({"os":"linux","install":")" + root + R"(","data":")" + root + R"(/Data","token":")" + tok +
                           R"(","sep":"/"})" "\n");

  // A folder that already holds an install, or one inside the folder copied from, answers with a
  // warning; a name that is not UTF-8 with an error.
  s.h.t.write("home/Taken/OrvellaPlus/index.html", "x");
  const struct {
    std::string path, part;
  } warned[] = {
      {s.h.t.file("home/Taken"), R"("warn":"Orvella+ is already installed in )"},
      {s.h.src.dir + "/sub", R"(","warn":"The install folder )" + s.h.src.dir + "/sub/OrvellaPlus lies inside the folder the installer copies from"},
      {"%2Fopt%2Fcaf%E9", R"({"ok":false,"error":"The install folder's path isn't valid UTF-8 text)"},
  };
  for (const auto& w : warned) {
    HttpResult r = s.ask("POST", "norm?path=" + w.path, {{"X-Setup", tok}});
    EXPECT_NE(r.body.find(w.part), std::string::npos) << w.path << ": " << r.body;
  }

  // Cancel ends the installer with exit code 2.
  EXPECT_EQ(s.ask("POST", "cancel", {{"X-Setup", tok}}, "{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(s.exitCode(), 2);
}

TEST(InstallerPage, SilenceEndsTheInstaller) {
  RunningSetup s("1");
  ASSERT_GT(s.port, 0);
  // Its temporary folder holds the log while it runs, and is gone afterwards.
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(s.h.t.file("tmp"))) made.push_back(e.path().filename().string());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rfind("orvellaplus-setup-", 0), 0u);
  EXPECT_EQ(s.exitCode(), 3);
  EXPECT_TRUE(fs::is_empty(s.h.t.file("tmp")));
}

// The installer's token is on the browser's command line, which every user can read: only the
// user who runs the installer may reach it at all, also with a connection closed before the
// installer accepts it (the kernel names root as the owner of what is left of it).
TEST(InstallerPage, AnotherUsersConnectionIsCutOff) {
  RunningSetup s;
  ASSERT_GT(s.port, 0);
  std::string request = "GET /" + s.token + "/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
  EXPECT_EQ(requestAs(true, s.port, request), "closed");
  EXPECT_EQ(requestAs(false, s.port, request), "reply");

  std::string folder = s.h.t.file("home/Planted"), body = R"({"Install":")" + folder + R"(","Data":")" + folder + R"(/D","Shortcut":false})";
  std::string install = "POST /" + s.token + "/install HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                        "\r\nX-Setup: " + s.token + "\r\nContent-Type: application/json\r\nX-Padding: " +
                        std::string(4000, 'x') + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> ports = sendAndCloseBeforeAccept(true, s.port, install, 50);
  ASSERT_EQ(ports.size(), 50u);
  std::string log;
  for (const auto& e : fs::directory_iterator(s.h.t.file("tmp"))) log = e.path().string() + "/setup.log";
  EXPECT_EQ(refusalsLogged(log, ports.size() + 1), ports.size() + 1);  // with the request above
  EXPECT_FALSE(fs::exists(folder));
}

// A burst of installs makes one: the app starts from it, and the others are told so.
TEST(InstallerPage, OnlyOneInstallIsMade) {
  RunningSetup s;
  ASSERT_GT(s.port, 0);
  const int n = 3;
  std::vector<HttpResult> replies(n);
  std::vector<std::thread> posts;
  for (int i = 0; i < n; ++i)
    posts.emplace_back([&, i] {
      std::string folder = s.h.t.file("home/Burst" + std::to_string(i));
      replies[i] = s.ask("POST", "install", {{"X-Setup", s.token}, {"Content-Type", "application/json"}},
                         R"({"Install":")" + folder + R"(","Data":")" + folder + R"(/OrvellaPlus/Data","Shortcut":false})");
    });
  for (auto& t : posts) t.join();
  std::string root;
  int made = 0;
  for (int i = 0; i < n; ++i) {
    std::string folder = s.h.t.file("home/Burst" + std::to_string(i) + "/OrvellaPlus");
    if (replies[i].body.rfind(R"({"ok":true,"root":")" + folder + "\"", 0) == 0) {
      ++made;
      root = folder;
    }
    EXPECT_EQ(fs::exists(folder), replies[i].body.rfind(R"({"ok":true)", 0) == 0) << replies[i].body;
  }
  ASSERT_EQ(made, 1);
  for (const auto& r : replies)
    if (r.body.rfind(R"({"ok":true)", 0) != 0) {
      EXPECT_EQ(r.body, R"({"ok":false,"error":"Orvella+ is already installed in )" + root + R"( and is starting."})" "\n");
    }
  EXPECT_EQ(s.exitCode(), 0);
}

// Killed installers leave their temporary folders; the next one removes those that no running
// installer holds, and nothing else.
TEST(InstallerPage, StaleTemporaryFoldersAreRemoved) {
  pid_t holder = -1;
  RunningSetup s("", [&](SetupHome& h) {
    h.t.write("tmp/orvellaplus-setup-dead00000000/setup.lock", "");
    h.t.write("tmp/orvellaplus-setup-dead00000000/setup.log", "old");
    h.t.write("tmp/orvellaplus-setup-live00000000/setup.lock", "");
    h.t.write("tmp/orvellaplus-setup-nolock000000/setup.log", "");
    h.t.write("tmp/stavrixplus-setup-dead00000000/setup.lock", "");
    fs::create_directory_symlink(h.t.file("tmp/orvellaplus-setup-dead00000000"), h.t.file("tmp/orvellaplus-setup-link"));
    // What another user can plant where TMPDIR is shared: a lock that is a named pipe or a link
    // to a device, and a folder of their own.
    fs::create_directories(h.t.file("tmp/orvellaplus-setup-fifo"));
    mkfifo(h.t.file("tmp/orvellaplus-setup-fifo/setup.lock").c_str(), 0666);
    fs::create_directories(h.t.file("tmp/orvellaplus-setup-device"));
    fs::create_symlink("/dev/null", h.t.file("tmp/orvellaplus-setup-device/setup.lock"));
    h.t.write("tmp/orvellaplus-setup-others/setup.lock", "");
    chown(h.t.file("tmp/orvellaplus-setup-others").c_str(), 65534, 65534);
    // A running installer's lock, held by another process.
    std::string ready = h.t.file("held");
    holder = spawnQuiet({"/usr/bin/python3", "-c",
                         "import fcntl,sys,time\nf=open(sys.argv[1])\nfcntl.flock(f,fcntl.LOCK_EX)\nopen(sys.argv[2],'w')\n"
                         "time.sleep(60)\n",
                         h.t.file("tmp/orvellaplus-setup-live00000000/setup.lock"), ready},
                        {});
    for (int i = 0; i < 100 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ASSERT_GT(s.port, 0);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(s.h.t.file("tmp"))) left.insert(e.path().filename().string());
  if (holder > 0) {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
  for (const char* kept : {"orvellaplus-setup-live00000000", "orvellaplus-setup-nolock000000",
                           "stavrixplus-setup-dead00000000", "orvellaplus-setup-link", "orvellaplus-setup-fifo",
                           "orvellaplus-setup-device", "orvellaplus-setup-others"})
    EXPECT_EQ(left.erase(kept), 1u) << kept;
  // What remains is the running installer's own folder.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(*left.begin(), "orvellaplus-setup-dead00000000");
}

// An installer's folder holds its lock from the moment it has the name that the sweep looks
// for: another installer sweeping meanwhile leaves it alone. strace holds the first
// installer's lock back for two seconds.
TEST(InstallerPage, ANewFolderIsNeverSweptAway) {
  SetupHome h;
  fakeTool(h.t, "brave-browser");
  fs::create_directories(h.t.file("tmp"));
  auto folders = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(h.t.file("tmp"))) names.insert(e.path().filename().string());
    return names;
  };
  auto waitFor = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
  };
  const std::vector<std::string> installer{launcherExe(), "--setup", "--root", h.src.dir};
  std::vector<std::string> slowed{"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=flock",
                                  "-e", "inject=flock:delay_enter=2000000"};
  slowed.insert(slowed.end(), installer.begin(), installer.end());
  // Both end on their own after a second without requests (a killed strace would leave its
  // installer running).
  std::vector<std::string> env = setupEnv(h);
  env.push_back("ORVELLAPLUS_SETUP_SILENCE=1");
  pid_t first = spawnQuiet(slowed, env);
  ASSERT_TRUE(waitFor([&] { return !folders().empty(); }));
  const std::string its = *folders().begin();
  pid_t second = spawnQuiet(installer, env);
  // The second one makes its own folder after its sweep.
  EXPECT_TRUE(waitFor([&] { return folders().size() > 1 || !folders().count(its); }));
  EXPECT_EQ(folders().count(its), 1u);
  for (pid_t p : {first, second}) waitpid(p, nullptr, 0);
}
