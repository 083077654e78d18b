// Update zips through the real server (POST /__update/upload) and the updater end to end on
// a copy of the assembled, signed demo app.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <boost/regex.hpp>

#include "integrity/integrity.hpp"
#include "integrity/update_zip.hpp"
#include "net/probe.hpp"
#include "server/instance.hpp"
#include "server/server.hpp"
#include "support/fake_tools.hpp"
#include "support/http.hpp"
#include "support/mail_fixtures.hpp"
#include "support/process.hpp"
#include "support/raw_connection.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
const std::string kSite = "https://www.kelvaro.com";

std::string script() { return sourceDir() + "/tests/support/update_zip.py"; }

// Every entry below the folder (backups/ left out) with its kind, mode and bytes' digest.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexical: fs::relative resolves links, which would file a link under its target's name.
    std::string rel = it->path().lexically_relative(root).string();
    if (rel == "backups") {
      it.disable_recursion_pending();
      continue;
    }
    auto st = fs::symlink_status(it->path());
    std::string v = std::to_string(unsigned(st.permissions()));
    if (fs::is_symlink(st))
      v += " link " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      v += " dir";
    else
      v += " " + sha256Hex(readFile(it->path().string()).value_or(""));
    out[rel] = v;
  }
  return out;
}

json::object infoOf(int port) {
  HttpResult r = http(port, "GET", "/__update/info", {{"X-App-Brand", "1"}});
  auto v = jsonParse(r.body);
  return v && v->is_object() ? v->as_object() : json::object{};
}

struct ZipJob {
  std::string out;
  std::vector<std::string> opts;
  bool sign = true;
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), app}).exitCode, 0);
    fs::remove_all(app + "/install");
    fs::remove_all(app + "/backups");
    fs::create_directories(app + "/data");
    t.write("app/data/vault.json", "{\"rev\":1}");
  }
  void TearDown() override { stopServer(); }
  // Stops whichever server serves the app now (the one an update started included): it is
  // found through server.json in the state folder.
  ProcResult stopServer() { return runProgram(launcherExe(), {"--root", app, "--stop", "--port", std::to_string(port)}, env()); }

  std::map<std::string, std::optional<std::string>> env() {
    return {{"HOME", t.file("home")}, {"XDG_STATE_HOME", t.file("home/state")}, {"VANTOREL_NO_OPEN", "1"},
            {"ORVELLAPLUS_TEST_WAIT_SCALE", scale}};
  }
  void startServer() {
    scaleGuard = std::make_unique<EnvGuard>("ORVELLAPLUS_TEST_WAIT_SCALE", scale);
    server = std::make_unique<ServerProcess>(app, t.file("home"), port);
    ASSERT_TRUE(server->up());
    // The start-up file check must have ended (a "checking" install passes too, but the
    // tests want the verified state of the signed demo app).
    for (int i = 0; i < 100; ++i) {
      HttpResult r = http(port, "POST", "/__integrity/check",
                          {{"Origin", server->origin()}, {"X-Update-Token", server->updateToken()}});
      if (r.status == 200) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Update zips made from the assembled demo app (or newTree) with the options of
  // update_zip.py, all in one run of it.
  void makeZips(const std::vector<ZipJob>& jobs) {
    std::string lines;
    for (const ZipJob& j : jobs) {
      json::array args{tree(), j.out};
      if (j.sign) args.insert(args.end(), {"--key", LAUNCHER_KEY_DIR "/dev-1.pem"});
      for (const auto& o : j.opts) args.push_back(json::string(o));
      lines += jsonWrite(args) + "\n";
    }
    std::string batch = t.write("zips.txt", lines);
    ProcResult r = runProgram("python3", {script(), "--batch", batch}, {}, "", 300);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  std::string makeZip(const std::string& name, std::vector<std::string> opts, bool sign = true) {
    std::string out = t.file(name + ".zip");
    makeZips({{out, opts, sign}});
    return out;
  }
  std::string tree() { return newTree.empty() ? demoAppDir() : newTree; }
  HttpResult upload(const std::string& zipPath) {
    std::string body = readFile(zipPath).value_or("");
    return http(port, "POST", "/__update/upload",
                {{"Origin", server->origin()}, {"X-Update-Token", server->updateToken()},
                 {"Content-Type", "application/zip"}},
                body);
  }
  // Waits until the updater wrote a status record for this update and ended.
  json::object waitStatus(const std::string& id, int seconds = 90) {
    for (int i = 0; i < seconds * 10; ++i) {
      // The record, and the updater's last log line (the window check) after it.
      auto v = jsonParse(readFile(app + "/backups/update-status.json").value_or(""));
      std::string log = readFile(app + "/backups/update.log").value_or("");
      bool ended = contains(log, "[" + id + "] no app window reconnected") ||
                   contains(log, "[" + id + "] the open app window reconnected");
      if (v && v->is_object() && jstring(v->as_object(), "id") == id && ended) return v->as_object();
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no status record for " << id << "\n" << readFile(app + "/backups/update.log").value_or("");
    return {};
  }
  std::string acceptAndWait(const std::string& zip, json::object* reply = nullptr) {
    HttpResult r = upload(zip);
    EXPECT_EQ(r.status, 202) << r.body;
    auto v = jsonParse(r.body);
    if (!v || !v->is_object()) return "";
    if (reply) *reply = v->as_object();
    EXPECT_EQ(server->waitExit(20), 0);  // the server stops for the update (and is reaped here)
    return jstring(v->as_object(), "id").value_or("");
  }

  // The headers of the page's writing requests to whichever server answers on the port.
  std::vector<std::pair<std::string, std::string>> pageHeaders() {
    auto token = jstring(infoOf(port), "token").value_or("");
    return {{"Origin", "http://localhost:" + std::to_string(port)}, {"X-Update-Token", token}};
  }
  std::string fileCheck() { return http(port, "POST", "/__integrity/check", pageHeaders()).body; }
  HttpResult uploadTo(const std::string& zipPath) {
    auto h = pageHeaders();
    h.emplace_back("Content-Type", "application/zip");
    return http(port, "POST", "/__update/upload", h, readFile(zipPath).value_or(""));
  }
  // The updater run by hand on a copy of the zip, ended at the moment named (its test setting).
  void cutOffUpdate(const std::string& zip, const std::string& moment, const std::string& id) {
    std::string caseZip = t.file("case.zip");
    fs::copy_file(zip, caseZip, fs::copy_options::overwrite_existing);
    auto e = env();
    e["ORVELLAPLUS_TEST_UPDATER_EXIT"] = moment;
    ProcResult r = runProgram(launcherExe(),
                              {"--update", "--root", app, "--zip", caseZip, "--server-pid", "0", "--port",
                               std::to_string(port), "--idle", "0", "--id", id, "--from", "1.0.0", "--to", "1.0.1"},
                              e, "", 120);
    EXPECT_EQ(r.exitCode, 9);  // cut off where asked
  }
  // The app folder's own launcher, as its menu entry starts it: the program file that a
  // restore replaces is the running one.
  std::string ownLauncher() { return app + "/launcher/bin/linux-amd64/orvellaplus"; }
  pid_t startOwnLauncher() {
    std::vector<std::string> vars;
    for (const auto& [k, v] : env())
      if (v) vars.push_back(k + "=" + *v);
    return spawnQuiet({ownLauncher(), "--serve", "--no-open", "--port", std::to_string(port), "--idle", "0"}, vars);
  }
  std::string updateLog() { return readFile(app + "/backups/update.log").value_or(""); }
  // This install's update folder in the state folder.
  std::string updPlace() { return updatePlace(t.file("home/state/Orvella"), app); }

 public:
  TempDir t;
  std::string app = t.file("app"), newTree, scale = "0.2";
  int port = freeLoopbackPort();
  std::unique_ptr<EnvGuard> scaleGuard;
  std::unique_ptr<ServerProcess> server;
};
}  // namespace

TEST_F(Update, RefusalsThroughTheRealServer) {
  startServer();
  std::string notZip = t.write("not.zip", "PK but not really a zip file");
  std::string empty = t.file("empty.zip"), many = t.file("many.zip");
  runProgram("python3", {"-c",
                         "import zipfile,sys\nzipfile.ZipFile(sys.argv[1],'w').close()\n"
                         "z=zipfile.ZipFile(sys.argv[2],'w')\n"
                         "for i in range(5001): z.writestr('OrvellaPlus-update/f%d' % i, '')\nz.close()",
                         empty, many});
  struct Case {
    std::string name;
    std::vector<std::string> opts;  // update_zip.py options; empty with a zip given
    bool sign;
    std::string error;
    std::string zip = {};  // made below from opts when empty
  } cases[] = {
      {"not a zip", {}, false, "This file is not a zip file.", notZip},
      {"empty", {}, false, "This is not an Orvella+ update (wrong number of files).", empty},
      {"5001 entries", {}, false, "This is not an Orvella+ update (wrong number of files).", many},
      {"second top folder", {"--raw", "Other/x.txt=x"}, true,
       "This is not an Orvella+ update zip (there is no \"OrvellaPlus-update\" folder inside)."},
      {"dotdot", {"--raw", "OrvellaPlus-update/js/../../x=x"}, true, "This zip has unsafe file names."},
      {"colon", {"--raw", "OrvellaPlus-update/c:x=x"}, true, "This zip has unsafe file names."},
      {"leading slash", {"--raw", "OrvellaPlus-update//etc/x=x"}, true, "This zip has unsafe file names."},
      {"install folder", {"--raw", "OrvellaPlus-update/Install/x=x"}, true,
       "This zip contains the install folder, which belongs to an install - not a program update."},
      {"install file", {"--raw", "OrvellaPlus-update/JS/Brand-Config.js=x"}, true,
       "This zip contains JS/Brand-Config.js, which belongs to an install - not a program update."},
      {"duplicate", {"--raw", "OrvellaPlus-update\\JS\\APP.JS=x"}, true,
       "This zip holds JS/APP.JS more than once, so it can't be a genuine update."},
      {"too large", {"--zeros", "OrvellaPlus-update/huge.bin=209715201"}, false,
       "This zip is too large to be an Orvella+ update."},
      {"missing", {"--remove", "js/brand.js"}, false, "This is not a complete Orvella+ update (js/brand.js is missing)."},
      {"no launcher", {"--remove", "launcher/bin/linux-amd64/orvellaplus"}, false,
       "This update has no launcher for this computer (linux-amd64)."},
      {"marker 1.2a", {"--version", "1.2a"}, true, "This is not an Orvella+ update (no valid version marker)."},
      {"marker 1e+06", {"--version", "1000000", "--number", "--html-version", "1000000"}, true,
       "This is not an Orvella+ update (no valid version marker)."},
      {"index differs", {"--version", "1.0.1", "--html-version", "1.0.2"}, true,
       "This update's files don't match its version (1.0.1)."},
      {"unsigned", {}, false,
       "This update isn't signed by Kelvaro, so it wasn't installed. Download updates only from " + kSite + "."},
      {"bad signature", {"--alter", "release-manifest.json"}, true,
       "This update wasn't installed: its signature is missing or doesn't match the Kelvaro release key. Download it "
       "again from " + kSite + "."},
      {"altered", {"--alter", "js/app.js"}, true,
       "This update wasn't installed: js/app.js was changed after Kelvaro signed it."},
      {"incomplete", {"--remove", "js/brand.js", "--add", "js/brand.JS"}, true,
       "This update wasn't installed: it is incomplete (js/brand.js is missing)."},
      {"file arrives as a link", {"--flip", "js/brand.js"}, true,
       "This update wasn't installed: js/brand.js was changed after Kelvaro signed it."},
      {"link arrives as a file", {"--link", "js/l=brand.js", "--flip", "js/l"}, true,
       "This update wasn't installed: js/l was changed after Kelvaro signed it."},
      {"unsigned file", {"--add", "js/extra.js"}, true,
       "This update wasn't installed: it contains a file Kelvaro didn't sign (js/extra.js)."},
      {"older", {"--version", "0.9.9"}, true,
       "This update is version 0.9.9, older than the version you have (1.0.0). Going back to an older version isn't "
       "allowed; fixes always come as a newer version."},
      // Refused at once, for what they are, rather than after the app stopped or for another reason.
      {"link to the data", {"--link", "js/vault=../Data/vault.json"}, true,
       "This zip holds a link that leads outside the update (js/vault -> ../Data/vault.json), so it can't be "
       "installed."},
      {"link above the update", {"--link", "lib=../OrvellaPlus-update/js"}, true,
       "This zip holds a link that leads outside the update (lib -> ../OrvellaPlus-update/js), so it can't be "
       "installed."},
      {"link loop", {"--link", "js/a=b", "--link", "js/b=a"}, true,
       "This zip holds a link that leads outside the update (js/a -> b), so it can't be installed."},
      // Names the updater leaves alone, as the install's own: the update would never be whole.
      {"file named backups", {"--file", "backups=x"}, true,
       "This zip contains backups, which belongs to an install - not a program update."},
      {"file named install", {"--file", "install=x"}, true,
       "This zip contains install, which belongs to an install - not a program update."},
      {"link named Data", {"--link", "Data=index.html"}, true,
       "This zip contains Data, which belongs to an install - not a program update."},
      {"other product, folder renamed",
       {"--product", "stavrixplus", "--rename", "launcher/bin/linux-amd64/orvellaplus=launcher/bin/linux-amd64/stavrixplus"},
       true, "This is an update for Stavrix+, not for Orvella+: install it from Stavrix+."},
      {"bomb in index.html", {"--bomb", "index.html"}, true,
       "This zip is damaged, so it can't be a genuine update. The zip entry OrvellaPlus-update/index.html can't be "
       "read (it holds more data than recorded)."},
      {"bomb in the marker", {"--bomb", "update-manifest.json"}, true,
       "This zip is damaged, so it can't be a genuine update. The zip entry OrvellaPlus-update/update-manifest.json "
       "can't be read (it holds more data than recorded)."},
  };
  std::vector<ZipJob> jobs;
  for (auto& c : cases)
    if (c.zip.empty()) {
      c.zip = t.file("case-" + std::to_string(jobs.size()) + ".zip");
      jobs.push_back({c.zip, c.opts, c.sign});
    }
  makeZips(jobs);
  std::string upd = updPlace();
  for (const auto& c : cases) {
    HttpResult r = upload(c.zip);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    auto v = jsonParse(r.body);
    ASSERT_TRUE(v && v->is_object()) << c.name << ": " << r.body;
    EXPECT_EQ(jstring(v->as_object(), "error").value_or(""), c.error) << c.name;
    EXPECT_FALSE(fs::exists(upd + "/incoming.zip")) << c.name;
    for (const auto& e : fs::directory_iterator(upd)) EXPECT_FALSE(startsWith(e.path().filename().string(), "upload-"));
  }
  EXPECT_TRUE(testUp(port, 1000ms));
  std::string log = readFile(t.file("home/state/Orvella/server.log")).value_or("");
  EXPECT_NE(log.find("update refused: This zip has unsafe file names."), std::string::npos);

  // Over the upload limit: 413 without reading the body.
  RawConnection c(port);
  c.send("POST /__update/upload HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nOrigin: " +
         server->origin() + "\r\nX-Update-Token: " + server->updateToken() + "\r\nContent-Length: 41943041\r\n\r\n");
  auto big = c.read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "{\"error\":\"The file is too large to be an update.\",\"ok\":false}");

  // An upload cut off half-way (the page closed) has nobody to read its reply: the log tells.
  {
    RawConnection cut(port);
    cut.send("POST /__update/upload HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nOrigin: " +
             server->origin() + "\r\nX-Update-Token: " + server->updateToken() +
             "\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
  }
  std::string logged;
  for (int i = 0; i < 300 && !contains(logged, "update upload cut off"); ++i) {
    std::this_thread::sleep_for(50ms);
    logged = readFile(t.file("home/state/Orvella/server.log")).value_or("");
  }
  EXPECT_NE(logged.find("update upload cut off after 5000 bytes (request body could not be read)"), std::string::npos)
      << logged;
  for (const auto& e : fs::directory_iterator(upd)) EXPECT_FALSE(startsWith(e.path().filename().string(), "upload-"));
}

namespace {
// The bytes a tree takes on a file system that hands out 4 KiB blocks.
uint64_t blockBytes(const std::string& root) {
  uint64_t sum = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) sum += (it->file_size() + 4095) / 4096 * 4096;
  return sum;
}

// The app folder moved onto a tmpfs of its own, of the given size.
std::unique_ptr<TmpfsMount> appOnTmpfs(Update& u, uint64_t bytes) {
  std::string aside = u.t.file("aside");
  fs::rename(u.app, aside);
  auto m = std::make_unique<TmpfsMount>(u.app, std::to_string(bytes));
  EXPECT_TRUE(m->ok()) << m->error();
  EXPECT_EQ(runProgram("cp", {"-a", aside + "/.", u.app}).exitCode, 0);
  fs::permissions(u.app, fs::perms(0755));
  return m;
}
}  // namespace

namespace {
struct Undo {
  explicit Undo(std::function<void()> f) : f(std::move(f)) {}
  ~Undo() { f(); }
  std::function<void()> f;
};

// Sets or clears the immutable attribute (chattr +i), or another that stops root too (the
// append-only one, chattr +a).
bool setImmutable(const std::string& path, bool on, int mark = FS_IMMUTABLE_FL) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | mark) : (flags & ~mark);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}
std::shared_ptr<void> immutable(const std::string& path, int mark = FS_IMMUTABLE_FL) {
  EXPECT_TRUE(setImmutable(path, true, mark)) << path;
  return std::make_shared<Undo>([path, mark] { setImmutable(path, false, mark); });
}
}  // namespace

