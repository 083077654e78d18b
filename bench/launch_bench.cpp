// Launch figures from real starts of the assembled demo app on a private X display (Xvfb
// with openbox, Debian's chromium in app mode): from process start to the splash, and
// every step of launch.log set against the fixed waits of the launch.
//
//   launch_bench [--rounds N] [--env NAME=VALUE]...
//
// --env sets a variable for the launches (e.g. ORVELLAPLUS_SCALE=1 for the splash without the
// desktop's settings, a floor for the look-ups). The launches share a session bus of the
// run's own, as the programs of a desktop session do.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"
#include "platform/platform.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {
const std::string kApp = LAUNCHER_DEMO_APP;
const std::string kExe = kApp + "/launcher/bin/linux-amd64/orvellaplus";
constexpr long kSlack = 50;  // ms a step may lag behind its fixed wait

std::map<std::string, std::string> extraEnv;  // --env

bool splashOnDesktop() {
  for (const auto& [id, title] : listWindows())
    if (title == "Orvella+") return true;
  return false;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return spawnQuiet(args, entries);
}

int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Step {
  long ms;
  std::string text;
};

std::vector<Step> lastBlock(const std::string& log) {
  std::vector<Step> steps;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("--- ", 0) == 0) steps.clear();
    else if (line.size() > 11 && line.substr(6, 5) == " ms  ") steps.push_back({std::atol(line.c_str()), line.substr(11)});
  }
  return steps;
}

long at(const std::vector<Step>& steps, const std::string& text) {
  for (const auto& s : steps)
    if (s.text == text) return s.ms;
  return -1;
}

std::vector<long> pidsNaming(const std::string& part) {
  std::vector<long> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readAll("/proc/" + n + "/cmdline");
    if (cmd.find(part) != std::string::npos) pids.push_back(std::stol(n));
  }
  return pids;
}

struct Run {
  double toSplashListed = -1;  // process start -> splash window managed on the desktop
  double toExit = -1;          // process start -> the launcher has exited
  std::vector<Step> steps;
  int exitCode = -1;
};

