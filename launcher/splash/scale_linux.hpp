#pragma once
// The display scale of the X11 splash: the user's override, the toolkit
// variables, the desktop's settings (gsettings), Xft.dpi, the Wayland compositor and the
// monitor's physical size, asked in that order.
#include <xcb/xcb.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ScaleChoice {
  double factor = 1;
  std::string reason;
};

// The monitor size is that of the first Xinerama screen, or the root size.
ScaleChoice splashScale(xcb_connection_t* c, const xcb_screen_t* screen, int monitorWidth, int monitorHeight);

double clampScale(double x);  // max(1, min(4, x))
// `gsettings get schema key`, its last field as a number; 0 when it cannot be had (no
// gsettings, a failure, no number, or no answer within 1.5 s, after which it is killed).
double gsettingF(const std::string& schema, const std::string& key);
// Several gsettingF look-ups started at once; each answer is waited for only when asked,
// at most until 1.5 s after the start. In a desktop session (a session bus), settings of
// the desktop's own back end are read in this process through the library gsettings is
// built on, when it can be loaded.
class GsettingsAnswers {
 public:
  struct Slot;
  explicit GsettingsAnswers(const std::vector<std::pair<std::string, std::string>>& asks);
  ~GsettingsAnswers();
  GsettingsAnswers(const GsettingsAnswers&) = delete;
  GsettingsAnswers& operator=(const GsettingsAnswers&) = delete;
  double value(size_t i);  // the i-th answer as gsettingF gives it

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<pid_t> pids_;
};
double xftDPI(xcb_connection_t* c, const xcb_screen_t* screen);  // 0 when there is none
double parseXftDPI(std::string_view resources);                  // 0 when there is no Xft.dpi line
double physicalDPI(xcb_connection_t* c, const xcb_screen_t* screen);  // 0 when no monitor qualifies
// The factor of the last step for a physical density d (> 0) and a monitor height.
double dpiStep(double d, int monitorHeight);

struct WaylandOutput {
  int scale = 0, width = 0, height = 0;
};
// The integer scale of the compositor's first wl_output and the size of its current mode,
// asked over the compositor's socket (WAYLAND_DISPLAY, inside XDG_RUNTIME_DIR when not a
// path); {0, 0, 0} when there is no compositor or it announces no output.
WaylandOutput waylandOutput();