// What the updater cannot do is refused at the upload, while the app still runs and before
// anything changes: an app folder that can't be written to, too little space for the backup
// and the new files beside the app, too little for the unpacked update in the state folder.
TEST_F(Update, RefusedBeforeTheServerStops) {
  uint64_t appBytes = blockBytes(app);
  std::string zip = makeZip("z", {});
  uint64_t zipBytes = fs::file_size(zip);
  std::string state = t.file("home/state/Orvella");
  struct Case {
    std::string name;
    std::function<std::shared_ptr<void>(Update&)> prepare;  // undone when the guard goes
    std::string start, contains;
  } cases[] = {
      {"read-only app folder",
       [&](Update& u) {
         auto m = appOnTmpfs(u, appBytes * 3);
         EXPECT_TRUE(m->readOnly());
         return m;
       },
       "This update can't be installed: the app folder can't be written to (", ". Nothing was changed."},
      {"app disk too small", [&](Update& u) { return appOnTmpfs(u, appBytes * 3 / 2); },
       "There isn't enough free space to install this update: it needs ", " MB on the disk that holds " + app + ", and "},
      {"state disk too small",
       [&](Update& u) {
         auto m = std::make_unique<TmpfsMount>(u.t.file("home/state"), std::to_string(zipBytes + (2 << 20)));
         EXPECT_TRUE(m->ok()) << m->error();
         return m;
       },
       "There isn't enough free space to install this update: it needs ",
       " MB on the disk that holds " + updPlace() + ", and "},
      {"state disk smaller than the upload",
       [&](Update& u) {
         auto m = std::make_unique<TmpfsMount>(u.t.file("home/state"), std::to_string(zipBytes / 2));
         EXPECT_TRUE(m->ok()) << m->error();
         return m;
       },
       "There isn't enough free space to receive this update on the disk that holds " + updPlace() +
           ". Free some space, then try again.",
       ""},
      // Parts of the app folder that the update writes to and cannot change.
      {"read-only bind mount of js",
       [&](Update& u) -> std::shared_ptr<void> {
         std::string js = u.app + "/js";
         EXPECT_EQ(::mount(js.c_str(), js.c_str(), nullptr, MS_BIND, nullptr), 0);
         EXPECT_EQ(::mount(nullptr, js.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
         return std::make_shared<Undo>([js] { ::umount2(js.c_str(), MNT_DETACH); });
       },
       "This update can't be installed: the app folder can't be written to (", "Read-only file system"},
      {"unchangeable file", [&](Update& u) { return immutable(u.app + "/js/app.js"); },
       "This update can't be installed: js/app.js in the app folder is marked so that it can't be replaced. Nothing "
       "was changed.",
       ""},
      {"append-only file in a subfolder", [&](Update& u) { return immutable(u.app + "/defaults/alive.txt", FS_APPEND_FL); },
       "This update can't be installed: defaults/alive.txt in the app folder is marked so that it can't be replaced. "
       "Nothing was changed.",
       ""},
      {"unchangeable launcher folder", [&](Update& u) { return immutable(u.app + "/launcher/bin/linux-amd64"); },
       "This update can't be installed: the app folder can't be written to (" + app +
           "/launcher/bin/linux-amd64 is marked so that its files can't be replaced). Nothing was changed.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
    auto mount = c.prepare(*this);
    auto before = snapshot(app);
    startServer();
    HttpResult r = upload(zip);
    EXPECT_EQ(r.status, 400) << r.body;
    std::string error = jstring(jsonParse(r.body).value_or(json::object{}).as_object(), "error").value_or("");
    EXPECT_TRUE(startsWith(error, c.start)) << error;
    EXPECT_NE(error.find(c.contains), std::string::npos) << error;
    EXPECT_TRUE(testUp(port, 1000ms));
    EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.0");
    EXPECT_FALSE(fs::exists(updPlace() + "/incoming.zip"));
    EXPECT_EQ(snapshot(app), before);
    EXPECT_NE(readFile(state + "/server.log").value_or("").find("update refused: " + error), std::string::npos);
    stopServer();
    server->waitExit(20);
    server.reset();
    mount.reset();
    if (fs::exists(t.file("aside"))) {
      fs::remove_all(app);
      fs::rename(t.file("aside"), app);
    }
  }
}

namespace {
// The pid of a running process whose program path is the one given.
long pidOfProgram(const std::string& program) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = procCmdline(std::stol(n));
    if (!cmd.empty() && cmd[0] == program) return std::stol(n);
  }
  return 0;
}
}  // namespace

// A new launcher that cannot run on this computer is found out before anything of the app
// folder changes: the update is refused with the reason, no backup is taken, and the old
// version serves again.
TEST_F(Update, ANewLauncherThatCannotRunIsRefusedWithNothingChanged) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  const std::string other = "name=Stavrix+ id=StavrixPlus key=stavrixplus env=STAVRIXPLUS state=Stavrix port=8777 "
                            "bundle=com.kelvaro.stavrixplus";
  struct Case {
    std::string name, launcher, why;
  } cases[] = {
      {"exits 1", "#!/bin/sh\nexit 1\n", "it ended with exit code 1"},
      {"killed", "#!/bin/sh\nkill -KILL $$\n", "it was ended by signal 9"},
      {"not a program", "this is no program\n", "it can't be started here: "},
      {"another product", "#!/bin/sh\necho '" + other + "'\n", "it is not this app's launcher (it says \"" + other + "\")"},
  };
  std::vector<ZipJob> jobs;
  for (const Case& c : cases) jobs.push_back({t.file(c.name + ".zip"), {"--launcher-raw", c.launcher}});
  makeZips(jobs);
  auto before = snapshot(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startServer();
    std::string id = acceptAndWait(t.file(c.name + ".zip"));
    json::object st = waitStatus(id);
    std::string message = jstring(st, "message").value_or("");
    EXPECT_EQ(jbool(st, "ok"), false);
    EXPECT_EQ(jstring(st, "backup").value_or("?"), "");
    EXPECT_EQ(jstring(st, "running").value_or(""), "1.0.0");
    EXPECT_TRUE(startsWith(message, "The update to version 1.0.1 failed while checking the new launcher (the new "
                                    "launcher can't run on this computer: " + c.why))
        << message;
    EXPECT_TRUE(endsWith(message, "). Nothing was changed.")) << message;
    EXPECT_EQ(snapshot(app), before);
    for (const auto& e : fs::directory_iterator(app + "/backups"))
      EXPECT_FALSE(boost::regex_match(e.path().filename().string(), boost::regex(R"(\d{8}-\d{6}.*)"))) << e.path();
    EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.0");
    stopServer();
  }
}

