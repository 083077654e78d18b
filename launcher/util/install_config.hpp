#pragma once
// The install settings of install/install.ini, passed by value to every area.
#include <string>

struct InstallConfig {
  int Port = 0;
  std::string State;
  std::string Name;
  std::string Shortcut;
  std::string Icon;
  std::string Data;  // absolute, cleaned data folder, or empty
};

// A TCP port this program can listen on or talk to; a number outside 1 .. 65535 is never
// narrowed into one.
inline bool validPort(long long port) { return port >= 1 && port <= 65535; }
