/*
 * Turns libxcb's request and reply pairs into plain return values, with replies and error objects
 * freed here. The readers block for one round trip each, while setProperty only queues its request
 * and reports no failure, so a caller that needs it handled follows it with syncConnection.
 */
#include "platform/linux/x11_util.hpp"

std::optional<XConnection> XConnection::open() {
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNum);
  // xcb_connect gives an object even when it fails, and that too must be disconnected.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return std::nullopt;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // DISPLAY ":0.1" gives screenNum 1, so one step; a number past the last screen leaves rem at 0.
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  return XConnection(c, it.data);
}

XConnection::~XConnection() {
  if (c_) xcb_disconnect(c_);
}

xcb_connection_t* XConnection::release() {
  xcb_connection_t* c = c_;
  c_ = nullptr;
  return c;
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name, bool onlyIfExists) {
  auto r = xreply(xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, uint16_t(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t(0);
}

std::optional<std::string> getProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                       uint32_t longLength) {
  xcb_generic_error_t* err = nullptr;
  auto r = xreply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, longLength), &err));
  std::free(err);
  if (!r) return std::nullopt;
  auto data = static_cast<const char*>(xcb_get_property_value(r.get()));
  // The length is in bytes; a property the window lacks gives an empty string, not none.
  return std::string(data, size_t(xcb_get_property_value_length(r.get())));
}

void setProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                 uint32_t count, const void* data) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, format, count, data);
}

bool syncConnection(xcb_connection_t* c) {
  xcb_generic_error_t* err = nullptr;
  auto r = xreply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &err));
  std::free(err);
  return bool(r);
}