// A backup that fails half-way (a file in the app folder that can't be copied: a socket
// here) is not kept: it holds nothing of use, and the record names no backup.
TEST_F(Update, ABackupThatFailsIsNotKept) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string at = app + "/js/zz.sock";
  ASSERT_LT(at.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);
  auto before = snapshot(app);
  std::string zip = makeZip("z", {});
  ProcResult r = runProgram(launcherExe(),
                            {"--update", "--root", app, "--zip", zip, "--server-pid", "0", "--port",
                             std::to_string(port), "--idle", "0", "--id", "backup-1", "--from", "1.0.0", "--to", "1.0.1"},
                            env(), "", 120);
  EXPECT_EQ(r.exitCode, 0);
  json::object st = waitStatus("backup-1");
  std::string message = jstring(st, "message").value_or("");
  EXPECT_TRUE(startsWith(message, "The update to version 1.0.1 failed while backing up (")) << message;
  EXPECT_TRUE(endsWith(message, "). Nothing was changed.")) << message;
  EXPECT_EQ(jstring(st, "backup").value_or("?"), "");
  for (const auto& e : fs::directory_iterator(app + "/backups"))
    EXPECT_FALSE(boost::regex_match(e.path().filename().string(), boost::regex(R"(\d{8}-\d{6}.*)"))) << e.path();
  EXPECT_EQ(snapshot(app), before);
}

// The updater killed (a reboot) while it tries the new launcher leaves the old version whole:
// the app starts from its own launcher and is verified.
TEST_F(Update, AnUpdaterKilledWhileItTriesTheNewLauncherLeavesAnAppThatStarts) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string tried = t.file("tried.pid");
  std::string zip = makeZip("hangs", {"--launcher-raw", "#!/bin/sh\necho $$ > '" + tried + ".tmp'\nmv '" + tried +
                                                            ".tmp' '" + tried + "'\nexec sleep 600\n"});
  auto before = snapshot(app);
  startServer();
  std::string id = acceptAndWait(zip);
  for (int i = 0; i < 600 && !fs::exists(tried); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(tried));
  long updater = pidOfProgram(updPlace() + "/updater");
  ASSERT_GT(updater, 0);
  ASSERT_EQ(kill(pid_t(updater), SIGKILL), 0);
  kill(pid_t(std::stol(readFile(tried).value_or("0"))), SIGKILL);
  for (int i = 0; i < 200 && kill(pid_t(updater), 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(snapshot(app), before);

  pid_t started = startOwnLauncher();
  for (int i = 0; i < 600 && !testUp(port, 1000ms); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(testUp(port, 1000ms));
  EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.0");
  EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos) << fileCheck();
  EXPECT_EQ(snapshot(app), before);
  // The attempt left its record: cut off, nothing changed; and nothing of it is left over.
  json::object info = infoOf(port);
  const json::value* st = jfind(info, "status");
  ASSERT_TRUE(st && st->is_object());
  EXPECT_EQ(jstring(st->as_object(), "id").value_or(""), id);
  EXPECT_EQ(jstring(st->as_object(), "message").value_or(""),
            "The update to version 1.0.1 was cut off before it finished. Nothing was changed.");
  EXPECT_EQ(jfind(st->as_object(), "pending"), nullptr);
  std::string upd = updPlace();
  for (const char* left : {"stage", "incoming.zip", "updater"}) EXPECT_FALSE(fs::exists(upd + "/" + left)) << left;
  stopServer();
  waitpid(started, nullptr, 0);
}

unsigned long long freeBytes(const std::string& path);

// From the moment the update is accepted no new file can be made: the app and its state folder
// on one small disk that a writer fills then and keeps full (it takes every block freed), or,
// the same for the record whatever the timing, the record's temporary name taken. The attempt
// still leaves its own record, true to what happened, in place of the previous update's.
TEST_F(Update, ADiskFilledFromTheAcceptStillGetsThisAttemptsRecord) {
  std::string zip = makeZip("z", {});
  std::string aside = t.file("aside");
  fs::rename(app, aside);
  for (bool filled : {true, false}) {
    SCOPED_TRACE(filled ? "disk filled" : "record's temporary name taken");
    TmpfsMount disk(t.file("home"), "256m");  // room for the update, which the room check asks
    ASSERT_TRUE(disk.ok()) << disk.error();
    ASSERT_EQ(runProgram("cp", {"-a", aside, app}).exitCode, 0);
    t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
    t.write("app/backups/update-status.json",
            "{\"backup\":\"\",\"from\":\"0.9.0\",\"id\":\"previous\",\"message\":\"Updated from version 0.9.0 "
            "to 1.0.0.\",\"ok\":true,\"running\":\"1.0.0\",\"to\":\"1.0.0\"}");
    startServer();
    HttpResult r = upload(zip);
    ASSERT_EQ(r.status, 202) << r.body;
    std::atomic<bool> stop{false};
    int fd = -1;
    std::thread filler;
    if (filled) {
      // All the room at once, then every block that comes free.
      fd = open(t.file("home/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fallocate(fd, 0, off_t(freeBytes(t.file("home"))) - (256 << 10)), 0);
      filler = std::thread([&] {
        std::string chunk(4096, 'f');
        while (!stop.load())
          if (write(fd, chunk.data(), chunk.size()) < 0) std::this_thread::yield();
      });
    } else {
      // The updater may be writing the record through that name this very moment (it notes its
      // process id at once): taken as soon as its rename has freed it.
      std::error_code ec;
      for (int i = 0; i < 2000 && !fs::create_directories(app + "/backups/update-status.json.tmp", ec); ++i)
        std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(fs::is_directory(app + "/backups/update-status.json.tmp")) << ec.message();
    }
    std::string id = jstring(jsonParse(r.body)->as_object(), "id").value_or("");
    long updater = 0;
    for (int i = 0; i < 400 && !(updater = pidOfProgram(updPlace() + "/updater")); ++i)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server->waitExit(20), 0);
    for (int i = 0; i < 1800 && updater > 0 && kill(pid_t(updater), 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    json::object st = jsonParse(trimSpace(readFile(app + "/backups/update-status.json").value_or("")))
                          .value_or(json::object{})
                          .as_object();
    if (filled) {
      stop = true;
      filler.join();
      close(fd);
    }
    EXPECT_EQ(jstring(st, "id").value_or(""), id) << jsonWrite(st);
    EXPECT_EQ(jfind(st, "pending"), nullptr);
    std::string message = jstring(st, "message").value_or("");
    if (jbool(st, "ok") == true) {
      EXPECT_EQ(message, "Updated from version 1.0.0 to 1.0.1.");
    } else {
      EXPECT_TRUE(startsWith(message, "The update to version 1.0.1 failed while ")) << message;
      EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    }
    stopServer();
    server->waitExit(20);
    server.reset();
    fs::remove(t.file("home/filler"));
    fs::remove_all(app);
  }
}

// Two installs of one product for one user share the state folder; updates uploaded to both
// at once each install in their own place, and both end updated.
TEST_F(Update, TwoInstallsUpdatedAtOnce) {
  std::string zip = readFile(makeZip("z", {})).value_or("");
  std::string app2 = t.file("app2");
  int port2 = freeLoopbackPort();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string& a : {app, app2}) {  // 1.0.0 again
      fs::remove_all(a);
      ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), a}).exitCode, 0);
      fs::remove_all(a + "/backups");
    }
    t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
    t.write("app2/install/install.ini", "port=" + std::to_string(port2) + "\n");
    startServer();
    ServerProcess other(app2, t.file("home"), port2);
    ASSERT_TRUE(other.up());
    std::vector<std::pair<std::string, std::string>> to1{{"Origin", server->origin()},
                                                         {"X-Update-Token", server->updateToken()}},
        to2{{"Origin", other.origin()}, {"X-Update-Token", other.updateToken()}};
    HttpResult r1, r2;
    std::thread second([&] { r2 = http(port2, "POST", "/__update/upload", to2, zip); });
    r1 = http(port, "POST", "/__update/upload", to1, zip);
    second.join();
    ASSERT_EQ(r1.status, 202) << r1.body;
    ASSERT_EQ(r2.status, 202) << r2.body;
    EXPECT_EQ(server->waitExit(20), 0);
    EXPECT_EQ(other.waitExit(20), 0);
    std::string id1 = jstring(jsonParse(r1.body)->as_object(), "id").value_or("");
    std::string id2 = jstring(jsonParse(r2.body)->as_object(), "id").value_or("");
    json::object st1 = waitStatus(id1);
    std::swap(app, app2);  // waitStatus reads the app folder's record
    json::object st2 = waitStatus(id2);
    std::swap(app, app2);
    EXPECT_EQ(jbool(st1, "ok"), true) << jstring(st1, "message").value_or("");
    EXPECT_EQ(jbool(st2, "ok"), true) << jstring(st2, "message").value_or("");
    EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.1");
    EXPECT_EQ(jstring(infoOf(port2), "version").value_or(""), "1.0.1");
    stopServer();
    runProgram(launcherExe(), {"--root", app2, "--stop", "--port", std::to_string(port2)}, env());
    server.reset();
  }
}

