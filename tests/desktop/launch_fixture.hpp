#pragma once
// One launch test's desktop: a private X display with openbox, Debian's chromium behind a
// wrapper named chromium first on PATH (root needs --no-sandbox; the profile and every
// switch that would reach the network stay inside the test's folder), and HOME, the XDG
// folders and the dialog log inside the test's own folder.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/fake_tools.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

struct TimelineStep {
  long ms = 0;
  std::string text;
};

// The blocks of launch.log: each a header and its steps.
struct LaunchBlock {
  std::string header;
  std::vector<TimelineStep> steps;
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& s : steps) t.push_back(s.text);
    return t;
  }
  long at(const std::string& text) const {  // -1 when the step is missing
    for (const auto& s : steps)
      if (s.text == text) return s.ms;
    return -1;
  }
};

inline std::vector<LaunchBlock> launchBlocks(const std::string& log) {
  std::vector<LaunchBlock> blocks;
  for (const std::string& line : splitOn(log, '\n')) {
    if (startsWith(line, "--- ")) {
      blocks.push_back({line, {}});
    } else if (!line.empty() && !blocks.empty() && line.size() > 10 && line.substr(6, 5) == " ms  ") {
      blocks.back().steps.push_back({std::atol(line.substr(0, 6).c_str()), line.substr(11)});
    } else if (!line.empty()) {
      blocks.push_back({"(unexpected line) " + line, {}});
    }
  }
  return blocks;
}

class LaunchDesktop {
 public:
  LaunchDesktop() {
    writeExecutable(t, "bin/chromium",
                    "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --disable-gpu --disable-background-networking "
                    "--disable-component-update --disable-sync --no-first-run --no-default-browser-check "
                    "--user-data-dir='" + t.file("profile") + "' \"$@\"\n");
    for (const char* d : {"home/state", "home/data", "home/.config", "home/.cache", "run"})
      (void)makeDirMode(t.file(d), 0700);
  }
  ~LaunchDesktop() {
    stopServer();
    // Chromium leads a session of its own: end its group, then whatever still names our folder.
    for (long pid : pidsWithArgument("--user-data-dir=" + t.file("profile"))) kill(-pid_t(pid), SIGTERM);
    for (int round = 0; round < 30; ++round) {
      auto left = pidsWithArgument(t.path());
      if (outside_)
        for (long pid : pidsWithArgument(outside_->path())) left.push_back(pid);
      if (left.empty()) break;
      for (long pid : left) kill(pid_t(pid), round < 10 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Starts the launch on a copy of the demo app outside every temporary place, for a test
  // that is not about the temporary-place warning (the checkout may lie in one).
  void appOutsideTemporaryPlaces() {
    outside_ = std::make_unique<TempDir>(outsideTemporaryPlaces());
    app = outside_->file("app");
    std::filesystem::copy(demoAppDir(), app,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

  std::string home() const { return t.file("home"); }
  std::string stateDir() const { return t.file("home/state/Orvella"); }
  std::string file(const std::string& name) const { return readFile(joinPath(stateDir(), name)).value_or(""); }
  std::string dialogs() const { return readFile(t.file("dialogs.log")).value_or(""); }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DISPLAY", x.display()},
            {"HOME", home()},
            {"XDG_STATE_HOME", home() + "/state"},
            {"XDG_DATA_HOME", home() + "/data"},
            {"XDG_CONFIG_HOME", home() + "/.config"},
            {"XDG_CACHE_HOME", home() + "/.cache"},
            {"XDG_RUNTIME_DIR", t.file("run")},
            {"PATH", t.file("bin") + ":/usr/bin:/bin"},
            {"ORVELLAPLUS_DIALOG_LOG", t.file("dialogs.log")},
            {"ORVELLAPLUS_NO_SHORTCUTS", "1"},  // no first-start shortcut offer
            {"VANTOREL_NO_OPEN", std::nullopt},
            {"VANTOREL_BROWSER", std::nullopt},
            {"ORVELLAPLUS_NO_SPLASH", std::nullopt},
            {"ORVELLAPLUS_BEAT_STALE", std::nullopt}};
  }

  // A plain start of the launcher (it waits for the app window: allow for chromium).
  ProcResult start(std::vector<std::string> extra = {}, const std::string& exe = launcherExe()) const {
    std::vector<std::string> args{"--root", app, "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(exe, args, env(), "", 90);
  }

  // A start through a page link: the link is the only argument, and the app folder is found
  // from the working folder.
  ProcResult startLink(const std::string& link) const {
    return runProgram(launcherExe(), {"--open-url", link}, env(), app, 90);
  }

  // The pid of the server serving this test's state folder (server.json), or 0.
  long long serverPid() const {
    auto v = jsonParse(file("server.json"));
    return v && v->is_object() ? jint(v->as_object(), "pid").value_or(0) : 0;
  }

  void stopServer() const {
    long long pid = serverPid();
    if (pid <= 0) return;
    runProgram(launcherExe(), {"--root", app, "--port", std::to_string(port), "--stop"}, env(), "", 30);
    if (!waitPidExit(pid, std::chrono::seconds(5))) killPid(pid);
  }

  Xvfb x;
  TempDir t;
  int port = freeLoopbackPort();
  std::string app = demoAppDir();  // the app folder the launcher starts

 private:
  std::unique_ptr<TempDir> outside_;
};
