/*
 * Answers from the remembered result or runs the check anew, timing each entry from the end of its
 * check.
 */
#include "link/other_install.hpp"

integrityResult otherInstallCache::otherVerified(const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(folder);
    if (it != entries_.end() && clock_() - it->second.second < kMaxAge) return it->second.first;
  }
  integrityResult r = check_(folder);
  std::lock_guard lock(mu_);
  // This replaces an expired entry as well, since the map drops nothing by itself.
  entries_[folder] = {r, clock_()};
  return r;
}
