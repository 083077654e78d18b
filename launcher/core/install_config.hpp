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
