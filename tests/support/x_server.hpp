#pragma once
// A private X display for desktop tests: Xvfb on a display number it picks itself
// (-displayfd, so parallel tests never collide) with openbox as the window manager, and
// xdotool helpers to find and answer windows on it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

extern char** environ;

// The text as a regular expression (xdotool's extended syntax) that matches exactly it.
inline std::string exactPattern(const std::string& text) {
  std::string out = "^";
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                   "1280x800x24", "-noreset"},
                  {}, fds[1]);
    close(fds[1]);
    std::string number = readLine(fds[0], std::chrono::seconds(15));
    close(fds[0]);
    if (xvfb_ <= 0 || number.empty()) {
      error_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + number;
    wm_ = spawn({"/usr/bin/openbox", "--sm-disable"}, {"DISPLAY=" + display_}, -1);
    // Ready when openbox announces itself on the root window.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      ProcResult r = runProgram("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, {{"DISPLAY", display_}}, "", 5);
      if (r.out.find("window id") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "openbox did not start on " + display_;
  }
  ~XServer() {
    for (pid_t p : {wm_, xvfb_}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& error() const { return error_; }  // empty when the display is ready
  const std::string& display() const { return display_; }

  ProcResult xdotool(const std::vector<std::string>& args) const {
    return runProgram("/usr/bin/xdotool", args, {{"DISPLAY", display_}}, "", 10);
  }

  // A visible window that "xdotool search" finds with these arguments (for example "--name"
  // and a regular expression for the title).
  std::optional<std::string> waitForWindow(const std::vector<std::string>& search,
                                           std::chrono::milliseconds wait = std::chrono::seconds(15)) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> args{"search", "--onlyvisible"};
    args.insert(args.end(), search.begin(), search.end());
    while (std::chrono::steady_clock::now() < deadline) {
      ProcResult r = xdotool(args);
      if (r.exitCode == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // Brings the window to the front and types the keys into it.
  bool pressKey(const std::string& window, const std::string& key) const {
    return xdotool({"windowactivate", "--sync", window}).exitCode == 0 && xdotool({"key", "--clearmodifiers", key}).exitCode == 0;
  }

  long windowPid(const std::string& window) const {
    ProcResult r = xdotool({"getwindowpid", window});
    return r.exitCode == 0 ? std::atol(r.out.c_str()) : 0;
  }

 private:
  // Starts the program with its streams on the null device; fd3, when not -1, becomes its fd 3.
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int fd3) {
    std::vector<std::string> envStore = extraEnv;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string& x : extraEnv) replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
      if (!replaced) envStore.push_back(entry);
    }
    std::vector<char*> envp, argv;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore = args;
    for (auto& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, fd3 >= 0 ? 4 : 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  static std::string readLine(int fd, std::chrono::milliseconds wait) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      got.append(buf, size_t(n));
    }
    return got.substr(0, got.find('\n'));
  }

  pid_t xvfb_ = -1, wm_ = -1;
  std::string display_, error_;
};