// A new launcher that tells who it is but fails once started, and the updater killed (a
// reboot) while it waits for the new version: the old launcher is still in place, and its
// next start puts the old version back and serves it.
TEST_F(Update, AnUpdaterKilledWhileTheNewVersionFailsToStartLeavesTheOldLauncher) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string started = t.file("started");
  std::string zip = makeZip("fails", {"--launcher-script", "touch '" + started + "'; exit 1"});
  auto before = snapshot(app);
  startServer();
  acceptAndWait(zip);
  for (int i = 0; i < 1200 && !fs::exists(started); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started));
  long updater = pidOfProgram(updPlace() + "/updater");
  ASSERT_GT(updater, 0);
  ASSERT_EQ(kill(pid_t(updater), SIGKILL), 0);
  for (int i = 0; i < 200 && kill(pid_t(updater), 0) == 0; ++i) std::this_thread::sleep_for(50ms);

  pid_t own = startOwnLauncher();
  for (int i = 0; i < 600 && !testUp(port, 1000ms); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(testUp(port, 1000ms)) << updateLog();
  EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.0");
  EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos) << fileCheck();
  EXPECT_EQ(snapshot(app), before);
  stopServer();
  waitpid(own, nullptr, 0);
}

TEST_F(Update, UnverifiedInstallCannotUpdate) {
  std::ofstream(app + "/js/app.js", std::ios::app) << "// changed\n";
  startServer();
  HttpResult r = upload(makeZip("ok", {}));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("This copy of Orvella+ is unverified (some program files are changed or missing), so it can't "
                        "install updates. Download the full installer from " + kSite +
                        " and install it over this copy; your data stays."),
            std::string::npos)
      << r.body;
}

// Version parts are compared by value, however long: 18446744073709551616 is 2^64, which a
// 64-bit part would wrap round to 0 (or drop as no number) and refuse as older than 1.0.0.
TEST_F(Update, LongVersionPartsCompareByValue) {
  startServer();
  std::string zip = makeZip("long", {"--version", "18446744073709551616"});
  json::object reply;
  std::string id = acceptAndWait(zip, &reply);
  EXPECT_EQ(jstring(reply, "to").value_or(""), "18446744073709551616");
  EXPECT_EQ(jbool(waitStatus(id), "ok"), true);
}

// An upload still arriving holds up no other: the one received first is checked and
// accepted, and one that completes while an update is being installed is refused.
TEST_F(Update, OneUploadAtATime) {
  startServer();
  std::string zip = readFile(makeZip("ok", {})).value_or("");
  std::string token = server->updateToken();
  // The first upload sends its headers and half its body, then waits.
  RawConnection first(port);
  ASSERT_TRUE(first.connected());
  first.send("POST /__update/upload HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nOrigin: " +
             server->origin() + "\r\nX-Update-Token: " + token + "\r\nContent-Length: " +
             std::to_string(zip.size()) + "\r\n\r\n" + zip.substr(0, zip.size() / 2));
  std::this_thread::sleep_for(300ms);
  HttpResult second = upload(t.file("ok.zip"));
  EXPECT_EQ(second.status, 202) << second.body;
  // The first one completes while the second is being installed.
  first.send(zip.substr(zip.size() / 2));
  auto reply = first.read(false, 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409) << reply->body;
  EXPECT_NE(reply->body.find("Another update is being installed right now."), std::string::npos);
  EXPECT_EQ(server->waitExit(20), 0);
  auto v = jsonParse(second.body);
  ASSERT_TRUE(v && v->is_object());
  waitStatus(jstring(v->as_object(), "id").value_or(""));
}

namespace {
// The command line of a running process started from the given program path (tests run side by
// side, each with updaters of its own).
std::vector<std::string> findCmdline(const std::string& program) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Read by stream: /proc files report a size of 0.
    std::ifstream in(e.path().string() + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) continue;
    auto args = splitOn(text.substr(0, text.size() - 1), '\0');
    if (!args.empty() && args[0] == program) return args;
  }
  return {};
}
}  // namespace

TEST_F(Update, OneZeroZeroToOneZeroOne) {
  newTree = t.file("new");
  ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), newTree}).exitCode, 0);
  t.write("new/js/new-in-101.js", "// new\n");
  fs::permissions(newTree + "/launcher/bin/linux-amd64/orvellaplus", fs::perms(0644));
  // Earlier backups, made (their item lists written) in this order while the clock was once
  // ahead: their names tell another order. An empty dated folder holds no backup.
  auto now = fs::file_time_type::clock::now();
  int hoursAgo = 4;
  for (const char* b : {"20990103-000000", "20990101-000000", "20200102-000000", "20990102-000000"}) {
    std::string items = t.write("app/backups/" + std::string(b) + "/update-items.txt", "js\r\n");
    fs::last_write_time(items, now - std::chrono::hours(hoursAgo--));
  }
  t.write("app/backups/data/a.kvbackup", "backup");
  t.write("app/install/install.ini", "name=Orvella+\r\nport=" + std::to_string(port) + "\r\n");
  t.write("app/launcher/browser.txt", "chromium\n");
  t.write("app/js/old-only.js", "// stays\n");
  auto before = snapshot(app);
  startServer();
  fs::create_directories(app + "/backups/20200101-000000");  // made after the start's tidying
  std::string zip = makeZip("ok", {});

  HttpResult r = upload(zip);
  ASSERT_EQ(r.status, 202) << r.body;
  std::vector<std::string> args = findCmdline(updPlace() + "/updater");
  auto reply = jsonParse(r.body)->as_object();
  std::string id = jstring(reply, "id").value_or("");
  EXPECT_TRUE(boost::regex_match(id, boost::regex(R"(\d{14}-[0-9a-f]{6})"))) << id;
  EXPECT_EQ(r.body, "{\"from\":\"1.0.0\",\"id\":\"" + id + "\",\"ok\":true,\"to\":\"1.0.1\"}");
  long long oldPid = server->pid();
  std::string state = t.file("home/state/Orvella");
  std::vector<std::string> expected{updPlace() + "/updater", "--update", "--root", app, "--zip",
                                    updPlace() + "/incoming.zip", "--server-pid", std::to_string(oldPid),
                                    "--port", std::to_string(port), "--idle", "0", "--id", id, "--from", "1.0.0",
                                    "--to", "1.0.1"};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(server->waitExit(20), 0);

  json::object st = waitStatus(id);
  std::string backup = jstring(st, "backup").value_or("");
  EXPECT_TRUE(boost::regex_match(backup, boost::regex(R"(\d{8}-\d{6})"))) << backup;
  EXPECT_EQ(jsonWrite(st), "{\"at\":\"" + jstring(st, "at").value_or("") + "\",\"backup\":\"" + backup +
                               "\",\"from\":\"1.0.0\",\"id\":\"" + id +
                               "\",\"message\":\"Updated from version 1.0.0 to 1.0.1.\",\"ok\":true,\"running\":"
                               "\"1.0.1\",\"to\":\"1.0.1\"}");
  // The new server answers with the new version and hands out the record.
  ASSERT_TRUE(testUp(port, 1000ms));
  json::object info = infoOf(port);
  EXPECT_EQ(jstring(info, "version").value_or(""), "1.0.1");
  ASSERT_TRUE(jfind(info, "status") && jfind(info, "status")->is_object());
  EXPECT_EQ(jstring(jfind(info, "status")->as_object(), "id").value_or(""), id);

  // New files in place, launcher bits, what the update doesn't carry left alone.
  EXPECT_EQ(readFile(app + "/js/new-in-101.js").value_or(""), "// new\n");
  EXPECT_NE(readFile(app + "/index.html").value_or("").find("js/app.js?v=1.0.1\""), std::string::npos);
  EXPECT_EQ(fileMode(app + "/launcher/bin/linux-amd64/orvellaplus"), 0755u);
  EXPECT_EQ(readFile(app + "/launcher/browser.txt").value_or(""), "chromium\n");
  EXPECT_EQ(readFile(app + "/js/old-only.js").value_or(""), "// stays\n");
  auto after = snapshot(app);
  for (const auto& [rel, v] : before) {
    if (startsWith(rel, "data") || startsWith(rel, "install")) {
      EXPECT_EQ(after[rel], v) << rel;
    }
  }

  // Backups: the two made first pruned, the new one kept, the empty folder gone, the data
  // backups never touched.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(app + "/backups")) kept.push_back(e.path().filename().string());
  std::sort(kept.begin(), kept.end());
  // The new server's start looked for a cut-off update under the restore lock.
  EXPECT_EQ(kept, (std::vector<std::string>{"20200102-000000", backup, "20990102-000000", "data",
                                            "update-recovery.lock", "update-status.json", "update.log"}));
  std::string items = readFile(app + "/backups/" + backup + "/update-items.txt").value_or("");
  EXPECT_NE(items.find("index.html\r\ninstall.sh\r\njs\r\nlauncher\r\n"), std::string::npos) << items;
  std::string log = readFile(app + "/backups/update.log").value_or("");
  for (const char* line : {"OK: v1.0.0 -> v1.0.1, app running", "removed old backup 20990103-000000",
                           "removed old backup 20990101-000000", "removed empty backup folder 20200101-000000",
                           "no app window reconnected (opening a window is switched off)"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_FALSE(fs::exists(updPlace() + "/incoming.zip"));
  EXPECT_FALSE(fs::exists(updPlace() + "/stage"));
}

// A fault at each step after copying has begun: the old version comes back byte for byte,
// the old server runs, and the status record says so.
struct Fault {
  std::string name;
  std::function<void(Update&)> prepare;
  std::vector<std::string> zipOpts;
  std::string to, step, error;
  bool direct = false;  // the updater started by hand, the old server still running
  std::string backupName = R"(\d{8}-\d{6})";
  std::string browserAfter = "";  // launcher/browser.txt as the update left it, when it changed it
};

// Backups named as the coming minutes, so that the update's must take a "-2".
void takeBackupNames(Update& u) {
  auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 180; ++s) {
    std::time_t at = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm tm{};
    localtime_r(&at, &tm);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &tm);
    u.t.write("app/backups/" + std::string(name) + "/update-items.txt", "js\r\n");
  }
}

