#include "app/launch.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "app/second_launch.hpp"
#include "core/app_url.hpp"
#include "core/browser.hpp"
#include "core/config.hpp"
#include "core/open_url.hpp"
#include "core/temp_place.hpp"
#include "net/probe.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "server/instance.hpp"
#include "server/serve.hpp"
#include "shortcuts/shortcut.hpp"
#include "splash/brand.hpp"
#include "splash/splash_state.hpp"
#include "update/updater.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string timelineLine(long long elapsedMs, const std::string& step) { return strf("%6d ms  %s", elapsedMs, step); }

std::string launchLogBlock(const std::string& localTime, const std::vector<std::string>& lines) {
  std::string word = kLauncherWord;
  if (!word.empty()) word[0] = char(std::toupper((unsigned char)word[0]));
  std::vector<std::string> shown;  // folder paths among them, which may hold any character
  for (const auto& line : lines) shown.push_back(logText(line));
  return strf("--- %s  launch (%s launcher %s, %s)\n", localTime, word, product().launcherVersion,
              product().platformTag) +
         joinWith(shown, "\n") + "\n";
}

std::vector<std::string> serverArgs(int port, double idleMinutes, const std::string& appFolder) {
  return {"--serve", "--no-open", "--port", std::to_string(port), "--idle", plainDecimal(idleMinutes), "--root", appFolder};
}

namespace {
// Fixed times of the launch.
constexpr auto kProbe = 300ms;           // connect time-out of a readiness probe
constexpr auto kSecondLook = 700ms;      // pause before looking at a busy port again
constexpr auto kSecondProbe = 1500ms;    // probe of that second look
constexpr auto kReadyBudget = 23s;       // readiness, from the launch start less a first-start question
constexpr auto kReadyPause = 150ms;
constexpr auto kSplashMinimum = 3s;      // from the splash's appearance
constexpr auto kWindowWait = 20s;
constexpr auto kWindowPause = 200ms;

// A port is busy with something else when this user's server does not answer on it and no
// listener could take it: another program holds it, perhaps another user's copy of the app.
bool portBusy(int port, std::chrono::milliseconds probe) { return !testUp(port, probe) && !portFree(port); }
bool portStaysBusy(int port) {
  if (!portBusy(port, kProbe)) return false;
  std::this_thread::sleep_for(kSecondLook);
  return portBusy(port, kSecondProbe);
}

std::string portBusyText(const InstallConfig& cfg, int port) {
  return strf("%s couldn't start: another program is using port %d.\n\nClose it (or restart the computer) and try "
              "again, or change port= in install/install.ini.",
              cfg.Name, port);
}
}  // namespace

int reportBusyPort(const InstallConfig& cfg, int port, const fileLog& log) {
  log.Printf("port %d is used by another program", port);
  messageBox(cfg.Name, portBusyText(cfg, port), true);
  return 2;
}

namespace {
std::set<uint32_t> windowsNow() {
  std::set<uint32_t> ids;
#ifdef _WIN32
  for (const auto& [id, title] : topWindows()) ids.insert(uint32_t(id));
#else
  for (const auto& [id, title] : listWindows()) ids.insert(id);
#endif
  return ids;
}

class Launch {
 public:
  Launch(const std::string& appFolder, int port, const std::string& stateFolder, const fileLog& log,
         double idleMinutes, const InstallConfig& cfg, const std::function<void(const handOff&)>& settle,
         bool handedOn)
      : app_(appFolder),
        port_(port),
        state_(stateFolder),
        log_(log),
        idle_(idleMinutes),
        cfg_(cfg),
        settle_(settle),
        handedOn_(handedOn) {}

  int run();
  // The menu entry's upkeep, when it ran beside the launch, has ended.
  void finishUpkeep() {
    if (upkeep_.joinable()) upkeep_.join();
  }
  // launch.log is only for reading by people: a failed write drops the block.
  void writeLog() const {
    (void)appendFileMode(joinPath(state_, "launch.log"), launchLogBlock(localTime(), lines_), 0600);
  }

 private:
  void mark(const std::string& text) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    lines_.push_back(timelineLine(ms, text));
  }
  void step(const std::string& text) {
    mark(text);
    if (splash_) splash_->SetStep(text);
  }
  void closeSplash() {
    if (splash_) splash_->Close();
  }
  void warnIfTemporary();
  void warnIfStateUnwritable();
  void showSplash();
  int failBusyPort();
  int failOtherCopy();
  bool startServer();
  int openAndWait();
  int failNoWindow(const std::string& opened, const std::string& why);
  int failNoDisplay();

