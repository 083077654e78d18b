#include "splash/app_window.hpp"

bool appWindowMatch(const std::map<uint32_t, std::string>& windows, const std::vector<std::string>& titles,
                    const std::optional<std::set<uint32_t>>& before, uint32_t own, std::string_view displayName) {
  for (const auto& [id, title] : windows) {
    if (id == own) continue;
    for (const std::string& text : titles) {
      if (text.empty() || title.find(text) == std::string::npos) continue;
      if (!before || !before->contains(id) || title.find(displayName) != std::string::npos) return true;
    }
  }
  return false;
}
