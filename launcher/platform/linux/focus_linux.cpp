// Raising the app window under X11: the EWMH activation request that pagers
// and task bars send, then a map request for a minimised window.
#include "platform/linux/x11_util.hpp"
#include "platform/platform.hpp"

namespace {
bool focusPicked(const std::vector<std::string>& titleFragments, const std::set<uint32_t>* among) {
  std::optional<uint32_t> picked;
  for (const auto& [id, title] : listWindows()) {
    if (among && !among->contains(id)) continue;
    for (const std::string& f : titleFragments)
      if (!f.empty() && title.find(f) != std::string::npos) picked = id;
    if (picked) break;
  }
  if (!picked) return false;

  auto conn = XConnection::open();
  if (!conn) return false;
  xcb_connection_t* c = conn->get();
  xcb_window_t root = conn->screen()->root;
  xcb_atom_t active = internAtom(c, "_NET_ACTIVE_WINDOW", false);
  if (active == 0) return false;

  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = *picked;
  ev.type = active;
  ev.data.data32[0] = 2;  // source indication: a pager or task bar
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&ev));
  xcb_map_window(c, *picked);
  syncConnection(c);
  return true;
}
}  // namespace

bool focusAppWindow(const std::vector<std::string>& titleFragments) { return focusPicked(titleFragments, nullptr); }

bool focusAppWindowAmong(const std::vector<std::string>& titleFragments, const std::set<uint32_t>& ids) {
  return focusPicked(titleFragments, &ids);
}
