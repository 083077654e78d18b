#include <string>
#include <vector>

#include "core/run.hpp"
#ifdef _WIN32
#include "platform/windows/command_line.hpp"
#endif
#ifdef LAUNCHER_SANITIZER_REPORTS
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

// Every report of a sanitized build reaches the test run's folder, also from processes whose
// standard error goes nowhere or whose environment was replaced; a log_path set by hand wins.
static void reportToFolder() {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* opts = std::getenv(name); opts && std::strstr(opts, "log_path=")) return;
  ::mkdir(LAUNCHER_SANITIZER_REPORTS, 0755);
  __sanitizer_set_report_path(LAUNCHER_SANITIZER_REPORTS "/launcher");
}
#endif

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef LAUNCHER_SANITIZER_REPORTS
  reportToFolder();
#endif
#ifdef _WIN32
  return run(commandLineArguments());
#else
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
#endif
}
