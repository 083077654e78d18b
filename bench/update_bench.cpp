// Update figures: an update zip of about 40 MB from the upload to the new server answering,
// beside unpacking the same zip with `unzip` and copying the tree with `cp -a` in the same
// run. The updater's fixed waits (probe intervals, the wait for a reconnecting window) are
// shortened through the test setting ORVELLAPLUS_TEST_WAIT_SCALE; the 200 ms steps in which
// the wait for the old server's exit looks again remain in the figure.
//
//   update_bench [--rounds N]
#include "serve_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/probe.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

pid_t startServer(const std::string& app, const std::string& home, int port) {
  return startServeProcess(app, home, port, {{"ORVELLAPLUS_TEST_WAIT_SCALE", "0.01"}});
}

size_t countFiles(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

json::object updateInfo(int port) {
  auto v = jsonParse(http(port, "GET", "/__update/info", {{"X-App-Brand", "1"}}).body);
  return v && v->is_object() ? v->as_object() : json::object{};
}
}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  std::string work = (fs::temp_directory_path() / ("update-bench-" + randHex(4))).string();
  fs::create_directories(work);
  // Version 1.0.1 of the demo app with 36 MiB of incompressible media: a zip of about 40 MB.
  std::string tree = work + "/tree";
  sh("cp -a '" + demoAppDir() + "' '" + tree + "' && rm -rf '" + tree + "/install' '" + tree + "/backups' '" + tree +
     "/release-manifest.json' '" + tree + "/release-manifest.json.sig'");
  fs::create_directories(tree + "/media");
  for (int i = 0; i < 36; ++i) std::ofstream(tree + "/media/part-" + std::to_string(i) + ".bin") << randomBytes(1 << 20);
  sh("sed -i 's/app.js?v=1.0.0\"/app.js?v=1.0.1\"/' '" + tree + "/index.html'");
  std::string zip = work + "/update.zip";
  if (sh("python3 '" + sourceDir() + "/scripts/release.py' update-zip '" + tree + "' '" + zip + "' --key '" +
         LAUNCHER_SIGNING_KEY + "' --product orvellaplus >/dev/null") != 0) {
    std::fprintf(stderr, "could not build the update zip\n");
    return 1;
  }
  std::string body = readFile(zip).value_or("");
  std::printf("update zip: %.1f MB, %zu files in the tree\n", double(body.size()) / 1e6, countFiles(tree));

  std::vector<double> updates, floors;
  for (int r = 0; r < rounds; ++r) {
    std::string app = work + "/app-" + std::to_string(r), home = work + "/home-" + std::to_string(r);
    sh("cp -a '" + demoAppDir() + "' '" + app + "' && rm -rf '" + app + "/install' '" + app + "/backups'");
    int port = freeLoopbackPort();
    pid_t server = startServer(app, home, port);
    for (int i = 0; i < 200 && !testUp(port, 300ms); ++i) std::this_thread::sleep_for(25ms);
    std::string origin = "http://localhost:" + std::to_string(port);
    std::string token = jstring(updateInfo(port), "token").value_or("");
    // The start-up file check must have ended before an upload (it ends in a few ms).
    for (int i = 0; i < 100; ++i)
      if (http(port, "POST", "/__integrity/check", {{"Origin", origin}, {"X-Update-Token", token}}).status == 200) break;

    auto t0 = Clock::now();
    HttpResult up = http(port, "POST", "/__update/upload", {{"Origin", origin}, {"X-Update-Token", token}}, body);
    if (up.status != 202) {
      std::fprintf(stderr, "upload answered %d: %s\n", up.status, up.body.c_str());
      return 1;
    }
    auto tReply = Clock::now();
    Clock::time_point tGone;
    std::thread reap([server, &tGone] {
      waitpid(server, nullptr, 0);
      tGone = Clock::now();
    });
    bool answered = false;
    while (Clock::now() - t0 < 120s) {
      json::object info = updateInfo(port);
      if (jstring(info, "version") == "1.0.1") {
        answered = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    auto t1 = Clock::now();
    reap.join();
    if (!answered || !fs::exists(app + "/media/part-35.bin") ||
        fs::file_size(app + "/media/part-35.bin") != (1u << 20)) {
      std::fprintf(stderr, "the new version did not come up complete\n");
      return 1;
    }
    updates.push_back(ms(t1 - t0));
    // Wait for the updater to end (its window wait), then stop the new server.
    for (int i = 0; i < 200 && fs::exists(home + "/state/Orvella/update/incoming.zip"); ++i)
      std::this_thread::sleep_for(50ms);
    runProgram(LAUNCHER_EXE, {"--root", app, "--stop", "--port", std::to_string(port)},
               {{"HOME", home}, {"XDG_STATE_HOME", home + "/state"}});

    // The floor: the same zip unpacked and its tree copied over an app folder.
    std::string plain = work + "/plain-" + std::to_string(r), target = work + "/target-" + std::to_string(r);
    sh("cp -a '" + demoAppDir() + "' '" + target + "'");
    auto f0 = Clock::now();
    int rc = sh("unzip -q '" + zip + "' -d '" + plain + "' && cp -a '" + plain + "/OrvellaPlus-update/.' '" +
                target + "/'");
    auto f1 = Clock::now();
    if (rc != 0 || countFiles(plain) != countFiles(tree) + 3) {
      std::fprintf(stderr, "unzip + cp -a failed (%d) or unpacked another tree\n", rc);
      return 1;
    }
    floors.push_back(ms(f1 - f0));
    // The updater flushes every file it writes; the same copy once more with a sync after it.
    std::string target2 = work + "/target2-" + std::to_string(r);
    sh("cp -a '" + demoAppDir() + "' '" + target2 + "' && rm -rf '" + plain + "'");
    auto s0 = Clock::now();
    rc = sh("unzip -q '" + zip + "' -d '" + plain + "' && cp -a '" + plain + "/OrvellaPlus-update/.' '" + target2 +
            "/' && sync");
    double synced = ms(Clock::now() - s0);
    if (rc != 0) return 1;
    std::printf("round %d: update %.0f ms (upload answered %.0f, old server gone %.0f, new one answering %.0f), "
                "unzip + cp -a %.0f ms, with sync %.0f ms\n",
                r + 1, updates.back(), ms(tReply - t0), ms(tGone - t0), updates.back(), floors.back(), synced);
  }
  std::sort(updates.begin(), updates.end());
  std::sort(floors.begin(), floors.end());
  double u = updates[updates.size() / 2], f = floors[floors.size() / 2];
  std::printf("median: update (upload to new server answering) %.0f ms, unzip + cp -a %.0f ms, ratio %.2f\n", u, f,
              u / f);
  fs::remove_all(work);
  return 0;
}
