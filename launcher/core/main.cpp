/*
 * Hands the command line's arguments to run and returns its result as the exit code; outside
 * Windows argv[0] is skipped.
 */
#include <string>
#include <vector>

#include "core/run.hpp"
#ifdef _WIN32
#include "platform/windows/command_line.hpp"
#include "platform/windows/dll_search.hpp"
#endif

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  searchSystemDllsOnly();
  return run(commandLineArguments());
#else
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
#endif
}
