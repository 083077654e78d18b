#pragma once
// The Win32 splash window; startSplash and the splashUI operations are declared in
// splash/splash_state.hpp. What is declared here is the part that can be
// checked without a display: the scale factor from the system's DPI procedures and where
// the window goes in the work area.
#include <windows.h>

#include <string>
#include <utility>

#include "splash/image.hpp"

// The DPI procedures, each null when the system lacks it (they are looked up by name).
struct DpiProcs {
  BOOL(WINAPI* setProcessDpiAwarenessContext)(HANDLE) = nullptr;  // DPI_AWARENESS_CONTEXT
  HMONITOR(WINAPI* monitorFromPoint)(POINT, DWORD) = nullptr;
  HRESULT(WINAPI* getDpiForMonitor)(HMONITOR, int, UINT*, UINT*) = nullptr;  // MONITOR_DPI_TYPE
  UINT(WINAPI* getDpiForSystem)() = nullptr;
};
// The procedures of this system: user32's and shcore's, bound once.
const DpiProcs& systemDpiProcs();

// The factor by which the splash is enlarged and how it was found: makes the process
// per-monitor aware, then the primary monitor's effective dpi, else the system dpi, else 1;
// a dpi below 96 is not used.
std::pair<double, std::string> winScaleFrom(const DpiProcs& procs);
std::pair<double, std::string> winScale();

// The splash's rectangle for scale s, centred in the work area (left, top, right, bottom):
// int(420 × s) × int(330 × s), not limited to the work area.
RECT splashRect(double s, const RECT& workArea);

// Copies a rendered frame to the device context at (0, 0), rows from the top down.
void blit(HDC dc, const Image& canvas);
