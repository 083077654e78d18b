#pragma once
// The X11 splash window; startSplash and the splashUI operations are declared in
// splash/splash_state.hpp, listWindows in platform.hpp.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Where the splash goes on a monitor: the scale s (lowered so that the width stays within
// 90 % of the monitor's), the size int(420 × s) × int(330 × s) and the centred position.
struct SplashPlace {
  double scale = 1;
  int x = 0, y = 0, width = 0, height = 0;
};
SplashPlace placeSplash(double s, int monitorX, int monitorY, int monitorWidth, int monitorHeight);

// True when a window other than `own` qualifies as the app window (splash/app_window.hpp).
bool x11FindWindow(const std::vector<std::string>& titles, const std::optional<std::set<uint32_t>>& before,
                   uint32_t own);
