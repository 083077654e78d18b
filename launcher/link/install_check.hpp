#pragma once
// What the link reads of an install file check: its state word, version and problems.
#include <string>
#include <vector>

struct integrityResult {
  std::string State, Version, Released;
  long long Checked = 0;
  std::vector<std::string> Problems;
  std::string At;
  long long Ms = 0;
};
