// The visible top-level windows with their titles, and raising the app window.
#include <windows.h>

#include <mutex>

#include "platform/platform.hpp"
#include "platform/windows/utf16.hpp"

namespace {
// One enumeration at a time: the callback fills the one table below.
std::mutex enumMu;
std::map<uintptr_t, std::string> enumTable;

BOOL CALLBACK enumWindowsProc(HWND w, LPARAM) {
  if (!IsWindowVisible(w)) return TRUE;
  wchar_t title[512];
  int n = GetWindowTextW(w, title, 512);
  enumTable[uintptr_t(w) & 0xffffffffu] = narrow(std::wstring_view(title, n > 0 ? size_t(n) : 0));
  return TRUE;
}

HWND fromId(uintptr_t id) { return reinterpret_cast<HWND>(id); }
}  // namespace

std::map<uintptr_t, std::string> topWindows() {
  std::lock_guard lock(enumMu);
  enumTable.clear();
  EnumWindows(enumWindowsProc, 0);
  return std::exchange(enumTable, {});
}

namespace {
bool focusPicked(const std::vector<std::string>& titleFragments, const std::set<uint32_t>* among) {
  for (const auto& [id, title] : topWindows()) {
    if (among && !among->contains(uint32_t(id))) continue;
    if (title.empty() || title.find(" - Notepad") != std::string::npos) continue;  // never a Notepad window
    for (const std::string& f : titleFragments) {
      if (f.empty() || title.find(f) == std::string::npos) continue;
      HWND w = fromId(id);
      if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
      return SetForegroundWindow(w) != 0;  // only this one window is tried
    }
  }
  return false;
}
}  // namespace

bool focusAppWindow(const std::vector<std::string>& titleFragments) { return focusPicked(titleFragments, nullptr); }

bool focusAppWindowAmong(const std::vector<std::string>& titleFragments, const std::set<uint32_t>& ids) {
  return focusPicked(titleFragments, &ids);
}

bool focusAppWindowForce(const std::vector<std::string>& titleFragments) {
  if (focusAppWindow(titleFragments)) return true;
  // One Alt tap lets this process take the foreground on the second try.
  keybd_event(VK_MENU, 0, 0, 0);
  keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
  return focusAppWindow(titleFragments);
}
