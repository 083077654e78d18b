// Update figures: an update of the demo app grown by many small files and incompressible
// media (a zip just under the 40 MiB upload limit) from the upload to the new server
// answering with the update's status written, beside unpacking the same zip with `unzip`,
// copying the tree with `cp -a` over an app folder and a `sync`, in the same run. The app
// folder updated is the same tree at the previous version, so the updater backs up as many
// files as it copies in. The server is the app folder's own (stripped) launcher, as in an
// install: the updater is a copy of the server's program. The updater's fixed waits (probe
// intervals, the wait for a reconnecting window) are shortened through the test setting
// ORVELLAPLUS_TEST_WAIT_SCALE.
//
// Each round also measures the floors of its disk and loopback beside the update: the zip's
// bytes written to a new file and flushed, the 4 KiB status record replaced as the server
// replaces it (a new file flushed, renamed over the old one, the folder flushed), and the zip's
// bytes carried over a loopback TCP connection. The end prints the median and range of every
// phase and floor.
//
// Every process the run starts (the server, the updater it starts and the new server) is
// stopped on every way out, Ctrl-C included: they are found by their program, working
// folder or command line inside the run's own folder.
//
//   update_bench [--rounds N] [--files N]
#include "serve_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/probe.hpp"
#include "server/instance.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr size_t kUploadLimit = 40u << 20;   // what the server accepts as an update
constexpr size_t kZipTarget = 38u << 20;     // leaves room for the zip's own overhead

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool inside(const std::string& path, const std::string& folder) { return path.rfind(folder + "/", 0) == 0; }

// Processes whose program, working folder or command line lies in `work`: only this run's.
std::vector<pid_t> processesUnder(const std::string& work) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos || std::stol(n) == getpid()) continue;
    std::string proc = "/proc/" + n;
    std::error_code e;
    std::string exe = fs::read_symlink(proc + "/exe", e).string(), cwd = fs::read_symlink(proc + "/cwd", e).string();
    std::string cmd = readText(proc + "/cmdline");
    if (inside(exe, work) || inside(cwd, work) || cwd == work || cmd.find(work + "/") != std::string::npos)
      pids.push_back(pid_t(std::stol(n)));
  }
  return pids;
}

// Ends every process of the run (politely first), reaps the direct children and removes the
// run's folder.
void stopEverything(const std::string& work) {
  for (int round = 0; round < 40; ++round) {
    std::vector<pid_t> left = processesUnder(work);
    if (left.empty()) break;
    for (pid_t p : left) kill(p, round < 20 ? SIGTERM : SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(50ms);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

// Ctrl-C, a hang-up or a kill ends the run the same way as its end: on a task of its own
// that waits for the signal (blocked everywhere else), so the clean-up may take its time.
void stopOnSignal(const std::string& work) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, work] {
    int sig = 0;
    sigwait(&set, &sig);
    std::fprintf(stderr, "update_bench: stopped by signal %d\n", sig);
    stopEverything(work);
    _exit(128 + sig);
  }).detach();
}

void writeRandom(const std::string& path, size_t n) { std::ofstream(path, std::ios::binary) << randomBytes(n); }

pid_t startServer(const std::string& app, const std::string& home, int port) {
  return startServeProcess(app, home, port, {{"ORVELLAPLUS_TEST_WAIT_SCALE", "0.01"}},
                           app + "/launcher/bin/linux-amd64/orvellaplus");
}

// The bytes written to a new file and flushed; -1 when the file did not take them all.
double flushedWrite(const std::string& path, const std::string& bytes) {
  auto t0 = Clock::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  bool ok = fd >= 0 && done == bytes.size() && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  double took = ms(Clock::now() - t0);
  std::error_code ec;
  ok = ok && fs::file_size(path, ec) == bytes.size();
  fs::remove(path, ec);
  return ok ? took : -1;
}

// A 4 KiB record replaced the way the server writes the status record; -1 on a failure.
double recordReplaced(const std::string& dir) {
  std::string record = dir + "/record.json", tmp = record + ".tmp";
  std::ofstream(record) << std::string(4096, ' ');
  sh("sync");
  auto t0 = Clock::now();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string bytes(4096, 'r');
  bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  ok = ok && std::rename(tmp.c_str(), record.c_str()) == 0;
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && d >= 0 && fsync(d) == 0;
  if (d >= 0) close(d);
  double took = ms(Clock::now() - t0);
  std::error_code ec;
  ok = ok && fs::file_size(record, ec) == bytes.size();
  fs::remove(record, ec);
  return ok ? took : -1;
}

