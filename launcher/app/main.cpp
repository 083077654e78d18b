/*
 * Hands the command line to run as strings and exits with the code it returns.
 */
#include <string>
#include <vector>

#include "app/run.hpp"
#ifdef _WIN32
#include "platform/windows/command_line.hpp"
#include "platform/windows/dll_search.hpp"
#endif
#include "util/sanitizer_reports.hpp"

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef LAUNCHER_SANITIZER_REPORTS
  sendSanitizerReportsToFiles();
#endif
#ifdef _WIN32
  searchSystemDllsOnly();
  return run(commandLineArguments());
#else
  // Skips argv[0], the program's own name, which run would otherwise parse as an option.
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
#endif
}
