/*
 * Passes brand and step between threads under one mutex.
 */
#include "splash/splash_state.hpp"

void splashState::SetStep(const std::string& s) {
  std::lock_guard lock(mu);
  step = s;
}

void splashState::SetBrand(const splashBrand& b) {
  std::lock_guard lock(mu);
  brand = b;
}

// Returns copies, so a frame is rendered without the lock.
std::pair<splashBrand, std::string> splashState::snapshot() const {
  std::lock_guard lock(mu);
  return {brand, step};
}
