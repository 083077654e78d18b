#pragma once
// A private X display for desktop tests, reusable by any test: Xvfb on a display number it
// picks itself (-displayfd, so parallel tests never collide), with a chosen screen
// ("1280x800x24", "1280x800x16", …), an optional -dpi and, unless switched off, openbox as
// the EWMH window manager. Helpers run the X tools against it, make plain top-level test
// windows, and read the screen's pixels back (xcb GetImage) to a PNG.
//
//   Xvfb x;                                   // 1280x800x24 with openbox
//   ASSERT_EQ(x.error(), "");
//   EnvGuard display = x.useHere();           // DISPLAY of this process, for the code under test
//   auto w = x.makeWindow("Orvella+ – Acme"); // a managed client window with that title
//   x.xprop({"-root", "_NET_ACTIVE_WINDOW"});
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "splash/image.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

struct xcb_connection_t;  // libxcb

// The text as a regular expression (xdotool's extended syntax) that matches exactly it.
inline std::string exactPattern(const std::string& text) {
  std::string out = "^";
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

struct XvfbOptions {
  std::string screen = "1280x800x24";  // WIDTHxHEIGHTxDEPTH of screen 0
  int dpi = 0;                         // passed as -dpi when above 0
  bool windowManager = true;           // start openbox and wait until it manages the screen
  std::vector<std::string> extraArgs;  // more Xvfb arguments
};

// A top-level window on its own connection, mapped with a title; destroyed with the object.
class TestWindow {
 public:
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  uint32_t id() const { return id_; }
  std::string hexId() const;  // as xprop and xdotool print it: 0x…

 private:
  friend class Xvfb;
  TestWindow() = default;
  xcb_connection_t* c_ = nullptr;
  uint32_t id_ = 0;
};

class Xvfb {
 public:
  explicit Xvfb(XvfbOptions options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& error() const { return error_; }  // empty when the display is ready
  const std::string& display() const { return display_; }
  pid_t serverPid() const { return xvfb_; }  // to hold the server still (SIGSTOP) in a test

  // Points DISPLAY of this process at the server while the guard lives.
  EnvGuard useHere() const { return EnvGuard("DISPLAY", display_); }

  // Runs an X program (a full path, or a name found in /usr/bin) with DISPLAY set.
  ProcResult run(const std::string& program, const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> env = {}, int timeoutSeconds = 10) const;
  ProcResult xprop(const std::vector<std::string>& args) const { return run("xprop", args); }
  ProcResult xdotool(const std::vector<std::string>& args) const { return run("xdotool", args); }
  ProcResult xwininfo(const std::vector<std::string>& args) const { return run("xwininfo", args); }

  // The value part of `xprop -root NAME` ("" when the property is not set).
  std::string rootProperty(const std::string& name) const;

  // A visible window that "xdotool search" finds with these arguments.
  std::optional<std::string> waitForWindow(const std::vector<std::string>& search,
                                           std::chrono::milliseconds wait = std::chrono::seconds(15)) const;

  // Brings the window to the front and types the key into it.
  bool pressKey(const std::string& window, const std::string& key) const {
    return xdotool({"windowactivate", "--sync", window}).exitCode == 0 &&
           xdotool({"key", "--clearmodifiers", key}).exitCode == 0;
  }

  // Makes a window of the size with the title (WM_NAME; also _NET_WM_NAME unless
  // netName is false), maps it and, with a window manager, waits until it is managed (listed
  // in _NET_CLIENT_LIST). None when that fails.
  std::unique_ptr<TestWindow> makeWindow(const std::string& title, bool netName = true, int width = 200,
                                         int height = 100,
                                         std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

  // Waits until cond() holds, polling every 50 ms.
  template <class F>
  static bool waitUntil(F cond, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      sleepMs(50);
    }
  }

  // The screen's pixels in the rectangle (RGBA, alpha 255); none when GetImage fails.
  std::optional<Image> grab(int x, int y, int width, int height) const;
  static bool writePng(const Image& image, const std::string& path);

 private:
  static void sleepMs(int ms);
  pid_t xvfb_ = -1, wm_ = -1;
  std::unique_ptr<TestWindow> probe_;  // its window gone, its connection held (see the constructor)
  std::string display_, error_;
};