const Fault kFaults[] = {
    {"FileNotWritable",
     [](Update& u) {
       u.t.write("new/js/extra.js", "// new\n");
       u.t.write("app/js/extra.js/keep.txt", "a folder where the update puts a file");
     },
     {}, "1.0.1", "copying the new files", ""},
    {"SettingsNotWritable",
     [](Update& u) {
       u.t.write("app/install/install.ini", "name=Orvella\n");
       fs::create_directories(u.app + "/install/install.ini.tmp");
       u.t.write("app/launcher/browser.txt", "chromium\n");  // the install's own: survives the restore
     },
     {}, "1.0.1", "updating the install settings (migrate)", ""},
    {"OtherVersionThanExpected", [](Update&) {}, {}, "1.0.2", "checking the new version",
     "the app folder reports version 1.0.1 after the update, expected 1.0.2", true},
    {"NewVersionDoesNotStart", takeBackupNames, {"--launcher-script", "exit 1"}, "1.0.1",
     "starting the new version", "", false, R"(\d{8}-\d{6}-2)"},
    {"NewServerKilledAsItStarts", [](Update&) {}, {"--launcher-script", "kill -KILL $$"}, "1.0.1",
     "starting the new version", ""},
    // The browser choice changed after the backup was taken: the restore keeps the install's.
    {"BrowserChosenDuringTheUpdate", [](Update& u) { u.t.write("app/launcher/browser.txt", "chromium\n"); },
     {"--launcher-script", "printf 'firefox\\n' > launcher/browser.txt; exit 1"}, "1.0.1", "starting the new version",
     "", false, R"(\d{8}-\d{6})", "firefox\n"},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class UpdateFault : public Update, public ::testing::WithParamInterface<Fault> {};

TEST_P(UpdateFault, RestoresTheOldVersion) {
  const Fault& c = GetParam();
  Update& u = *this;
  {
    newTree = t.file("new");
    ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), newTree}).exitCode, 0);
    c.prepare(u);
    t.write("app/install/install.ini", readFile(app + "/install/install.ini").value_or("") + "port=" +
                                           std::to_string(port) + "\n");
    auto before = snapshot(app);
    if (fs::exists(app + "/install/install.ini.tmp")) before.erase("install/install.ini.tmp");
    if (!c.browserAfter.empty()) before.erase("launcher/browser.txt");
    startServer();
    std::string zip = makeZip("z", c.zipOpts);
    std::string id;
    if (c.direct) {
      id = "direct-1";
      scale = "0.1";
      auto e = env();
      std::thread reap([&] { EXPECT_EQ(server->waitExit(60), 128 + SIGTERM); });
      ProcResult r = runProgram(launcherExe(),
                                {"--update", "--root", app, "--zip", zip, "--server-pid", std::to_string(server->pid()),
                                 "--port", std::to_string(port), "--idle", "0", "--id", id, "--from", "1.0.0", "--to",
                                 c.to},
                                e, "", 120);
      reap.join();
      scale = "0.2";
      EXPECT_EQ(r.exitCode, 0);
      std::string log = readFile(app + "/backups/update.log").value_or("");
      EXPECT_NE(log.find("still running after 60 s - stopping it"), std::string::npos) << log;
    } else {
      id = acceptAndWait(zip);
    }
    json::object st = waitStatus(id);
    std::string backup = jstring(st, "backup").value_or("");
    std::string message = jstring(st, "message").value_or("");
    EXPECT_TRUE(boost::regex_match(backup, boost::regex(c.backupName))) << backup;
    EXPECT_EQ(jbool(st, "ok"), false);
    EXPECT_EQ(jstring(st, "running").value_or(""), "1.0.0");
    EXPECT_TRUE(startsWith(message, "The update to version " + c.to + " failed while " + c.step + " (")) << message;
    if (!c.error.empty()) {
      EXPECT_NE(message.find("(" + c.error + ")."), std::string::npos) << message;
    }
    EXPECT_TRUE(endsWith(message, ". Version 1.0.0 was put back from backups/" + backup + ".")) << message;
    // Byte for byte, modes and folders included.
    auto after = snapshot(app);
    after.erase("install/install.ini.tmp");
    if (!c.browserAfter.empty()) {
      EXPECT_EQ(readFile(app + "/launcher/browser.txt").value_or(""), c.browserAfter);
      after.erase("launcher/browser.txt");
    }
    EXPECT_EQ(after, before);
    EXPECT_TRUE(testUp(port, 1000ms));
    EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.0");
    std::string log = readFile(app + "/backups/update.log").value_or("");
    EXPECT_NE(log.find("FAILED while " + c.step), std::string::npos) << log;
    EXPECT_NE(log.find("v1.0.0 running again"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdateFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });

// Another local user who knows the port (the updater's command line names it) and tries to
// bind 127.0.0.1 and [::1] on it without a pause, with SO_REUSEADDR and with SO_REUSEPORT,
// holding whatever it gets. It tells each address it got ("took ..."), and "done" once asked.
class PortSnatcher {
 public:
  explicit PortSnatcher(int port)
      : child_({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", kScript,
                std::to_string(port)},
               {}) {
    ready_ = child_.readLine(20000) == std::optional<std::string>("ready");
  }
  bool ready() const { return ready_; }
  // What it got since it started; it ends then.
  std::vector<std::string> took() {
    std::vector<std::string> out;
    if (!child_.writeLine("report")) return {"(the other user's program is gone)"};
    for (auto line = child_.readLine(20000); line && *line != "done"; line = child_.readLine(20000))
      out.push_back(*line);
    return out;
  }

 private:
  static constexpr const char* kScript =
      "import socket,sys,threading\n"
      "port=int(sys.argv[1])\n"
      "asked=threading.Event()\n"
      "threading.Thread(target=lambda:(sys.stdin.readline(),asked.set()),daemon=True).start()\n"
      "held=[]\n"
      "def grab(family,addr,opt):\n"
      "  s=socket.socket(family)\n"
      "  try:\n"
      "    s.setsockopt(socket.SOL_SOCKET,opt,1)\n"
      "    if family==socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1)\n"
      "    s.bind((addr,port)); s.listen(16); held.append(s); print('took '+addr,flush=True)\n"
      "  except OSError: s.close()\n"
      "first=True\n"
      "while True:\n"
      "  for family,addr in ((socket.AF_INET,'127.0.0.1'),(socket.AF_INET6,'::1')):\n"
      "    for opt in (socket.SO_REUSEADDR,socket.SO_REUSEPORT): grab(family,addr,opt)\n"
      "  if first: print('ready',flush=True); first=False\n"
      "  if asked.is_set(): print('done',flush=True); sys.exit(0)\n";
  PipedChild child_;
  bool ready_ = false;
};

// From the upload until the new version (or, when it cannot start, the old one put back)
// answers, another user who tries to bind the port all the while never gets it: the old
// server's listeners go to the updater and on to the server it starts. That server, and no
// server started otherwise, answers the page's fresh challenge with the proof of the token
// the page holds.
class UpdateRace : public Update {
 protected:
  void updateWhileAnotherUserTriesThePort(const std::vector<std::string>& zipOpts, bool ok, const std::string& running);
};

void UpdateRace::updateWhileAnotherUserTriesThePort(const std::vector<std::string>& zipOpts, bool ok,
                                                    const std::string& running) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string zip = makeZip("z", zipOpts);
  startServer();
  auto infoWith = [&](const std::string& challenge) {
    auto v = jsonParse(http(port, "GET", "/__update/info?challenge=" + challenge, {{"X-App-Brand", "1"}}).body);
    return v && v->is_object() ? v->as_object() : json::object{};
  };
  std::string pageToken = server->updateToken(), challenge = randHex(32);
  EXPECT_EQ(jfind(infoWith(challenge), "proof"), nullptr);  // a plain start proves nothing
  PortSnatcher other(port);
  ASSERT_TRUE(other.ready());
  std::string id = acceptAndWait(zip);
  json::object st = waitStatus(id);
  EXPECT_EQ(jbool(st, "ok"), ok) << jstring(st, "message").value_or("");
  EXPECT_EQ(other.took(), std::vector<std::string>{});
  EXPECT_TRUE(testUp(port, 1000ms));
  json::object info = infoWith(challenge);
  EXPECT_EQ(jstring(info, "version").value_or(""), running);
  EXPECT_EQ(jstring(info, "proof").value_or(""), hexEncode(hmacSha256(pageToken, challenge)));
  EXPECT_EQ(jfind(infoWith("short"), "proof"), nullptr);
}

TEST_F(UpdateRace, NoOtherUserGetsThePortWhileTheNewVersionStarts) {
  updateWhileAnotherUserTriesThePort({}, true, "1.0.1");
}

TEST_F(UpdateRace, NoOtherUserGetsThePortWhileTheOldVersionIsPutBack) {
  updateWhileAnotherUserTriesThePort({"--launcher-script", "exit 1"}, false, "1.0.0");
}

// Where another user's program holds the port all the same (here: an updater started by hand,
// which was handed no listeners), neither version can start: the status says that another
// program holds the port, and no window is opened at it.
TEST_F(Update, APortThatAnotherProgramHoldsIsNamedAndNoWindowIsOpenedAtIt) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string zip = makeZip("z", {});
  NobodyListener other("127.0.0.1", port, NobodyListener::appLikeReply());
  ASSERT_TRUE(other.ready());
  fs::create_directories(t.file("bin"));
  fakeTool(t, "xdg-open");
  auto e = env();
  e["VANTOREL_NO_OPEN"] = std::nullopt;
  e["VANTOREL_BROWSER"] = "default";  // the system's opener: the one on this PATH
  e["PATH"] = t.file("bin");
  ProcResult r = runProgram(launcherExe(),
                            {"--update", "--root", app, "--zip", zip, "--server-pid", "0", "--port",
                             std::to_string(port), "--idle", "0", "--id", "taken-1", "--from", "1.0.0", "--to", "1.0.1"},
                            e, "", 200);
  EXPECT_EQ(r.exitCode, 0);
  json::object st = waitStatus("taken-1");
  std::string message = jstring(st, "message").value_or("");
  EXPECT_TRUE(endsWith(message, " Another program is using port " + std::to_string(port) +
                                    ": close it (or restart the computer), then start the app from its desktop icon."))
      << message;
  EXPECT_FALSE(toolRun(t, "xdg-open")) << "a window was opened at the other program";
  EXPECT_NE(updateLog().find("[taken-1] no app window reconnected (the app is not running: no window is opened)"),
            std::string::npos)
      << updateLog();
}

