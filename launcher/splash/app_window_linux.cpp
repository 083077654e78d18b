// Whether the app window has appeared, for the X11 splash: the desktop's windows less the
// dialogs this process showed, matched by the rule the Win32 splash shares.
#include <algorithm>
#include <cstring>

#include "platform/linux/dialog_linux.hpp"
#include "platform/linux/x11_util.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "splash/app_window.hpp"
#include "splash/splash_linux.hpp"

namespace {
// A window of a dialog that this process showed without waiting: by its _NET_WM_PID, or by
// the instance name of its WM_CLASS for tools that set no process id.
bool ownDialogWindow(xcb_connection_t* c, xcb_window_t id, xcb_atom_t pidAtom) {
  if (pidAtom)
    if (auto v = getProperty(c, id, pidAtom, XCB_ATOM_CARDINAL, 1); v && v->size() == 4) {
      uint32_t pid;
      std::memcpy(&pid, v->data(), 4);
      if (ownDialogProcess(pid)) return true;
    }
  auto cls = getProperty(c, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64);
  return cls && ownDialogTool(std::string_view(cls->c_str()));
}

// Drops the windows of this process's own dialogs among those whose title holds a fragment.
void dropOwnDialogs(std::map<uint32_t, std::string>& windows, const std::vector<std::string>& titles) {
  std::optional<std::optional<XConnection>> conn;  // opened for the first candidate
  xcb_atom_t pidAtom = 0;
  for (auto it = windows.begin(); it != windows.end();) {
    bool candidate = std::any_of(titles.begin(), titles.end(), [&](const std::string& t) {
      return !t.empty() && it->second.find(t) != std::string::npos;
    });
    if (candidate && !conn) {
      conn.emplace(XConnection::open());
      if (!*conn) return;
      pidAtom = internAtom((*conn)->get(), "_NET_WM_PID", true);
    }
    if (candidate && ownDialogWindow((*conn)->get(), it->first, pidAtom))
      it = windows.erase(it);
    else
      ++it;
  }
}
}  // namespace

std::map<uint32_t, std::string> desktopWindows(const std::vector<std::string>& titles) {
  std::map<uint32_t, std::string> windows = listWindows();
  dropOwnDialogs(windows, titles);
  return windows;
}

bool x11FindWindow(const std::vector<std::string>& titles, const std::optional<std::set<uint32_t>>& before,
                   uint32_t own) {
  return appWindowMatch(desktopWindows(titles), titles, before, own, product().displayName);
}