// The bytes sent over a loopback TCP connection and read whole at the other end; -1 when
// another count arrived.
double loopbackCarried(const std::string& bytes) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, (sockaddr*)&a, sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (sockaddr*)&a, &len) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  auto t0 = Clock::now();
  size_t got = 0;
  std::thread reader([&] {
    int c = accept(listener, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    for (ssize_t n; c >= 0 && (n = read(c, buf.data(), buf.size())) > 0;) got += size_t(n);
    if (c >= 0) close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  size_t sent = 0;
  bool connected = c >= 0 && connect(c, (sockaddr*)&a, sizeof a) == 0;
  for (ssize_t n; connected && sent < bytes.size() && (n = write(c, bytes.data() + sent, bytes.size() - sent)) > 0;)
    sent += size_t(n);
  if (c >= 0) close(c);
  if (!connected) shutdown(listener, SHUT_RDWR);  // wakes the reader's accept
  reader.join();
  double took = ms(Clock::now() - t0);
  close(listener);
  return got == bytes.size() && sent == bytes.size() ? took : -1;
}

size_t countFiles(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

// Every file of `from` is in `to` with the same size.
bool sameTree(const std::string& from, const std::string& to) {
  for (auto& e : fs::recursive_directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    std::error_code ec;
    if (fs::file_size(fs::path(to) / fs::relative(e.path(), from), ec) != e.file_size() || ec) return false;
  }
  return true;
}

// A dated backup folder (the backup step's) exists.
bool backupBegun(const std::string& backups) {
  std::error_code ec;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory() && std::isdigit((unsigned char)it->path().filename().string()[0])) return true;
  return false;
}

json::object updateInfo(int port) {
  auto v = jsonParse(http(port, "GET", "/__update/info", {{"X-App-Brand", "1"}}).body);
  return v && v->is_object() ? v->as_object() : json::object{};
}
}  // namespace

// The tree of version 1.0.1: the demo app, `files` small files in 50 folders, and media of
// incompressible 1 MiB parts that bring the zip close to the limit. False when no zip could
// be made that the server takes.
bool makeUpdate(const std::string& tree, const std::string& zip, int files) {
  sh("cp -a '" + demoAppDir() + "' '" + tree + "' && rm -rf '" + tree + "/install' '" + tree + "/backups' '" + tree +
     "/release-manifest.json' '" + tree + "/release-manifest.json.sig'");
  for (int i = 0; i < files; ++i) {
    std::string dir = tree + "/pages/p" + std::to_string(i % 50);
    fs::create_directories(dir);
    writeRandom(dir + "/f" + std::to_string(i) + ".bin", 1024);
  }
  sh("sed -i 's/app.js?v=1.0.0\"/app.js?v=1.0.1\"/' '" + tree + "/index.html'");
  auto build = [&] {
    return sh("python3 '" + sourceDir() + "/scripts/release.py' update-zip '" + tree + "' '" + zip + "' --key '" +
              LAUNCHER_SIGNING_KEY + "' --product orvellaplus >/dev/null") == 0;
  };
  if (!build()) return false;
  size_t bare = fs::file_size(zip);
  fs::create_directories(tree + "/media");
  for (int i = 0; bare + (size_t(i) + 1) * (1u << 20) < kZipTarget; ++i)
    writeRandom(tree + "/media/part-" + std::to_string(i) + ".bin", 1u << 20);
  if (!build()) return false;
  if (fs::file_size(zip) > kUploadLimit)
    std::fprintf(stderr, "the zip has %zu bytes (%zu without the media)\n", size_t(fs::file_size(zip)), bare);
  return fs::file_size(zip) <= kUploadLimit;
}

// The app folder before the update: the same tree at version 1.0.0, signed like a release.
bool makeApp(const std::string& tree, const std::string& app) {
  return sh("cp -a '" + tree + "' '" + app + "' && sed -i 's/app.js?v=1.0.1\"/app.js?v=1.0.0\"/' '" + app +
            "/index.html' && python3 '" + sourceDir() + "/scripts/release.py' sign '" + app + "' --key '" +
            LAUNCHER_SIGNING_KEY + "' --product orvellaplus >/dev/null") == 0;
}

int bench(const std::string& work, int rounds, int files) {
  std::string tree = work + "/tree", zip = work + "/update.zip";
  if (!makeUpdate(tree, zip, files)) {
    std::fprintf(stderr, "could not build an update zip under the upload limit\n");
    return 1;
  }
  std::string body = readFile(zip).value_or("");
  size_t treeFiles = countFiles(tree);
  std::printf("update zip: %.1f MB (limit %.1f MB), %zu files in the tree\n", double(body.size()) / 1e6,
              double(kUploadLimit) / 1e6, treeFiles);

  std::vector<double> updates, floors;
  std::map<std::string, std::vector<double>> figures;  // by name, one a round
  std::vector<std::string> order;
  auto note = [&](const std::string& name, double v) {
    if (!figures.count(name)) order.push_back(name);
    figures[name].push_back(v);
  };
  for (int r = 0; r < rounds; ++r) {
    std::string app = work + "/app-" + std::to_string(r), home = work + "/home-" + std::to_string(r);
    if (!makeApp(tree, app)) {
      std::fprintf(stderr, "could not make the app folder\n");
      return 1;
    }
    sh("sync");
    int port = freeLoopbackPort();
    pid_t server = startServer(app, home, port);
    for (int i = 0; i < 200 && !testUp(port, 300ms); ++i) std::this_thread::sleep_for(25ms);
    std::string origin = "http://localhost:" + std::to_string(port);
    std::string token = jstring(updateInfo(port), "token").value_or("");
    // The start-up file check must have ended before an upload.
    for (int i = 0; i < 100; ++i)
      if (http(port, "POST", "/__integrity/check", {{"Origin", origin}, {"X-Update-Token", token}}).status == 200) break;

    auto t0 = Clock::now();
    HttpResult up = http(port, "POST", "/__update/upload", {{"Origin", origin}, {"X-Update-Token", token}}, body);
    if (up.status != 202) {
      std::fprintf(stderr, "upload answered %d: %s\n", up.status, up.body.c_str());
      return 1;
    }
    auto tReply = Clock::now();
    // Where the time goes, from what the updater leaves on disk: the staging folder (the
    // unpack begins), the backup folder (the backup begins), the status record (written once
    // the new server has answered the updater).
    Clock::time_point tGone{}, tStage{}, tBackup{}, tStatus{};
    auto seen = [](Clock::time_point& t, bool now) {
      if (t == Clock::time_point{} && now) t = Clock::now();
    };
    std::string place = updatePlace(home + "/state/Orvella", app), stage = place + "/stage";
    // The record the updater writes, not the one the server wrote at acceptance (pending).
    auto statusWritten = [&] {
      auto v = jsonParse(trimSpace(readFile(app + "/backups/update-status.json").value_or("")));
      return v && v->is_object() && !jbool(v->as_object(), "pending").value_or(false) &&
             jstring(v->as_object(), "id") == jstring(jsonParse(up.body).value_or(json::object{}).as_object(), "id");
    };
    // The marks are looked for beside the requests: the updater holds the port, so a request
    // waits until the new server takes it.
    std::atomic<bool> answered{false};
    std::thread marks([&] {
      while (!answered && Clock::now() - t0 < 120s) {
        seen(tGone, waitpid(server, nullptr, WNOHANG) == server);
        seen(tStage, fs::exists(stage));
        seen(tBackup, backupBegun(app + "/backups"));
        seen(tStatus, statusWritten());
        std::this_thread::sleep_for(2ms);
      }
    });
    while (Clock::now() - t0 < 120s) {
      // The new version is first tried from its launcher's own copy, then started from the
      // launcher switched into place, and only then is the status written: the end is the new
      // version answering with its status record on disk.
      if (statusWritten() && jstring(updateInfo(port), "version") == "1.0.1") break;
      std::this_thread::sleep_for(2ms);
    }
    auto t1 = Clock::now();
    answered = true;
    marks.join();
    if (tGone == Clock::time_point{}) {
      waitpid(server, nullptr, 0);
      tGone = t1;
    }
    if (t1 - t0 >= 120s || !sameTree(tree, app)) {
      std::fprintf(stderr, "the new version did not come up complete\n");
      return 1;
    }
    updates.push_back(ms(t1 - t0));
    for (auto until = Clock::now() + 10s; tStatus == Clock::time_point{} && Clock::now() < until;
         std::this_thread::sleep_for(2ms))
      seen(tStatus, statusWritten());
    // Wait for the updater to end (its window wait), then stop the new server. The zip goes
    // once the updater has tidied up after the new version answered (the files it replaced
    // freed, the stage removed).
    for (auto until = Clock::now() + 10s; fs::exists(place + "/incoming.zip") && Clock::now() < until;)
      std::this_thread::sleep_for(2ms);
    auto tTidied = Clock::now();
    runProgram(LAUNCHER_EXE, {"--root", app, "--stop", "--port", std::to_string(port)},
               {{"HOME", home}, {"XDG_STATE_HOME", home + "/state"}});

    // The floor: the same zip unpacked, its tree copied over an app folder of the previous
    // version, and the whole written to disk.
    std::string plain = work + "/plain-" + std::to_string(r), target = work + "/target-" + std::to_string(r);
    if (!makeApp(tree, target)) return 1;
    sh("sync");
    auto f0 = Clock::now();
    int rc = sh("unzip -q '" + zip + "' -d '" + plain + "' && cp -a '" + plain + "/OrvellaPlus-update/.' '" +
                target + "/' && sync");
    auto f1 = Clock::now();
    if (rc != 0 || countFiles(plain) != treeFiles + 3) {
      std::fprintf(stderr, "unzip + cp -a + sync failed (%d) or unpacked another tree\n", rc);
      return 1;
    }
    floors.push_back(ms(f1 - f0));
    double disk = flushedWrite(work + "/flushed-" + std::to_string(r), body);
    double record = recordReplaced(work);
    double loop = loopbackCarried(body);
    if (disk < 0 || record < 0 || loop < 0) {
      std::fprintf(stderr, "a floor failed (zip written %.0f, record %.0f, loopback %.0f)\n", disk, record, loop);
      return 1;
    }
    auto since = [&](Clock::time_point t) { return t == Clock::time_point{} ? -1.0 : ms(t - t0); };
    note("upload answered", since(tReply));
    note("old server gone", since(tGone));
    note("unpack begun", since(tStage));
    note("backup begun", since(tBackup));
    note("status written", since(tStatus));
    note("new one answering (the update)", updates.back());
    note("updater tidied up (zip removed)", since(tTidied));
    note("floor: unzip + cp -a + sync", floors.back());
    note("floor: zip's bytes written, flushed", disk);
    note("floor: 4 KiB record replaced, flushed", record);
    note("floor: zip's bytes over loopback", loop);
    std::printf("round %d: update %.0f ms (upload answered %.0f, old server gone %.0f, unpack begun %.0f, backup "
                "begun %.0f, status written %.0f, new one answering %.0f), unzip + cp -a + sync %.0f ms\n",
                r + 1, updates.back(), since(tReply), since(tGone), since(tStage), since(tBackup), since(tStatus),
                updates.back(), floors.back());
    std::printf("  floors: the zip's %.1f MB written and flushed %.0f ms, a 4 KiB record replaced and flushed %.1f ms, "
                "carried over loopback %.0f ms\n",
                double(body.size()) / 1e6, disk, record, loop);
    std::error_code ec;
    for (const std::string& d : {app, home, plain, target}) fs::remove_all(d, ec);
  }
  std::printf("\n%-40s %9s %9s %9s   (ms since the upload was sent; floors: ms each, %d rounds)\n", "", "median",
              "min", "max", rounds);
  for (const std::string& name : order) {
    std::vector<double> v = figures[name];
    std::sort(v.begin(), v.end());
    std::printf("%-40s %9.1f %9.1f %9.1f\n", name.c_str(), v[v.size() / 2], v.front(), v.back());
  }
  std::sort(updates.begin(), updates.end());
  std::sort(floors.begin(), floors.end());
  double u = updates[updates.size() / 2], f = floors[floors.size() / 2];
  std::printf("median: update (upload to new server answering, status written) %.0f ms, unzip + cp -a + sync %.0f ms, ratio %.2f\n",
              u, f, u / f);
  return 0;
}

int main(int argc, char** argv) {
  int rounds = 3, files = 4900;  // the update's zip may hold 5,000 entries at most
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--files") files = std::max(0, std::atoi(argv[i + 1]));
  }
  std::string work = (fs::temp_directory_path() / ("update-bench-" + randHex(4))).string();
  fs::create_directories(work);
  stopOnSignal(work);
  int rc = bench(work, rounds, files);
  stopEverything(work);
  return rc;
}
