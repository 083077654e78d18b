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

// The windows among `windows` that `before` does not hold and whose title holds one of the
// non-empty texts of `titles`: the app windows that opened since `before` was taken.
std::set<uint32_t> newAppWindows(const std::map<uint32_t, std::string>& windows, const std::vector<std::string>& titles,
                                 const std::set<uint32_t>& before);

// The desktop's top-level windows (id to title) that may be the app window: on Linux less
// the dialogs this process showed among those whose title holds one of `titles`; on Windows
// the visible top-level windows.
std::map<uint32_t, std::string> desktopWindows(const std::vector<std::string>& titles);
