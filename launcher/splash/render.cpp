/*
 * Paints a splash frame from back to front on a fresh opaque canvas: border, logo, text lines,
 * progress bar and status. Layout numbers are for scale 1 and are multiplied by s at the point of
 * use, so a new element must do the same. Text is shortened to fit, measured and then drawn
 * through one Face. The resampled logo is the one thing this code itself keeps between frames,
 * behind a mutex.
 */
#include "splash/render.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "product/product.hpp"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace {
constexpr Rgb kBackground{0xf4, 0xf6, 0xf8}, kBorder{0xcd, 0xd3, 0xda}, kBar{0xe6, 0xe6, 0xe6},
    kBarEdge{0xbc, 0xbc, 0xbc}, kBlock{0x06, 0xb0, 0x25};

// Rounds a 26.6 length up to whole pixels: 64 gives 1, 65 gives 2.
int ceil26(int32_t v) { return (v + 63) / 64; }

// Rounds to the nearest whole number, halves away from zero.
int nearest(double v) { return int(std::round(v)); }

// Overwrites rather than blends, and drops positions outside the canvas, so callers need not clip.
void setPixel(Image& c, int x, int y, Rgb col) {
  if (x < 0 || y < 0 || x >= c.width || y >= c.height) return;
  uint8_t* p = c.rgba.data() + (size_t(y) * size_t(c.width) + size_t(x)) * 4;
  p[0] = col.r, p[1] = col.g, p[2] = col.b, p[3] = 255;
}

// Replaces the pixels of the rectangle [x0, x1) × [y0, y1), cut to the canvas.
void fillRect(Image& c, int x0, int y0, int x1, int y1, Rgb col) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, c.width), y1 = std::min(y1, c.height);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) setPixel(c, x, y, col);
}

// The logo resampled to one size, kept for the next frames: a frame is rendered every
// 40 ms with the same logo, and the resampling is the same every time.
struct ScaledLogo {
  // Holding the source keeps its address from being reused by another image, which makes comparing
  // pointers a valid test for the same logo.
  std::shared_ptr<const Image> source;
  int w = 0, h = 0;
  std::shared_ptr<const Image> scaled;
};

// The lock is not held while resampling, so two threads that both miss do the work twice and the
// later one's result stays. Shared ownership keeps a replaced image alive for a caller still
// drawing it.
std::shared_ptr<const Image> scaledLogo(const std::shared_ptr<const Image>& logo, int dw, int dh) {
  static std::mutex mu;
  static ScaledLogo* last = new ScaledLogo;  // never destroyed (see processFonts)
  {
    std::lock_guard lock(mu);
    if (last->source == logo && last->w == dw && last->h == dh) return last->scaled;
  }
  auto out = std::make_shared<Image>();
  out->width = dw, out->height = dh;
  out->rgba.assign(size_t(dw) * size_t(dh) * 4, 0);
  // Catmull-Rom in both directions, edges clamped, alpha in channel 3 (the colour is
  // weighted by it while filtering), no gamma conversion.
  stbir_resize_uint8_generic(logo->rgba.data(), logo->width, logo->height, 0, out->rgba.data(), dw, dh, 0, 4, 3, 0,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  std::lock_guard lock(mu);
  *last = ScaledLogo{logo, dw, dh, out};
  return out;
}

void drawLogo(Image& c, const std::shared_ptr<const Image>& logo, double s) {
  if (!logo || logo->width <= 0 || logo->height <= 0) return;
  double w = logo->width, h = logo->height;
  // The smaller ratio fits the logo into a 300 × 90 box without distortion, and also enlarges
  // small logos. At s = 1 a 600 × 100 logo gets k = 0.5 and becomes 300 × 50, placed at x0 = 60
  // and y0 = 18 + (90 - 50) / 2 = 38.
  double k = std::min(300 * s / w, 90 * s / h);
  int dw = int(w * k), dh = int(h * k);
  // A very long, thin logo can truncate to no height: 1000 × 1 at s = 1 gives k = 0.3 and dh = 0.
  if (dw <= 0 || dh <= 0) return;
  int x0 = int(60 * s) + (int(300 * s) - dw) / 2;
  int y0 = int(18 * s) + (int(90 * s) - dh) / 2;
  auto img = scaledLogo(logo, dw, dh);
  for (int y = 0; y < dh; ++y) {
    int cy = y0 + y;
    if (cy < 0 || cy >= c.height) continue;
    for (int x = 0; x < dw; ++x) {
      int cx = x0 + x;
      if (cx < 0 || cx >= c.width) continue;
      const uint8_t* sp = img->rgba.data() + (size_t(y) * size_t(dw) + size_t(x)) * 4;
      uint8_t* dp = c.rgba.data() + (size_t(cy) * size_t(c.width) + size_t(cx)) * 4;
      unsigned a = sp[3];
      for (int i = 0; i < 3; ++i) dp[i] = uint8_t((sp[i] * a + dp[i] * (255 - a) + 127) / 255);
    }
  }
}
}  // namespace

