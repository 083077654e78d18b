// The fallback of the message boxes of both platforms.
#include <cstdio>

#include "platform/platform.hpp"

void toTerminal(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
