#pragma once
// The install file check: an app folder against its signed release manifest.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

struct integrityResult {
  std::string State;  // "verified", "unverified" or "checking"
  std::string Version, Released;
  int64_t Checked = 0;
  std::vector<std::string> Problems;
  std::string At;  // local start time, "YYYY-MM-DD HH:MM:SS"
  int64_t Ms = 0;
};

integrityResult checkInstallAs(const std::string& appFolder, const std::string& appKey);
json::object integrityJSON(const integrityResult& r);
// The server log line of one check ("file check: ...").
std::string integrityLogLine(const integrityResult& r);