// Each round makes the text at least one code point shorter, so the loop ends: "abcdefgh" becomes
// "abcdef…", then "abcd…", then "ab…". It stops at 4 code points or fewer even if that is still
// too wide. Text that fits is returned with its original bytes, not re-encoded.
std::string shortenText(const Face& face, std::string_view text, int limitPx) {
  std::u32string t = decodeUtf8(text);
  bool changed = false;
  while (ceil26(face.advance(t)) > limitPx && t.size() > 4) {
    if (t.back() == U'\u2026') t.pop_back();
    t.erase(t.size() - std::min<size_t>(2, t.size()));
    t += U'\u2026';
    changed = true;
  }
  return changed ? encodeUtf8(t) : std::string(text);
}

void drawCentered(FontSet& fonts, Image& canvas, std::string_view text, double top, double band, bool bold,
                  double points, double s, Rgb colour) {
  if (text.empty()) return;
  const Face& f = fonts.face(bold, points, s);
  // The limit leaves 10 pixels free on each side at scale 1.
  std::u32string t = decodeUtf8(shortenText(f, text, int(400 * s)));
  int x = (canvas.width - ceil26(f.advance(t))) / 2;
  // The baseline is the top of the centred line plus the ascent. With top 112, band 24, s = 1,
  // ascent 14 and descent 4 pixels: 112 + (24 - 18) / 2 + 14 = 129.
  int y = nearest(top * s + (band * s - ceil26(f.ascent() + f.descent())) / 2 + ceil26(f.ascent()));
  f.draw(canvas, t, x, y, colour);
}

void drawCentered(Image& canvas, std::string_view text, double top, double band, bool bold, double points, double s,
                  Rgb colour) {
  drawCentered(processFonts(), canvas, text, top, band, bold, points, s, colour);
}

Image renderSplash(FontSet& fonts, std::string_view status, double phase, double s, const splashBrand& brand) {
  Image c;
  c.width = int(420 * s), c.height = int(330 * s);
  c.rgba.resize(size_t(c.width) * size_t(c.height) * 4);
  for (size_t i = 0; i < c.rgba.size(); i += 4)
    c.rgba[i] = kBackground.r, c.rgba[i + 1] = kBackground.g, c.rgba[i + 2] = kBackground.b, c.rgba[i + 3] = 255;
  // At a tiny scale a side can truncate to 0, leaving nothing to draw on.
  if (c.width <= 0 || c.height <= 0) return c;

  for (int x = 0; x < c.width; ++x) setPixel(c, x, 0, kBorder), setPixel(c, x, c.height - 1, kBorder);
  for (int y = 0; y < c.height; ++y) setPixel(c, 0, y, kBorder), setPixel(c, c.width - 1, y, kBorder);

  drawLogo(c, brand.Logo, s);

  drawCentered(fonts, c, brand.Company, 112, 24, true, 11, s, {0x3d, 0x44, 0x50});
  drawCentered(fonts, c, product().displayName, 136, 34, true, 18, s, {0x26, 0x29, 0x2e});
  // Tested here because the prefix makes the text non-empty, so drawCentered would print the bare
  // word.
  if (!brand.Version.empty()) drawCentered(fonts, c, "Version " + brand.Version, 170, 18, false, 9, s, {0x7a, 0x82, 0x8d});
  drawCentered(fonts, c, "Loading", 196, 22, true, 10.5, s, {0x26, 0x29, 0x2e});

  int bx = int(50 * s), by = int(222 * s), bw = int(320 * s), bh = int(10 * s);
  fillRect(c, bx, by, bx + bw, by + bh, kBar);
  for (int x = bx; x <= bx + bw - 1; ++x) setPixel(c, x, by, kBarEdge), setPixel(c, x, by + bh - 1, kBarEdge);
  for (int y = by; y <= by + bh - 1; ++y) setPixel(c, bx, y, kBarEdge), setPixel(c, bx + bw - 1, y, kBarEdge);

  int bk = bw * 30 / 100;
  // The block travels the bar's width plus its own, entering from the left and leaving on the
  // right, so the wrap from phase 1 to 0 is not seen. At s = 1, bw = 320 and bk = 96; phase 0.5
  // gives t = 208 and a block from 162 to 258.
  int t = int(phase * (bw + bk));
  // Clamping to one pixel inside the bar keeps the edge lines drawn above visible; at phase 0 it
  // leaves x1 below x0 and no block.
  int x0 = std::max(bx + t - bk, bx + 1), x1 = std::min(bx + t, bx + bw - 1);
  if (x1 > x0) fillRect(c, x0, by + 1, x1, by + bh - 1, kBlock);

  drawCentered(fonts, c, status, 238, 20, false, 9, s, {0x5b, 0x64, 0x70});
  return c;
}

Image renderSplash(std::string_view status, double phase, double s, const splashBrand& brand) {
  return renderSplash(processFonts(), status, phase, s, brand);
}

double phaseAt(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  // Despite its name, secs counts cycles: 4 seconds give 2.5, hence phase 0.5. Using floor keeps
  // the result non-negative even when now lies before start.
  double secs = std::chrono::duration<double>(now - start).count() / 1.6;
  return secs - std::floor(secs);
}

double phaseAt(std::chrono::steady_clock::time_point start) { return phaseAt(start, std::chrono::steady_clock::now()); }
