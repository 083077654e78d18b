/*
 * Picks app windows out of a list of ids and titles by substring search, making no window system
 * calls itself. Both functions share one title test and treat windows that were already open
 * differently.
 */
#include "splash/app_window.hpp"

namespace {
bool titleHolds(const std::string& title, const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    if (!text.empty() && title.find(text) != std::string::npos) return true;
  return false;
}
}  // namespace

bool appWindowMatch(const std::map<uint32_t, std::string>& windows, const std::vector<std::string>& titles,
                    const std::optional<std::set<uint32_t>>& before, uint32_t own, std::string_view displayName) {
  for (const auto& [id, title] : windows) {
    if (id == own || !titleHolds(title, titles)) continue;
    // Without an earlier snapshot any matching title is enough. An id already in the snapshot
    // needs displayName in its title too.
    if (!before || !before->contains(id) || title.find(displayName) != std::string::npos) return true;
  }
  return false;
}

std::set<uint32_t> newAppWindows(const std::map<uint32_t, std::string>& windows, const std::vector<std::string>& titles,
                                 const std::set<uint32_t>& before) {
  std::set<uint32_t> found;
  for (const auto& [id, title] : windows)
    if (!before.contains(id) && titleHolds(title, titles)) found.insert(id);
  return found;
}
