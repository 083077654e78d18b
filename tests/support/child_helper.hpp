#pragma once
// Lets a test binary double as a small child program, so that tests can run the
// launcher's own code in a second process without a build target of its own:
//
//   const ChildHelper holder("lock-hold", [](const std::vector<std::string>& args) { ... });
//   runProgram(selfExe(), {"--child", "lock-hold", path});
//
// A ChildHelper at namespace scope checks the command line while the program starts; when it
// names this helper, the helper runs instead of the tests and the process exits with its code.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The NUL-separated arguments of a /proc/<pid>/cmdline text.
inline std::vector<std::string> splitCmdline(const std::string& all) {
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

inline std::vector<std::string> ownCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  return splitCmdline(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// The running test binary.
inline std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct ChildHelper {
  using Fn = int (*)(const std::vector<std::string>& args);
  ChildHelper(const char* name, Fn fn) {
    std::vector<std::string> cmd = ownCommandLine();
    if (cmd.size() < 3 || cmd[1] != "--child" || cmd[2] != name) return;
    int code = fn(std::vector<std::string>(cmd.begin() + 3, cmd.end()));
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
};
