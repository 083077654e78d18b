#pragma once
// The install check of the other app's folder, remembered per folder text for 10 minutes so
// that the page's repeated status requests and the item routes do not hash the install again.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "integrity/integrity.hpp"

class otherInstallCache {
 public:
  using Check = std::function<integrityResult(const std::string& folder)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kMaxAge{600};

  explicit otherInstallCache(Check check, Clock clock = std::chrono::steady_clock::now)
      : check_(std::move(check)), clock_(std::move(clock)) {}

  // The cached result while it is younger than kMaxAge, else a new check (run outside the
  // lock; of two concurrent misses the later store stays). Failed checks are cached alike.
  integrityResult otherVerified(const std::string& folder);

 private:
  Check check_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::pair<integrityResult, std::chrono::steady_clock::time_point>> entries_;
};