// The updater ends only a process that this app's server confirms to be: a process id of
// another program is left alone, and then nothing is changed.
TEST_F(Update, OnlyThisAppsServerIsStopped) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  auto before = snapshot(app);
  startServer();
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "60", nullptr);
    _exit(127);
  }
  std::string zip = makeZip("z", {});
  scale = "0.1";
  std::thread reap([&] { server->waitExit(60); });
  ProcResult r = runProgram(launcherExe(),
                            {"--update", "--root", app, "--zip", zip, "--server-pid", std::to_string(other), "--port",
                             std::to_string(port), "--idle", "0", "--id", "other-1", "--from", "1.0.0", "--to", "1.0.1"},
                            env(), "", 120);
  reap.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(kill(other, 0), 0);  // still there
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  json::object st = waitStatus("other-1");
  std::string message = jstring(st, "message").value_or("");
  EXPECT_EQ(message, "The update to version 1.0.1 failed while waiting for the app to stop (the app is still running "
                     "on port " + std::to_string(port) + "). Nothing was changed.");
  auto after = snapshot(app);
  EXPECT_EQ(after, before);
  std::string log = readFile(app + "/backups/update.log").value_or("");
  EXPECT_NE(log.find("is not this app's server - left alone"), std::string::npos) << log;
  EXPECT_TRUE(testUp(port, 1000ms));  // the app was started again
}

// A server that is alive but answers nothing (stopped here) is still this folder's server by
// its program and command line: it is ended after the wait and the update goes ahead.
TEST_F(Update, AServerThatDoesNotAnswerIsEndedAfterTheWait) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  startServer();
  std::string zip = makeZip("z", {});
  ASSERT_EQ(kill(pid_t(server->pid()), SIGSTOP), 0);
  scale = "0.1";
  std::thread reap([&] { EXPECT_EQ(server->waitExit(60), 128 + SIGKILL); });
  ProcResult r = runProgram(launcherExe(),
                            {"--update", "--root", app, "--zip", zip, "--server-pid", std::to_string(server->pid()),
                             "--port", std::to_string(port), "--idle", "0", "--id", "hung-1", "--from", "1.0.0", "--to",
                             "1.0.1"},
                            env(), "", 120);
  reap.join();
  EXPECT_EQ(r.exitCode, 0);
  json::object st = waitStatus("hung-1");
  EXPECT_EQ(jbool(st, "ok"), true) << jstring(st, "message").value_or("");
  std::string log = readFile(app + "/backups/update.log").value_or("");
  EXPECT_NE(log.find("still running after 60 s - stopping it"), std::string::npos) << log;
  EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.1");
}

// The new version is waited for until it answers, whatever the test's scale of the waits: a
// server that answers only after 4 s (held stopped here from its first moment, as a loaded
// machine may hold it) still makes a finished update.
TEST_F(Update, ANewVersionThatAnswersLateIsWaitedFor) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string zip = makeZip("z", {});
  scale = "0.1";  // the updater's own waits a tenth as long: 3 s for 30 s
  std::string exe = app + "/launcher/bin/linux-amd64/orvellaplus";
  std::atomic<bool> held{false}, updaterDone{false};
  std::thread hold([&] {
    while (!updaterDone) {
      for (long pid : pidsWithArgument("--serve")) {
        std::vector<std::string> cmd = procCmdline(pid);
        if (cmd.empty() || cmd[0] != exe || kill(pid_t(pid), SIGSTOP) != 0) continue;
        held = true;
        std::this_thread::sleep_for(4s);
        kill(pid_t(pid), SIGCONT);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  ProcResult r = runProgram(launcherExe(),
                            {"--update", "--root", app, "--zip", zip, "--server-pid", "0", "--port",
                             std::to_string(port), "--idle", "0", "--id", "late-1", "--from", "1.0.0", "--to", "1.0.1"},
                            env(), "", 120);
  updaterDone = true;
  hold.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(held) << "the new server was not seen starting";
  json::object st = waitStatus("late-1");
  EXPECT_EQ(jbool(st, "ok"), true) << jstring(st, "message").value_or("");
  EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.1");
}

// An updater cut off at any moment of its copy (ended at once there, as a crash or a power
// cut ends it) leaves an install that the next start puts back: verified on the old version,
// data untouched, a status record with ok false. Cut off once the new version answers (before
// or after its status record), the finished update stays.
TEST_F(Update, ACutOffUpdateIsPutBackAtTheNextStart) {
  newTree = t.file("new");
  ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), newTree}).exitCode, 0);
  t.write("new/js/new-in-101.js", "// new\n");
  std::string zip = makeZip("z", {});
  struct Case {
    std::string moment;  // of the updater's test setting
    bool putBack;
  } cases[] = {{"copied-0", true}, {"copied-5", true}, {"copied-13", true}, {"copied", true},
               {"started", false}, {"status", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    fs::remove_all(app);
    ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), app}).exitCode, 0);
    t.write("app/data/vault.json", "{\"rev\":1}");
    t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
    // The user's files whose names look like a program set aside: never the program's to remove.
    t.write("app/invoices.old-20240115", "the user's\n");
    t.write("app/report.old-abcdef01", "the user's\n");
    auto before = snapshot(app);
    std::string id = "cut-" + c.moment;
    cutOffUpdate(zip, c.moment, id);

    startServer();  // the next start
    // The updater's own new server answers here, so this start ends once it has looked at
    // the marker; only then is the marker's fate known.
    if (!c.putBack) {
      EXPECT_EQ(server->waitExit(60), 0);
    }
    json::object info = infoOf(port);
    const json::value* st = jfind(info, "status");
    ASSERT_TRUE(st && st->is_object());
    std::string message = jstring(st->as_object(), "message").value_or("");
    std::string backup = jstring(st->as_object(), "backup").value_or("");
    EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos);
    if (c.putBack) {
      EXPECT_EQ(jstring(info, "version").value_or(""), "1.0.0");
      EXPECT_EQ(jbool(st->as_object(), "ok"), false);
      EXPECT_EQ(message, "The update to version 1.0.1 was cut off before it finished. Version 1.0.0 was put back "
                         "from backups/" + backup + ".");
      EXPECT_EQ(snapshot(app), before);
      EXPECT_NE(updateLog().find("[" + id + "] restored v1.0.0 from backups/" + backup), std::string::npos)
          << updateLog();
    } else {
      EXPECT_EQ(jstring(info, "version").value_or(""), "1.0.1");
      EXPECT_EQ(jbool(st->as_object(), "ok"), true) << message;
      EXPECT_EQ(message, "Updated from version 1.0.0 to 1.0.1.");
      EXPECT_EQ(updateLog().find("putting v1.0.0 back"), std::string::npos) << updateLog();
    }
    EXPECT_EQ(readFile(app + "/data/vault.json").value_or(""), "{\"rev\":1}");
    EXPECT_FALSE(fs::exists(app + "/backups/" + backup + "/update-unfinished.json"));
    EXPECT_TRUE(fs::exists(app + "/invoices.old-20240115"));
    EXPECT_TRUE(fs::exists(app + "/report.old-abcdef01"));
    // The cut update's unpacked files are not kept.
    EXPECT_FALSE(fs::exists(updPlace() + "/stage"));
    stopServer();
    server.reset();
  }
}

// Two and three starts at once after a cut-off update (a user clicking the icon again while
// the slow restore of thousands of files runs): one restore puts the folder back exactly, the
// others wait for it and find nothing left to do. The server that did it, whose own program
// file the restore replaced, then accepts and installs an update.
TEST_F(Update, StartsAtOnceAfterACutOffUpdatePutTheBackupBackOnce) {
  newTree = t.file("new");
  ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), newTree}).exitCode, 0);
  t.write("new/js/new-in-101.js", "// new\n");
  std::string zip = t.file("z.zip"), later = t.file("later.zip");
  makeZips({{zip, {}}, {later, {}}});
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  for (int i = 0; i < 3000; ++i) t.write("app/js/many/f" + std::to_string(i) + ".js", "// " + std::to_string(i) + "\n");
  fs::create_symlink("app.js", app + "/js/alias.js");
  fs::create_symlink("../defaults", app + "/js/defaults");
  auto before = snapshot(app);
  cutOffUpdate(zip, "copied-3", "cut-1");
  std::string cut = t.file("cut");
  ASSERT_EQ(runProgram("cp", {"-a", app, cut}).exitCode, 0);
  for (int starts : {2, 3}) {
    SCOPED_TRACE(std::to_string(starts) + " starts");
    fs::remove_all(app);
    ASSERT_EQ(runProgram("cp", {"-a", cut, app}).exitCode, 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < starts; ++i) {
      pids.push_back(startOwnLauncher());
      std::this_thread::sleep_for(100ms);
    }
    // All but the one that serves end (this app folder is already served).
    std::vector<pid_t> running = pids;
    for (int i = 0; i < 1200 && running.size() > 1; ++i) {
      std::erase_if(running, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) == p; });
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(running.size(), 1u);
    for (int i = 0; i < 600 && !testUp(port, 1000ms); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(testUp(port, 1000ms));
    EXPECT_EQ(snapshot(app), before);
    EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos);
    std::string log = updateLog();
    size_t puts = 0;
    for (size_t at = log.find("putting v1.0.0 back"); at != std::string::npos; at = log.find("putting v1.0.0 back", at + 1))
      ++puts;
    EXPECT_EQ(puts, 1u) << log;
    EXPECT_EQ(log.find("RESTORE FAILED"), std::string::npos) << log;
    if (starts == 3) {
      HttpResult r = uploadTo(later);
      ASSERT_EQ(r.status, 202) << r.body;
      EXPECT_EQ(waitpid(running[0], nullptr, 0), running[0]);  // it stops for the update
      running.clear();
      json::object st = waitStatus(jstring(jsonParse(r.body)->as_object(), "id").value_or(""));
      EXPECT_EQ(jbool(st, "ok"), true) << jstring(st, "message").value_or("");
      EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.1");
    }
    stopServer();
    for (pid_t p : running) waitpid(p, nullptr, 0);
  }
}