  const std::string app_;
  const int port_;
  const std::string state_;
  const fileLog& log_;
  const double idle_;
  const InstallConfig& cfg_;
  const std::function<void(const handOff&)>& settle_;
  const bool handedOn_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point readyFrom_ = start_;  // where the readiness budget starts
  std::vector<std::string> lines_;
  std::shared_ptr<splashUI> splash_;
  bool shown_ = false;
  Clock::time_point splashStart_;
  std::thread upkeep_;
};

void Launch::warnIfTemporary() {
  if (!tempLike(app_)) return;
  std::string marker = joinPath(state_, "temp-warned.txt");
  auto warned = readFile(marker);
  if (trimSpace(warned ? *warned : "") == app_) return;
  (void)writeFileMode(marker, app_ + "\n", 0600, false);
  messageBoxNoWait(cfg_.Name,
                   std::string(product().displayName) + " is running from a temporary folder:\n  " + app_ +
                       "\n\nIt may be deleted. Extract (copy) the whole folder somewhere permanent, e.g. your Home "
                       "folder, and run the installer there.",
                   true);
}

// Nothing the program keeps (settings, answers, logs, update files) can be saved: say so once
// at start, rather than as raw errors later (or not at all).
void Launch::warnIfStateUnwritable() {
  Status writable = stateWritable(state_);
  if (writable) return;
  log_.Printf("the state folder can't be written: %v", writable.error());
  std::string why = writable.error().text;
  if (size_t at = why.rfind(": "); at != std::string::npos) why = why.substr(at + 2);
  messageBoxNoWait(cfg_.Name,
                   strf("%s can't write to its state folder %s (%s): until that folder can be written, it can't keep "
                        "its settings, logs or updates.",
                        cfg_.Name, state_, why),
                   true);
}

int Launch::failBusyPort() {
  step("The server did not start");
  closeSplash();
  return reportBusyPort(cfg_, port_, log_);
}

int Launch::failOtherCopy() {
  std::string display = product().displayName;
  step("Another copy is using this port");
  closeSplash();
  log_.Printf("port %d is used by another " + display + " folder", port_);
  messageBox(cfg_.Name,
             strf("%s couldn't start: another copy of " + display +
                      " (a different business or folder) is already using port %d on this computer.\n\nChange port= "
                      "in install/install.ini of one of them so each business has its own port.",
                  cfg_.Name, port_),
             true);
  return 2;
}

// Starts the detached server and waits for it; false when the readiness budget ran out.
bool Launch::startServer() {
  std::string self = executablePath().value_or("");
  if (Status started = startDetached(self, serverArgs(port_, idle_, app_), app_); !started)
    log_.Printf("couldn't start the server: %v", started.error());
  step("Waiting for the server...");
  while (Clock::now() - readyFrom_ < kReadyBudget) {
    if (testUp(port_, kProbe)) return true;
    std::this_thread::sleep_for(kReadyPause);
  }
  return false;
}

int Launch::failNoWindow(const std::string& opened, const std::string& why) {
  std::string browser = opened == "default" ? "the default browser" : "the browser (" + opened + ")";
  log_.Printf("the app window did not open: %s", why);
  messageBox(cfg_.Name,
             strf("%s couldn't open its window: %s %s\n\nThe app itself is running: you can open %s in another "
                  "browser.",
                  cfg_.Name, browser, why, appURL(state_, port_)),
             true);
  return 3;
}

// Without a screen no window can open: nothing is started, and the user hears how the app
// runs here instead.
int Launch::failNoDisplay() {
  mark("no display to show the app window on");
  messageBox(cfg_.Name,
             strf("%s can't open its window: there is no display here.\n\nStart it on a desktop, or run it in a "
                  "terminal with --serve: its local server then runs there, at %s, until you close that terminal.",
                  cfg_.Name, appURL(state_, port_)),
             true);
  return 3;
}

