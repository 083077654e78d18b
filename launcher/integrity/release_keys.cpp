// The release public keys, set by the build (LAUNCHER_RELEASE_KEYS).
#include "integrity/manifest.hpp"

#ifndef LAUNCHER_RELEASE_KEY_1
#error "LAUNCHER_RELEASE_KEY_1 and LAUNCHER_RELEASE_KEY_2 come from the build setting LAUNCHER_RELEASE_KEYS"
#endif

const std::vector<std::string>& releaseKeys() {
  static const std::vector<std::string> keys{LAUNCHER_RELEASE_KEY_1, LAUNCHER_RELEASE_KEY_2};
  return keys;
}