// The restore at a start cut off before each of its changes on disk, in turn, and the app
// started again: the launcher program is there every time, and the second start ends with
// the folder exactly as before the update.
TEST_F(Update, ARestoreCutOffAtAnyStepEndsTheSameAtTheNextStart) {
  newTree = t.file("new");
  ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), newTree}).exitCode, 0);
  t.write("new/js/new-in-101.js", "// new\n");
  t.write("new/more/inside.txt", "a folder new in the update\n");
  t.write("new/new-in-101.txt", "a file new in the update\n");
  std::string zip = makeZip("z", {});
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  t.write("app/launcher/browser.txt", "chromium\n");
  t.write("app/index.html.tmp", "a file of the install beside an item, not a copy's\n");
  fs::create_symlink("app.js", app + "/js/alias.js");
  auto before = snapshot(app);
  cutOffUpdate(zip, "copied", "cut-all");
  std::string cut = t.file("cut");
  ASSERT_EQ(runProgram("cp", {"-a", app, cut}).exitCode, 0);
  auto e = env();
  int n = 0;
  for (;; ++n) {
    SCOPED_TRACE("cut off before step " + std::to_string(n));
    fs::remove_all(app);
    ASSERT_EQ(runProgram("cp", {"-a", cut, app}).exitCode, 0);
    e["ORVELLAPLUS_TEST_RECOVERY_EXIT"] = std::to_string(n);
    std::vector<std::string> serve{"--serve", "--no-open", "--port", std::to_string(port), "--idle", "0"};
    int code = runProgram(ownLauncher(), serve, e).exitCode;
    if (code == 10) break;  // no step n: the whole restore ran
    ASSERT_EQ(code, 9);
    ASSERT_TRUE(fs::is_regular_file(ownLauncher()));
    EXPECT_EQ(fileMode(ownLauncher()) & 0111, 0111u);
    e["ORVELLAPLUS_TEST_RECOVERY_EXIT"] = "done";
    ASSERT_EQ(runProgram(ownLauncher(), serve, e).exitCode, 10);
    EXPECT_EQ(snapshot(app), before);
    auto st = jsonParse(readFile(app + "/backups/update-status.json").value_or(""));
    ASSERT_TRUE(st && st->is_object());
    EXPECT_TRUE(endsWith(jstring(st->as_object(), "message").value_or(""), " was put back from backups/" +
                                                                                jstring(st->as_object(), "backup").value_or("") + "."));
    EXPECT_FALSE(fs::exists(app + "/backups/" + jstring(st->as_object(), "backup").value_or("") + "/update-unfinished.json"));
    ASSERT_LT(n, 2000);
  }
  EXPECT_GT(n, 20);
  EXPECT_EQ(snapshot(app), before);
}

// An update's symbolic links (to a file, to a folder of the update) are installed as the
// links they are, and the install stays verified; a link that would lead out of the app
// folder once installed is refused at the upload.
TEST_F(Update, LinksOfAnUpdateAreInstalledAsLinks) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string links = t.file("links.zip"), out = t.file("out.zip");
  makeZips({{links, {"--link", "js/l=brand.js", "--link", "js/alias.js=app.js", "--link", "js/more=../defaults"}},
            {out, {"--link", "lib=../OrvellaPlus-update/js"}}});
  startServer();
  std::string id = acceptAndWait(links);
  json::object st = waitStatus(id);
  EXPECT_EQ(jbool(st, "ok"), true) << jstring(st, "message").value_or("");
  for (const auto& [link, text] : std::map<std::string, std::string>{
           {"js/l", "brand.js"}, {"js/alias.js", "app.js"}, {"js/more", "../defaults"}}) {
    EXPECT_TRUE(fs::is_symlink(app + "/" + link)) << link;
    EXPECT_EQ(fs::read_symlink(app + "/" + link).string(), text) << link;
  }
  EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos) << fileCheck();
  auto before = snapshot(app);

  HttpResult r = uploadTo(out);
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(jstring(jsonParse(r.body).value_or(json::object{}).as_object(), "error").value_or(""),
            "This zip holds a link that leads outside the update (lib -> ../OrvellaPlus-update/js), so it can't be "
            "installed.");
  EXPECT_TRUE(testUp(port, 1000ms));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app + "/lib")));
  EXPECT_EQ(snapshot(app), before);
  EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos) << fileCheck();
}

// With the state folder (the update's stage, the updater copy) on another file system than
// the app folder, an update installs: nothing is renamed across the two.
TEST_F(Update, StateFolderOnAnotherFileSystem) {
  TmpfsMount state(t.file("home/state"), "256m");
  ASSERT_TRUE(state.ok()) << state.error();
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  startServer();
  json::object st = waitStatus(acceptAndWait(makeZip("z", {})));
  EXPECT_EQ(jbool(st, "ok"), true) << jstring(st, "message").value_or("");
  EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.1");
  // Stopped while its state folder is still mounted: it is found through that folder.
  EXPECT_EQ(stopServer().exitCode, 0);
}

// An upload that a killed server was receiving is removed at the next start.
TEST_F(Update, UploadsOfAKilledServerAreRemovedAtTheNextStart) {
  fs::create_directories(updPlace());
  std::string left = updPlace() + "/upload-0123456789abcdef.zip";
  std::ofstream(left) << "PK cut off";
  startServer();
  EXPECT_FALSE(fs::exists(left));
}

// The gate after the signature: an update of the installed version reinstalls it, an older
// one is refused; an install whose file check is still running passes, an unverified one
// does not.
TEST_F(Update, GateOnVersionAndInstallState) {
  EnvGuard state("XDG_STATE_HOME", t.file("home/state"));
  std::string same = t.file("same.zip"), older = t.file("older.zip"), newer = t.file("newer.zip");
  makeZips({{same, {"--version", "1.0.0"}}, {older, {"--version", "0.9.10"}}, {newer, {"--version", "1.0.1"}}});
  Server s(app, port, fileLog(), 0, InstallConfig{});
  ASSERT_EQ(s.integrityNow().State, "checking");
  EXPECT_TRUE(s.checkUpdateZip(newer, "1.0.1"));
  EXPECT_TRUE(s.checkUpdateZip(same, "1.0.0"));
  Status refused = s.checkUpdateZip(older, "0.9.10");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(startsWith(refused.error().text, "This update is version 0.9.10, older than the version you have (1.0.0)."))
      << refused.error().text;
  std::ofstream(app + "/js/app.js", std::ios::app) << "// changed\n";
  ASSERT_EQ(s.runIntegrity().State, "unverified");
  refused = s.checkUpdateZip(newer, "1.0.1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(startsWith(refused.error().text, "This copy of Orvella+ is unverified")) << refused.error().text;
}

// When putting the backup back fails too, the record says so and names the backup to copy
// by hand, and the next start tries again: here the new "launcher" makes a file system of
// js/ read-only and fails, so the restore cannot write there; once it is writable again, the
// next start puts the backup back. A restore that keeps failing is given up after three tries.
TEST_F(Update, ARestoreThatFailsNamesTheBackupAndIsTriedAgain) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  TmpfsMount mount(app + "/js/mnt");
  ASSERT_TRUE(mount.ok()) << mount.error();
  t.write("app/js/mnt/local.js", "// the install's own\n");
  auto before = snapshot(app);
  startServer();
  std::string id = acceptAndWait(makeZip("z", {"--launcher-script", "mount -o remount,ro js/mnt; exit 1"}));
  json::object st = waitStatus(id);
  std::string backup = jstring(st, "backup").value_or("");
  std::string message = jstring(st, "message").value_or("");
  EXPECT_EQ(jbool(st, "ok"), false);
  EXPECT_TRUE(startsWith(message, "The update to version 1.0.1 failed while starting the new version (")) << message;
  EXPECT_NE(message.find(". Putting the backup back ALSO failed ("), std::string::npos) << message;
  EXPECT_NE(message.find("); copy backups/" + backup + " over the app folder by hand."), std::string::npos) << message;
  EXPECT_NE(updateLog().find("[" + id + "] RESTORE FAILED: "), std::string::npos) << updateLog();
  std::string marker = app + "/backups/" + backup + "/update-unfinished.json";
  ASSERT_TRUE(fs::exists(marker));
  std::string items = readFile(app + "/backups/" + backup + "/update-items.txt").value_or("");

  // Still read-only: the start's try fails too and the marker stays for the next.
  auto start = [&] {
    ProcResult r = runProgram(launcherExe(), {"--root", app, "--serve", "--port", std::to_string(port)},
                              [&] { auto e = env(); e["ORVELLAPLUS_TEST_RECOVERY_EXIT"] = "done"; return e; }());
    EXPECT_EQ(r.exitCode, 10);
  };
  start();
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(jint(jsonParse(readFile(marker).value_or(""))->as_object(), "tries").value_or(0), 1);
  // Writable again: put back.
  ASSERT_EQ(::mount(nullptr, (app + "/js/mnt").c_str(), nullptr, MS_REMOUNT, nullptr), 0);
  start();
  EXPECT_FALSE(fs::exists(marker));
  st = jsonParse(readFile(app + "/backups/update-status.json").value_or(""))->as_object();
  // The cause stays the one that happened: the update failed, it was not cut off.
  EXPECT_EQ(jstring(st, "message").value_or(""), "The update to version 1.0.1 failed while starting the new version "
                                                 "(the new version didn't start on port " + std::to_string(port) +
                                                 "). Version 1.0.0 was put back from backups/" + backup + ".");
  EXPECT_EQ(snapshot(app), before);

  // The backup went back whole, and with it its folder.
  EXPECT_FALSE(fs::exists(app + "/backups/" + backup));
  // A marker whose restore keeps failing (its backup lost its items: only the list is
  // there) goes after the third try.
  t.write("app/backups/" + backup + "/update-items.txt", items);
  t.write("app/backups/" + backup + "/update-unfinished.json",
          "{\"id\":\"" + id + "\",\"from\":\"1.0.0\",\"to\":\"1.0.1\",\"saved\":[\"index.html\",\"js\"],\"retry\":true}");
  fs::remove_all(app + "/backups/" + backup + "/js");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    start();
    EXPECT_EQ(fs::exists(marker), i < 3);
    EXPECT_EQ(snapshot(app), before);  // nothing deleted
  }
  EXPECT_NE(updateLog().find("gave up putting the backup back after 3 tries"), std::string::npos) << updateLog();
  EXPECT_NE(updateLog().find("lacks index.html"), std::string::npos) << updateLog();
  // The app folder holds a whole version: the backup given up is not kept.
  EXPECT_FALSE(fs::exists(app + "/backups/" + backup));
}

// The updater's restore fails after it began to move files back (js/mnt is made read-only)
// and the updater is cut off right after its status record: the record of the failed
// restore is already on disk, so the next start tries again and keeps the backup; once it
// can go back, it goes back whole.
TEST_F(Update, AFailedRestoreCutAfterItsStatusKeepsItsBackup) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  TmpfsMount mount(app + "/js/mnt");
  ASSERT_TRUE(mount.ok()) << mount.error();
  t.write("app/js/mnt/local.js", "// the install's own\n");
  auto before = snapshot(app);
  std::string zip = makeZip("z", {"--launcher-script", "mount -o remount,ro js/mnt; exit 1"});
  json::object st;
  {
    EnvGuard cut("ORVELLAPLUS_TEST_UPDATER_EXIT", "status");
    startServer();
    std::string id = acceptAndWait(zip);
    std::string updater = updPlace() + "/updater";
    for (int i = 0; i < 1200 && pidOfProgram(updater) != 0; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(pidOfProgram(updater), 0);
    st = jsonParse(readFile(app + "/backups/update-status.json").value_or("{}"))->as_object();
    ASSERT_EQ(jstring(st, "id").value_or(""), id);
  }
  std::string backup = jstring(st, "backup").value_or("");
  std::string marker = app + "/backups/" + backup + "/update-unfinished.json";
  EXPECT_NE(jstring(st, "message").value_or("").find("Putting the backup back ALSO failed"), std::string::npos);
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(jbool(jsonParse(readFile(marker).value_or("{}"))->as_object(), "retry").value_or(false), true);

  // The next start tries again (still read-only: it fails) and keeps the backup.
  startServer();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(app + "/backups/" + backup + "/update-items.txt"));
  stopServer();
  server.reset();

  ASSERT_EQ(::mount(nullptr, (app + "/js/mnt").c_str(), nullptr, MS_REMOUNT, nullptr), 0);
  startServer();
  EXPECT_FALSE(fs::exists(app + "/backups/" + backup));
  EXPECT_EQ(snapshot(app), before);
  EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos) << fileCheck();
}