// Opens the app and, with a splash, waits for its window: 0 when it appeared (or opening
// is switched off), 3 when the browser ended at once with an error or no window came; the
// user has then been told (or was told by openApp that no browser could be opened).
int Launch::openAndWait() {
  std::set<uint32_t> before = windowsNow();
  std::string url = withHash(appURL(state_, port_), openHash);
  std::unique_ptr<WatchedProgram> browser;
  std::string opened = openApp(app_, freshURL(url), log_, &browser, [this] { closeSplash(); });
  mark("browser: " + opened);
  if (opened == "none" || opened == "no display") {
    closeSplash();  // nothing could open the app: no window comes
    return 3;
  }
  if (!splash_) return 0;
  step("Waiting for the app window...");
  std::vector<std::string> titles{product().displayName, cfg_.Name, "localhost:" + std::to_string(port_),
                                  std::string(product().key) + ".localhost"};
  auto deadline = Clock::now() + kWindowWait;
  for (;;) {
    if (splash_->AppWindowOpen(titles, before)) {
      mark("app window appeared");
      closeSplash();
      // The window that counted may be another install's (its title names the product too):
      // the one to record as this install's is a new one, which may still be on its way.
      recordNewWindows(state_, app_, titles, before, browser.get(), deadline);
      return 0;
    }
    // A browser that hands the window to one already running ends at once too, but with 0.
    if (auto code = browser ? browser->exitCode() : std::nullopt; code && *code != 0) {
      mark(strf("browser ended at once (exit code %d)", *code));
      closeSplash();
      std::string line = browserErrorLine(browser->errorOutput());
      return failNoWindow(opened, line.empty() ? strf("ended at once (exit code %d).", *code)
                                               : "ended at once with an error:\n  " + line);
    }
    if (Clock::now() >= deadline) {
      mark("gave up waiting for the window (20 s)");
      closeSplash();
      if (opened == "off") return 0;
      return failNoWindow(opened, "showed no window within 20 seconds.");
    }
    std::this_thread::sleep_for(kWindowPause);
  }
}

void Launch::showSplash() {
  shown_ = true;
  splash_ = startSplash(cfg_.Name);
  splashStart_ = Clock::now();
  if (splash_) {
    mark("splash shown");
    if (auto* scaled = dynamic_cast<splashScaled*>(splash_.get())) {
      auto [factor, why] = scaled->Scale();
      mark(strf("splash scale %.2f (%s)", factor, why));
    }
    splash_->SetBrand(loadBrand(app_, cfg_));
    mark("logo / name / version loaded");
  } else {
    mark("no native splash on this system (the app window shows its own start-up screen)");
  }
}

int Launch::run() {
  // Putting an unfinished update back may take a while: the splash shows meanwhile.
  if (handedOn_ || updateRecoveryPending(app_)) {
    showSplash();
    mark("putting back an unfinished update");
    settle_([this](long long successor) {
      mark(strf("the restored program (pid %d) takes over", successor));
      if (splash_) splash_->HandOver(successor);
      mark("handed over");
      writeLog();  // this process ends without returning
    });
  }
  runningInfo running = runningInstance(app_, cfg_);
  if (running.running) {
    mark(strf("already running (pid %d, port %d)", running.info.Pid, running.info.Port));
    closeSplash();
    if (auto code = secondLaunch(app_, log_, cfg_, running.info)) return *code;
    mark("that server has stopped");
    splash_.reset();
    shown_ = false;
  }
  if (!hasDisplay() && !openingSwitchedOff()) return failNoDisplay();
  warnIfStateUnwritable();
#ifndef _WIN32
  // Only a first start's question comes before the splash; writing the entries and running
  // the desktop's tools (tens of milliseconds each) go on beside it. The time the question
  // waits for its answer is the user's, not the server's: it does not count against the
  // readiness budget.
  auto asking = Clock::now();
  std::function<void()> upkeep = desktopEntryWork(app_, cfg_);
  readyFrom_ += Clock::now() - asking;
  upkeep_ = std::thread(std::move(upkeep));
#endif
  warnIfTemporary();

  if (!shown_) showSplash();
  const Clock::time_point splashStart = splashStart_;

  step("Starting local server...");
  if (portStaysBusy(port_)) return failBusyPort();
  if (testUp(port_, kProbe) && otherFolder(port_, app_)) return failOtherCopy();
  if (testUp(port_, kProbe)) {
    mark("server was already running");
  } else if (!startServer()) {
    step("The server did not start");
    closeSplash();
    std::string text = portFree(port_) ? strf("%s didn't start within 20 seconds.", cfg_.Name) : portBusyText(cfg_, port_);
    messageBox(cfg_.Name, text + "\n\nLog: " + joinPath(state_, "server.log"), true);
    return 2;
  }

  if (splash_ && Clock::now() - splashStart < kSplashMinimum) {
    step("Server ready");
    std::this_thread::sleep_for(kSplashMinimum - (Clock::now() - splashStart));
  }
  step("Launching browser...");
  return openAndWait();
}
}  // namespace

std::optional<int> openIfRunning(const std::string& appFolder, int port, const std::string& url, const fileLog& log) {
  if (!testUp(port, kProbe) || otherFolder(port, appFolder)) return std::nullopt;
  openApp(appFolder, freshURL(url), log);
  return 0;
}

int launch(const std::string& appFolder, int port, const std::string& stateFolder, const fileLog& log,
           double idleMinutes, const InstallConfig& cfg, const std::function<void(const handOff&)>& settle,
           bool handedOn) {
  Launch l(appFolder, port, stateFolder, log, idleMinutes, cfg, settle, handedOn);
  int code = l.run();
  l.finishUpkeep();
  l.writeLog();
  return code;
}
