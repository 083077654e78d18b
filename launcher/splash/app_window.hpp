#pragma once
// The rule by which a splash window recognises the app window, shared by the
// X11 and the Win32 windows; they differ only in how they list the windows.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// True when some window other than `own` has a title holding one of the non-empty texts of
// `titles` (case-sensitive) and is new (`before` absent or not holding its id) or has a
// title that also holds the product's display name.
bool appWindowMatch(const std::map<uint32_t, std::string>& windows, const std::vector<std::string>& titles,
                    const std::optional<std::set<uint32_t>>& before, uint32_t own, std::string_view displayName);
