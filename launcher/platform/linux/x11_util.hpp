#pragma once
// Small helpers over libxcb shared by the Linux X11 code: an owned connection, atoms,
// properties and a synchronising round trip.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A reply of libxcb, released with free().
template <class T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
XReply<T> xreply(T* p) {
  return XReply<T>(p, &std::free);
}

// A connection to the default display (DISPLAY), closed with the object.
class XConnection {
 public:
  static std::optional<XConnection> open();
  XConnection(XConnection&& o) noexcept : c_(o.c_), screen_(o.screen_) { o.c_ = nullptr; }
  XConnection& operator=(XConnection&&) = delete;
  ~XConnection();
  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }  // the default screen
  // Hands the connection over to the caller, who must xcb_disconnect it.
  xcb_connection_t* release();

 private:
  XConnection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// The atom, or 0 when the request fails (or, with onlyIfExists, when there is no such atom).
xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name, bool onlyIfExists);

// The property's value, or none when the request fails; `type` 0 takes any type.
// longLength counts 32-bit units, as in the protocol.
std::optional<std::string> getProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                       uint32_t longLength);

// Replaces the property; count is in units of the format (8, 16 or 32 bits).
void setProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                 uint32_t count, const void* data);

// Waits until the server has handled every request sent before (a request with a reply).
bool syncConnection(xcb_connection_t* c);
