// Starts the built launcher (or another program, such as an app folder's own launcher) as a
// server for a benchmark: quiet, with its own home and state folders, never opening a
// browser. Extra variables are set in the child only.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

inline pid_t startServeProcess(const std::string& app, const std::string& home, int port,
                               const std::vector<std::pair<std::string, std::string>>& extraEnv = {},
                               const std::string& program = LAUNCHER_EXE) {
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;  // a benchmark may block signals for a task that waits on them
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("VANTOREL_NO_OPEN", "1", 1);
    for (const auto& [k, v] : extraEnv) setenv(k.c_str(), v.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::string p = std::to_string(port);
    execl(program.c_str(), program.c_str(), "--serve", "--no-open", "--port", p.c_str(), "--idle", "0", "--root",
          app.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}
