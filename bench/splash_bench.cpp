// Splash figures: one frame at scale 1 and 2 (the window renders one every 40 ms; targets
// under 2 ms and 8 ms), the first frame with a new logo (Catmull-Rom resampling, cached
// afterwards), and what a 40 ms tick sends to the X server: its rows, bytes and PutImage
// requests, packing them, and, when DISPLAY names a server, sending them to a window.
//
//   splash_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include "demo_brand.hpp"
#include "splash/bands.hpp"
#include "splash/render.hpp"
#include "util/files.hpp"

namespace {
void BM_RenderFrame(benchmark::State& state) {
  double s = double(state.range(0)) / 100;
  splashBrand brand = demoBrand();
  loadFonts();
  renderSplash("Starting the server...", 0.3, s, brand);  // faces and logo ready, as after the first frame
  double phase = 0;
  for (auto _ : state) {
    Image c = renderSplash("Starting the server...", phase, s, brand);
    benchmark::DoNotOptimize(c.rgba.data());
    phase = phase >= 0.99 ? 0 : phase + 0.025;
  }
  state.counters["scale"] = s;
  state.counters["pixels"] = double(int(420 * s) * int(330 * s));
}
BENCHMARK(BM_RenderFrame)->Arg(100)->Arg(125)->Arg(200)->Unit(benchmark::kMillisecond);

// Two logos in turn, so that every frame resamples its logo.
void BM_RenderFrameNewLogo(benchmark::State& state) {
  double s = double(state.range(0)) / 100;
  splashBrand a = demoBrand(), b = a;
  b.Logo = std::make_shared<const Image>(*a.Logo);
  loadFonts();
  bool flip = false;
  for (auto _ : state) {
    Image c = renderSplash("Starting the server...", 0.3, s, flip ? a : b);
    benchmark::DoNotOptimize(c.rgba.data());
    flip = !flip;
  }
}
BENCHMARK(BM_RenderFrameNewLogo)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

void tickCounters(benchmark::State& state, double s, int width) {
  RowBand rows = tickRows(s);
  auto bands = imageBands(width, rows.first, rows.end, kCoreRequestMax);
  double bytes = 0;
  for (RowBand b : bands) bytes += double(kPutImageHeader) + double(b.end - b.first) * width * 4;
  state.counters["rows_per_tick"] = rows.end - rows.first;
  state.counters["requests_per_tick"] = double(bands.size());
  state.counters["bytes_per_tick"] = bytes;
  RowBand all = wholeRows(s);
  state.counters["bytes_whole_window"] = double(all.end - all.first) * width * 4;
}

void BM_TickPack(benchmark::State& state) {
  double s = double(state.range(0)) / 100;
  Image c = renderSplash("Starting the server...", 0.3, s, demoBrand());
  RowBand rows = tickRows(s);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    for (RowBand b : imageBands(c.width, rows.first, rows.end, kCoreRequestMax)) {
      packBGRX(c, b.first, b.end, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  tickCounters(state, s, c.width);
}
BENCHMARK(BM_TickPack)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

// A tick's band sent to a real window with a synchronisation, as the splash does.
void BM_TickToXServer(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  xcb_connection_t* c = display && *display ? xcb_connect(nullptr, nullptr) : nullptr;
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    state.SkipWithError("no X display (set DISPLAY, e.g. to an Xvfb)");
    return;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  double s = double(state.range(0)) / 100;
  Image canvas = renderSplash("Starting the server...", 0.3, s, demoBrand());
  xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, screen->root_depth, win, screen->root, 0, 0, uint16_t(canvas.width), uint16_t(canvas.height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  xcb_map_window(c, win);
  size_t maxBytes = size_t(xcb_get_maximum_request_length(c)) * 4;
  RowBand rows = tickRows(s);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    for (RowBand b : imageBands(canvas.width, rows.first, rows.end, maxBytes)) {
      packBGRX(canvas, b.first, b.end, out);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, uint16_t(canvas.width), uint16_t(b.end - b.first), 0,
                    int16_t(b.first), 0, screen->root_depth, uint32_t(out.size()), out.data());
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  tickCounters(state, s, canvas.width);
  xcb_disconnect(c);
}
BENCHMARK(BM_TickToXServer)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
