// The desktop's client windows with their titles.
#include <algorithm>
#include <cstring>

#include "platform/linux/x11_util.hpp"
#include "platform/platform.hpp"

std::map<uint32_t, std::string> listWindows() {
  std::map<uint32_t, std::string> windows;
  auto conn = XConnection::open();
  if (!conn) return windows;
  xcb_connection_t* c = conn->get();
  // Without such an atom this is 0, the request for it fails and the map stays empty.
  xcb_atom_t clientList = internAtom(c, "_NET_CLIENT_LIST", true);
  xcb_atom_t netName = internAtom(c, "_NET_WM_NAME", true);
  auto list = getProperty(c, conn->screen()->root, clientList, XCB_ATOM_WINDOW, 4096);
  if (!list) return windows;
  // Each id takes 4 bytes, so 12 bytes give three windows; a shorter tail is skipped.
  for (size_t i = 0; i + 4 <= list->size(); i += 4) {
    uint32_t id;
    std::memcpy(&id, list->data() + i, 4);
    auto title = getProperty(c, id, netName, XCB_GET_PROPERTY_TYPE_ANY, 1024);
    // Falls back to the older title property; a window closed meanwhile fails both reads and stays
    // listed with an empty title.
    if (!title || title->empty()) title = getProperty(c, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1024);
    windows[id] = title.value_or("");
  }
  return windows;
}
