#pragma once
// Helpers shared by the Linux side.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

struct SpawnIO {
  bool newSession = false;
  int stdoutFd = -1;  // -1: the null device
  int stdinFd = -1;   // -1: the null device
  bool stderrToStdout = false;  // standard error joins stdoutFd (when set)
  int stderrFd = -1;            // else standard error goes here; -1: the null device
  std::vector<int> sockets;     // handed on: the child has them as 3, 4, ...
  std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
};

Error errnoError(int err);
Result<Pid> spawnChild(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                       const SpawnIO& io);

// startDetached that also gives the child's pid.
Result<Pid> startDetachedPid(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir);

// A process id that can name a process: 1 .. the largest pid_t. Anything else (a wrapped
// 4294967295 would be kill(-1), the whole user) is refused before kill, waitpid or /proc.
bool validPid(Pid pid);

struct RunOutput {
  int exitCode = 0;
  std::string output;  // standard output when captured
};
// Runs a program and waits for it; standard input and error on the null device (error
// captured with the output when withStderr is set).
Result<RunOutput> runAndWait(const std::string& program, const std::vector<std::string>& args, bool captureOutput,
                             bool withStderr = false);

// Runs a program with `input` on its standard input and waits at most `timeout`; a program
// still running then is killed and the result has timedOut set.
struct TimedOutput {
  int exitCode = -1;  // 128 + the signal for one that ended it
  std::string output;  // standard output
  bool timedOut = false;
  int signal = 0;  // the signal that ended it
};
Result<TimedOutput> runTimed(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input, std::chrono::milliseconds timeout);

bool dirExistsUnix(const std::string& path);
