// The splash's frame time on this platform, as the window's 40 ms tick spends it: rendering
// a frame, and rendering plus putting it on a real window (Linux: PutImage bands over X11
// and a round trip; Windows: SetDIBitsToDevice through the splash's own blit, then GdiFlush).
// Beside them two floors: copying the frame's bytes once in memory, and allocating a new
// frame-sized buffer and touching each of its pages (every frame gets a canvas of its own). Every frame is checked
// (its size and a background pixel; after painting, a pixel read back from the window)
// before a figure is printed. Built for both platforms; windows_bench.py runs the two side
// by side (the Windows one under Wine).
//
//   splash_frame_bench [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "demo_brand.hpp"
#include "product/product.hpp"
#include "splash/bands.hpp"
#include "splash/render.hpp"
#include "util/files.hpp"

#ifdef _WIN32
#include "splash/splash_windows.hpp"
#else
#include "platform/linux/x11_util.hpp"
#endif

namespace {
using Clock = std::chrono::steady_clock;

bool frameOK(const Image& c, double s) {
  const uint8_t* p = c.rgba.data() + (size_t(5) * size_t(c.width) + 5) * 4;
  return c.width == int(420 * s) && c.height == int(330 * s) && p[0] == 0xf4 && p[1] == 0xf6 && p[2] == 0xf8;
}

// Mean milliseconds of `frames` calls, or -1 when a call reports a wrong result.
double meanMs(int frames, const std::function<bool(int)>& once) {
  if (!once(0)) return -1;  // warm: fonts, faces and the resampled logo are ready afterwards
  auto t = Clock::now();
  for (int i = 0; i < frames; ++i)
    if (!once(i)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count() / frames;
}

double phaseOf(int i) { return (i % 40) / 40.0; }

// A window of the frame's size that frames are put on, and a pixel read back from it.
class Target {
 public:
  Target(int w, int h);
  ~Target();
  bool ok() const { return ok_; }
  bool put(const Image& frame);
  bool backgroundShows();  // the pixel at (5, 5) is the background colour
  std::string error;

 private:
  bool ok_ = false;
#ifdef _WIN32
  HWND w_ = nullptr;
  HDC dc_ = nullptr;
#else
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  uint8_t depth_ = 24;
  std::vector<uint8_t> bytes_;
#endif
};

#ifdef _WIN32
Target::Target(int w, int h) {
  w_ = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"frame bench", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr, nullptr,
                       nullptr, nullptr);
  if (!w_) {
    error = "no window can be made (no display?)";
    return;
  }
  dc_ = GetDC(w_);
  ok_ = true;
}
Target::~Target() {
  if (dc_) ReleaseDC(w_, dc_);
  if (w_) DestroyWindow(w_);
}
bool Target::put(const Image& frame) {
  blit(dc_, frame);
  return GdiFlush() != 0;
}
bool Target::backgroundShows() { return GetPixel(dc_, 5, 5) == RGB(0xf4, 0xf6, 0xf8); }
#else
Target::Target(int w, int h) {
  auto conn = XConnection::open();
  if (!conn) {
    error = "no X display (DISPLAY)";
    return;
  }
  xcb_screen_t* screen = conn->screen();
  depth_ = screen->root_depth;
  c_ = conn->release();
  win_ = xcb_generate_id(c_);
  xcb_create_window(c_, depth_, win_, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  gc_ = xcb_generate_id(c_);
  xcb_create_gc(c_, gc_, win_, 0, nullptr);
  xcb_map_window(c_, win_);
  ok_ = syncConnection(c_);
}
Target::~Target() {
  if (c_) xcb_disconnect(c_);
}
bool Target::put(const Image& frame) {
  size_t maxBytes = size_t(xcb_get_maximum_request_length(c_)) * 4;
  for (RowBand b : imageBands(frame.width, 0, frame.height, maxBytes)) {
    packBGRX(frame, b.first, b.end, bytes_);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, win_, gc_, uint16_t(frame.width), uint16_t(b.end - b.first), 0,
                  int16_t(b.first), 0, depth_, uint32_t(bytes_.size()), bytes_.data());
  }
  return syncConnection(c_);
}
bool Target::backgroundShows() {
  auto r = xreply(xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, win_, 5, 5, 1, 1, ~0u), nullptr));
  if (!r || xcb_get_image_data_length(r.get()) < 3) return false;
  const uint8_t* p = xcb_get_image_data(r.get());
  return p[0] == 0xf8 && p[1] == 0xf6 && p[2] == 0xf4;  // blue, green, red
}
#endif
}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  splashBrand brand = demoBrand();
  loadFonts();
  int failures = 0;
  for (double s : {1.0, 1.5}) {
    double render = meanMs(frames, [&](int i) { return frameOK(renderSplash("Waiting for the server...", phaseOf(i), s, brand), s); });
    Image frame = renderSplash("Waiting for the server...", 0.5, s, brand);
    std::vector<uint8_t> copy(frame.rgba.size());
    double floor = meanMs(frames, [&](int) {
      std::memcpy(copy.data(), frame.rgba.data(), copy.size());
      return copy[(size_t(5) * size_t(frame.width) + 5) * 4] == 0xf4;
    });
    double alloc = meanMs(frames, [&](int) {
      std::vector<uint8_t> fresh(frame.rgba.size());
      for (size_t i = 0; i < fresh.size(); i += 4096) fresh[i] = 1;
      return fresh.back() == 0;
    });
    Target target(frame.width, frame.height);
    double painted = -1;
    if (target.ok()) {
      painted = meanMs(frames, [&](int i) { return target.put(renderSplash("Waiting for the server...", phaseOf(i), s, brand)); });
      if (painted >= 0 && !target.backgroundShows()) painted = -1;
    }
    std::printf("%s scale %.2f (%dx%d, %d frames): render %.3f ms, render+paint %s ms; floors: copy of the frame's "
                "%zu bytes %.4f ms, a new frame-sized buffer %.3f ms\n",
                product().platformTag, s, frame.width, frame.height, frames, render,
                painted >= 0 ? std::to_string(painted).substr(0, 5).c_str() : ("n/a: " + target.error).c_str(),
                frame.rgba.size(), floor, alloc);
    if (render < 0 || floor < 0 || alloc < 0 || (target.ok() && painted < 0)) ++failures;
  }
  if (failures) std::fprintf(stderr, "splash_frame_bench: a frame or a paint came out wrong\n");
  return failures ? 1 : 0;
}
