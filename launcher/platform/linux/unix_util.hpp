#pragma once
// Helpers shared by the Linux side.
#include <string>
#include <vector>

#include "platform/platform.hpp"

struct SpawnIO {
  bool newSession = false;
  int stdoutFd = -1;  // -1: the null device
  bool stderrToStdout = false;  // standard error joins stdoutFd (when set)
};

Error errnoError(int err);
Result<Pid> spawnChild(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                       const SpawnIO& io);

struct RunOutput {
  int exitCode = 0;
  std::string output;  // standard output when captured
};
// Runs a program and waits for it; standard input and error on the null device (error
// captured with the output when withStderr is set).
Result<RunOutput> runAndWait(const std::string& program, const std::vector<std::string>& args, bool captureOutput,
                             bool withStderr = false);

bool dirExistsUnix(const std::string& path);