// One start in a home of its own; `busy` keeps another program on the port.
Run launchOnce(const std::string& root, bool busy) {
  static int n = 0;
  std::string home = root + "/run" + std::to_string(++n);
  fs::create_directories(home + "/bin");
  fs::create_directories(home + "/run");
  {
    // Passwords kept in the profile: on the run's session bus the browser would otherwise
    // start the keyring, whose password prompt holds the app window back.
    std::ofstream w(home + "/bin/chromium");
    w << "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --disable-gpu --disable-background-networking "
         "--disable-component-update --disable-sync --no-first-run --no-default-browser-check --password-store=basic "
         "--user-data-dir='"
      << home << "/profile' \"$@\"\n";
  }
  chmod((home + "/bin/chromium").c_str(), 0755);
  int port = freeLoopbackPort();
  int blocker = -1;
  std::atomic<bool> stop{false};
  std::thread silent;
  if (busy) {
    blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(blocker, (sockaddr*)&a, sizeof a);
    listen(blocker, 16);
    silent = std::thread([&] {
      while (!stop) {
        pollfd p{blocker, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) close(accept(blocker, nullptr, nullptr));
      }
    });
  }
  std::map<std::string, std::string> env{{"HOME", home},
                                         {"XDG_STATE_HOME", home + "/state"},
                                         {"XDG_DATA_HOME", home + "/data"},
                                         {"XDG_CONFIG_HOME", home + "/.config"},
                                         {"XDG_CACHE_HOME", home + "/.cache"},
                                         {"XDG_RUNTIME_DIR", home + "/run"},
                                         {"PATH", home + "/bin:/usr/bin:/bin"},
                                         {"ORVELLAPLUS_DIALOG_LOG", home + "/dialogs.log"}};
  for (const auto& [k, v] : extraEnv) env[k] = v;
  // The window manager may still list the splash of the start before for a moment.
  for (auto until = Clock::now() + 3s; splashOnDesktop() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  std::string p = std::to_string(port);
  Run r;
  auto t0 = Clock::now();
  pid_t pid = spawn({kExe, "--root", kApp, "--port", p}, env);
  for (auto deadline = t0 + 10s; Clock::now() < deadline;) {
    if (splashOnDesktop()) {
      r.toSplashListed = ms(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  r.exitCode = waitExit(pid);
  r.toExit = ms(Clock::now() - t0);
  r.steps = lastBlock(readAll(home + "/state/Orvella/launch.log"));
  if (busy) {
    stop = true;
    silent.join();
    close(blocker);
  } else {
    waitExit(spawn({kExe, "--root", kApp, "--port", p, "--stop"}, env));
  }
  for (long b : pidsNaming("--user-data-dir=" + home + "/profile")) kill(-pid_t(b), SIGTERM);
  for (int i = 0; i < 30 && !pidsNaming(home).empty(); ++i) {
    for (long b : pidsNaming(home)) kill(pid_t(b), i < 10 ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

struct Stats {
  std::vector<double> v;
  void add(double x) {
    if (x >= 0) v.push_back(x);
  }
  std::string text() const {
    if (v.empty()) return "      -";
    auto s = v;
    std::sort(s.begin(), s.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%7.0f %7.0f %7.0f", s.front(), s[s.size() / 2], s.back());
    return buf;
  }
  double max() const { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }
};

// The median against a bound (the splash figures: a median is what the target names).
void medianVerdict(const char* what, const Stats& s, double upper) {
  bool ok = !s.v.empty() && [&] {
    auto v = s.v;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] < upper;
  }();
  std::printf("  %-46s %s   want median < %.0f ms  %s\n", what, s.text().c_str(), upper, ok ? "ok" : "OUT");
}

void verdict(const char* what, const Stats& s, double lower, double upper) {
  double m = s.max();
  bool ok = !s.v.empty() && *std::min_element(s.v.begin(), s.v.end()) >= lower && m <= upper;
  std::printf("  %-46s %s   want %.0f..%.0f ms  %s\n", what, s.text().c_str(), lower, upper, ok ? "ok" : "OUT");
}
}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    if (a == "--env" && v.find('=') != std::string::npos) extraEnv[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
  }
  if (!fs::exists(kExe)) {
    std::fprintf(stderr, "no demo app at %s (build the tree first)\n", kApp.c_str());
    return 1;
  }
  Xvfb desk;  // a private display with openbox
  if (!desk.error().empty()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", desk.error().c_str());
    return 1;
  }
  setenv("DISPLAY", desk.display().c_str(), 1);
  // A desktop session has a session bus; the launches get one of their own.
  long busPid = 0;
  if (FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r")) {
    char line[512] = {};
    if (fgets(line, sizeof line, p)) {
      std::string address = line;
      while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
      if (!extraEnv.count("DBUS_SESSION_BUS_ADDRESS")) extraEnv["DBUS_SESSION_BUS_ADDRESS"] = address;
      if (fgets(line, sizeof line, p)) busPid = std::atol(line);
    }
    pclose(p);
  }
  std::string root = fs::temp_directory_path() / ("launch-bench-" + std::to_string(getpid()));
  fs::create_directories(root);

  std::map<std::string, Stats> byStep;
  std::vector<std::string> order;
  Stats splashListed, splashShown, processToShown, splashHold, ready, windowWait, secondLook;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    Run r = launchOnce(root, false);
    if (r.exitCode != 0) ++failures;
    splashListed.add(r.toSplashListed);
    for (const auto& s : r.steps) {
      if (!byStep.count(s.text)) order.push_back(s.text);
      byStep[s.text].add(double(s.ms));
    }
    splashShown.add(double(at(r.steps, "splash shown")));
    // The timeline counts from the launch's start, a little after the process started. What
    // the process did before it is at most its lifetime less the last step's time, so this
    // is an upper bound of process start -> "splash shown".
    if (!r.steps.empty() && at(r.steps, "splash shown") >= 0 && r.toExit >= 0)
      processToShown.add(r.toExit - double(r.steps.back().ms) + double(at(r.steps, "splash shown")));
    long shown = at(r.steps, "splash shown"), browser = at(r.steps, "Launching browser...");
    if (shown >= 0 && browser >= 0) splashHold.add(double(browser - shown));
    long waiting = at(r.steps, "Waiting for the server..."), readyAt = at(r.steps, "Server ready");
    if (waiting >= 0 && readyAt >= 0) ready.add(double(readyAt - waiting));
    long wStart = at(r.steps, "Waiting for the app window..."), wDone = at(r.steps, "app window appeared");
    if (wStart >= 0 && wDone >= 0) windowWait.add(double(wDone - wStart));
  }
  // The floor of any start on this machine now: the same program with --version.
  Stats versionFloor;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    waitExit(spawn({kExe, "--version"}, {{"PATH", "/usr/bin:/bin"}}));
    versionFloor.add(ms(Clock::now() - t0));
  }
  Run busy = launchOnce(root, true);
  long look = at(busy.steps, "Starting local server..."), gave = at(busy.steps, "The server did not start");
  if (look >= 0 && gave >= 0) secondLook.add(double(gave - look));
  fs::remove_all(root);
  if (busPid > 0) kill(pid_t(busPid), SIGTERM);

  std::printf("launch_bench: %d plain starts of %s on %s (chromium app window), %d failed\n\n", rounds, kApp.c_str(),
              desk.display().c_str(), failures);
  std::printf("  %-46s     min  median     max   (ms)\n", "timeline step (ms since the launch began)");
  for (const auto& t : order) std::printf("  %-46s %s\n", t.c_str(), byStep[t].text().c_str());
  std::printf("\n  %-46s     min  median     max\n", "figure");
  medianVerdict("process start -> splash window on the desktop", splashListed, 50);
  medianVerdict("launch start -> \"splash shown\" (timeline)", splashShown, 50);
  medianVerdict("process start -> \"splash shown\" (upper bound)", processToShown, 50);
  std::printf("  %-46s %s   (the program's own start and exit)\n", "floor: process start -> exit of --version",
              versionFloor.text().c_str());
  verdict("splash shown -> Launching browser (3 s hold)", splashHold, 3000, 3000 + kSlack);
  std::printf("  %-46s %s   (probes every 150 ms)\n", "Waiting for the server -> Server ready", ready.text().c_str());
  std::printf("  %-46s %s   (polled every 200 ms, at most 20 s)\n", "Waiting for the app window -> appeared",
              windowWait.text().c_str());
  // A port whose program closes every connection at once answers both probes at once.
  verdict("busy port: Starting -> did not start (0.7 s)", secondLook, 700, 700 + kSlack);
  std::printf("  busy port: exit %d\n", busy.exitCode);
  return 0;
}
