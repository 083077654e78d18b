#pragma once
// Signed app folders for the tests, made with the release tooling (scripts/release.py) and
// the build's development keys (dev-1, dev-2: trusted; other-1, other-2: not).
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

std::string keyPem(const std::string& name);
// A copy of the assembled demo app (signed with dev-1) at t/<rel>; its path.
std::string copyDemoApp(const TempDir& t, const std::string& rel = "app", const std::string& key = "orvellaplus");
// Runs "release.py sign" on the folder; extra arguments follow.
void signFolder(const std::string& folder, const std::string& pem, const std::vector<std::string>& extra = {},
                const std::string& key = "orvellaplus");
// The .sig file text (base64 and a line break) of the bytes.
std::string signText(const std::string& pem, const std::string& bytes);