// An earlier update's backup waits to be put back (its restore failed and is tried at each
// start; here the backup lacks an item, so the try changes nothing and the app stays
// verified): an upload is refused with a sentence that says why, and nothing is changed.
TEST_F(Update, AnUploadWhileAnEarlierBackupWaitsToGoBackIsRefused) {
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string marker = t.write("app/backups/20240101-000000/update-unfinished.json",
                               "{\"id\":\"earlier\",\"from\":\"1.0.0\",\"to\":\"1.0.1\",\"saved\":[\"index.html\"],"
                               "\"retry\":true}");
  t.write("app/backups/20240101-000000/update-items.txt", "index.html\r\n");
  std::string zip = makeZip("z", {});
  auto before = snapshot(app);
  startServer();  // its start tries the restore once more, in vain
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos) << fileCheck();
  HttpResult r = upload(zip);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(jstring(jsonParse(r.body).value_or(json::object{}).as_object(), "error").value_or(""),
            "This update wasn't installed: an earlier update hasn't been finished or put back yet. Start the app "
            "again from its icon (that finishes it), then try again.");
  EXPECT_TRUE(testUp(port, 1000ms));
  EXPECT_EQ(snapshot(app), before);
  EXPECT_FALSE(fs::exists(updPlace() + "/incoming.zip"));
}

// Free bytes of the file system that holds the path.
unsigned long long freeBytes(const std::string& path) {
  struct statvfs v {};
  return statvfs(path.c_str(), &v) == 0 ? (unsigned long long)v.f_bavail * v.f_frsize : 0;
}

// An app folder on a small file system of its own (a tmpfs), with `free` times the app's
// room free beside it; `app` is moved there.
class UpdateOnSmallDisk : public Update {
 protected:
  void moveAppOnto(double free) {
    disk = std::make_unique<TmpfsMount>(t.file("disk"), "512m");
    ASSERT_TRUE(disk->ok()) << disk->error();
    std::string small = t.file("disk/app");
    ASSERT_EQ(runProgram("cp", {"-a", app, small}).exitCode, 0);
    fs::remove_all(app);
    app = small;
    unsigned long long total = 512ull << 20, used = total - freeBytes(app);
    appBytes = used;
    std::string size = std::to_string(used + (unsigned long long)(double(used) * free));
    ASSERT_EQ(::mount(nullptr, t.file("disk").c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()), 0);
  }
  // The data store takes a document of 390 kB, as the page saves it.
  void savesADocument() {
    std::string doc = "{\"rev\":2,\"text\":\"" + std::string(390 * 1024, 'x') + "\"}";
    HttpResult r = http(port, "POST", "/__data/write?name=vault.json", pageHeaders(), doc);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(readFile(app + "/data/vault.json").value_or(""), doc);
  }
  std::unique_ptr<TmpfsMount> disk;
  unsigned long long appBytes = 0;
};

// An update on a disk with room for its backup but not for its new files as well: the copy
// fails, the backup goes back by renames (no room needed), the status tells so, the backup is
// gone with the room it took, and the next save works.
TEST_F(UpdateOnSmallDisk, AFullDiskUpdateIsPutBackAndGivesTheRoomBack) {
  std::string zip = makeZip("z", {});
  for (double free : {1.2, 1.5, 1.8}) {
    SCOPED_TRACE("free " + std::to_string(free) + " times the app");
    fs::remove_all(t.file("home"));
    app = t.file("app");
    fs::remove_all(app);
    ASSERT_EQ(runProgram("cp", {"-a", demoAppDir(), app}).exitCode, 0);
    t.write("app/data/vault.json", "{\"rev\":1}");
    t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
    disk.reset();
    moveAppOnto(free);
    auto before = snapshot(app);
    unsigned long long freeBefore = freeBytes(app);
    std::string caseZip = t.file("case.zip"), id = "full-" + std::to_string(int(free * 10));
    fs::copy_file(zip, caseZip, fs::copy_options::overwrite_existing);
    ProcResult r = runProgram(launcherExe(),
                              {"--update", "--root", app, "--zip", caseZip, "--server-pid", "0", "--port",
                               std::to_string(port), "--idle", "0", "--id", id, "--from", "1.0.0", "--to", "1.0.1"},
                              env(), "", 120);
    EXPECT_EQ(r.exitCode, 0);
    json::object st = waitStatus(id);
    std::string backup = jstring(st, "backup").value_or(""), message = jstring(st, "message").value_or("");
    EXPECT_EQ(jbool(st, "ok"), false);
    EXPECT_TRUE(startsWith(message, "The update to version 1.0.1 failed while copying the new files (")) << message;
    EXPECT_TRUE(endsWith(message, "). Version 1.0.0 was put back from backups/" + backup + ".")) << message;
    EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.0");
    EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos) << fileCheck();
    EXPECT_EQ(snapshot(app), before);
    EXPECT_FALSE(fs::exists(app + "/backups/" + backup));
    // The room is back, but for the update's log and status record.
    EXPECT_GE(freeBytes(app) + (64 << 10), freeBefore) << freeBytes(app) << " free after, " << freeBefore << " before";
    savesADocument();
    stopServer();
  }
}

// An update cut off on a nearly full disk (27 MB free beside a 13 MB app: room for the update
// alone) after its new files are on disk, before the launcher's or any later rename: the next
// start frees the cut copy's files first and puts the backup back by renames, verified.
TEST_F(UpdateOnSmallDisk, ACutOnANearlyFullDiskComesBackVerified) {
  std::string zip = makeZip("z", {});
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string pristine = t.file("pristine");
  ASSERT_EQ(runProgram("cp", {"-a", app, pristine}).exitCode, 0);
  // The launcher's place among the files the update copies (in name order, folders first).
  int launcherAt = 0;
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(pristine); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) names.push_back(it->path().lexically_relative(pristine).string());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (n == "launcher/bin/linux-amd64/orvellaplus") break;
    else if (!startsWith(n, "install/") && !startsWith(n, "data/")) ++launcherAt;
  for (const std::string& moment : {std::string("copied-0"), "copied-" + std::to_string(launcherAt)}) {
    SCOPED_TRACE(moment);
    disk.reset();
    app = t.file("app");
    fs::remove_all(app);
    ASSERT_EQ(runProgram("cp", {"-a", pristine, app}).exitCode, 0);
    moveAppOnto(27.0 / 13.0);
    auto before = snapshot(app);
    unsigned long long freeBefore = freeBytes(app);
    cutOffUpdate(zip, moment, "cut-" + moment);
    EXPECT_LT(freeBytes(app), appBytes);  // the backup and the new files take the room
    startServer();  // the next start
    json::object info = infoOf(port);
    EXPECT_EQ(jstring(info, "version").value_or(""), "1.0.0");
    const json::value* st = jfind(info, "status");
    ASSERT_TRUE(st && st->is_object());
    std::string backup = jstring(st->as_object(), "backup").value_or("");
    EXPECT_EQ(jstring(st->as_object(), "message").value_or(""),
              "The update to version 1.0.1 was cut off before it finished. Version 1.0.0 was put back from backups/" +
                  backup + ".");
    EXPECT_NE(fileCheck().find("\"state\":\"verified\""), std::string::npos) << fileCheck();
    EXPECT_EQ(snapshot(app), before);
    EXPECT_FALSE(fs::exists(app + "/backups/" + backup));
    EXPECT_GE(freeBytes(app) + (64 << 10), freeBefore);
    savesADocument();
    stopServer();
    server.reset();
  }
}

// After a start-time restore the program that serves is the restored one, not the update's
// program that the restore replaced (which would go on running from a deleted file): the
// app's own launcher started as a server, and started as the plain launch.
TEST_F(Update, TheRestoredProgramServesAfterAStartTimeRestore) {
  std::string zip = makeZip("z", {});
  t.write("app/install/install.ini", "port=" + std::to_string(port) + "\n");
  std::string pristine = t.file("pristine");
  ASSERT_EQ(runProgram("cp", {"-a", app, pristine}).exitCode, 0);
  for (bool serve : {true, false}) {
    SCOPED_TRACE(serve ? "--serve" : "plain launch");
    fs::remove_all(app);
    ASSERT_EQ(runProgram("cp", {"-a", pristine, app}).exitCode, 0);
    cutOffUpdate(zip, "copied", serve ? "cut-serve" : "cut-launch");  // every file replaced, the launcher too
    pid_t started = 0;
    if (serve) {
      started = startOwnLauncher();
    } else {
      auto e = env();
      e["DISPLAY"] = std::nullopt;
      e["WAYLAND_DISPLAY"] = std::nullopt;
      EXPECT_EQ(runProgram(ownLauncher(), {"--port", std::to_string(port)}, e, "", 120).exitCode, 0);
    }
    for (int i = 0; i < 600 && !testUp(port, 1000ms); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(testUp(port, 1000ms));
    EXPECT_EQ(jstring(infoOf(port), "version").value_or(""), "1.0.0");
    auto record = jsonParse(readFile(t.file("home/state/Orvella/server.json")).value_or(""));
    ASSERT_TRUE(record && record->is_object());
    long long pid = jint(record->as_object(), "pid").value_or(0);
    if (serve) {
      EXPECT_EQ(pid, started);  // the same start, taken over by the restored program
    }
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(), ownLauncher());
    stopServer();
    if (started) waitpid(started, nullptr, 0);
  }
}

// Shapes of a genuine update zip that must pass both checks: explicit folder entries (the
// update folder's own among them) and an index.html written in capitals.
TEST_F(Update, FolderEntriesAndACapitalIndexPass) {
  std::string dirs = t.file("dirs.zip"), caps = t.file("caps.zip");
  makeZips({{dirs, {"--dirs"}}, {caps, {"--rename", "index.html=INDEX.HTML"}}});
  for (const std::string& zip : {dirs, caps}) {
    auto version = validateUpdateZip(zip);
    ASSERT_TRUE(version) << zip << ": " << version.error().text;
    EXPECT_EQ(*version, "1.0.1");
    Status s = checkUpdateSignature(zip, *version);
    EXPECT_TRUE(s) << zip << ": " << s.error().text;
  }
}
