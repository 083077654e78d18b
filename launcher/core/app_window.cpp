/*
 * Gathers the title fragments that find the app's window and decides from the heartbeat's age
 * whether one is open.
 */
#include "core/app_window.hpp"

#include "core/config.hpp"
#include "product/product.hpp"
#include "util/strings.hpp"

std::vector<std::string> focusMatch(const std::string& company, const std::string& configuredName, int port) {
  std::string display = product().displayName;
  std::vector<std::string> titles{display, "localhost:" + std::to_string(port), std::string(product().key) + ".localhost"};
  if (!company.empty() && company != configuredName) titles.insert(titles.begin(), company + " " + display);
  if (!configuredName.empty() && contains(configuredName, display)) titles.push_back(configuredName);
  return titles;
}

double beatStale() {
  auto limit = parseFloat(getEnv(productEnvName("_BEAT_STALE").c_str()));
  return limit && *limit > 0 ? *limit : 75.0;
}

// An age of -1, which stands for no answer or no usable age, fails the first test, however large
// the limit.
bool windowLive(double beatAge, double limit) { return beatAge >= 0 && beatAge <= limit; }
