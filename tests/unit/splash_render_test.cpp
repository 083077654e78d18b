// Splash frames as tables of pixel facts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "splash/embedded_fonts.hpp"
#include "splash/render.hpp"
#include "support/temp_dir.hpp"

namespace {
// A pixel without its alpha, so comparisons look at colour alone.
struct Px {
  uint8_t r, g, b;
  bool operator==(const Px&) const = default;
};
// Lets a failed expectation print the colour as #rrggbb; 7 characters and the ending zero fit in
// the buffer.
std::ostream& operator<<(std::ostream& o, const Px& p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", p.r, p.g, p.b);
  return o << buf;
}

// Reads the pixel at column x of row y, 4 bytes per pixel with rows stored one after another.
// There is no range check: x and y must lie inside the image.
Px at(const Image& c, int x, int y) {
  const uint8_t* p = c.rgba.data() + (size_t(y) * size_t(c.width) + size_t(x)) * 4;
  return {p[0], p[1], p[2]};
}

constexpr Px kBackground{0xf4, 0xf6, 0xf8}, kBorder{0xcd, 0xd3, 0xda}, kBar{0xe6, 0xe6, 0xe6}, kEdge{0xbc, 0xbc, 0xbc},
    kBlock{0x06, 0xb0, 0x25}, kRed{0xff, 0x00, 0x00};

// Makes a one-colour image for use as a logo, opaque unless an alpha is given.
std::shared_ptr<const Image> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  auto img = std::make_shared<Image>();
  img->width = w, img->height = h;
  for (int i = 0; i < w * h; ++i) img->rgba.insert(img->rgba.end(), {r, g, b, a});
  return img;
}

// True when some pixel of rows [y0, y1) inside the border differs from the background.
bool inked(const Image& c, int y0, int y1) {
  for (int y = y0; y < y1; ++y)
    for (int x = 1; x < c.width - 1; ++x)
      if (at(c, x, y) != kBackground) return true;
  return false;
}
}  // namespace

TEST(SplashRender, CanvasSize) {
  struct Row {
    double s;
    // Sizes are 420 × 330 times the scale, cut down: 330 × 1.25 = 412.5 gives 412, and 420 ×
    // 2.742857 falls just short of 1152 and gives 1151.
    int w, h;
  } rows[] = {{1, 420, 330}, {1.25, 525, 412}, {2, 840, 660}, {2.742857, 1151, 905}};
  for (const Row& r : rows) {
    Image c = renderSplash("", 0, r.s, splashBrand{});
    EXPECT_EQ(c.width, r.w) << r.s;
    EXPECT_EQ(c.height, r.h) << r.s;
    EXPECT_EQ(c.rgba.size(), size_t(r.w) * size_t(r.h) * 4);
  }
}

TEST(SplashRender, BackgroundBorderAndBar) {
  Image c = renderSplash("", 0, 1, splashBrand{});
  // The bar covers columns 50..369 and rows 222..231 with a one-pixel edge, which leaves 51..368
  // and 223..230 for its inside. The rows probe both sides of each of these limits.
  struct Row {
    int x, y;
    Px want;
  } rows[] = {
      {0, 0, kBorder},      {419, 0, kBorder},    {0, 329, kBorder},   {419, 329, kBorder}, {200, 0, kBorder},
      {1, 1, kBackground},  {418, 328, kBackground}, {200, 60, kBackground},  // empty logo box
      {50, 222, kEdge},     {369, 222, kEdge},    {50, 231, kEdge},    {369, 231, kEdge},   {200, 222, kEdge},
      {51, 223, kBar},      {368, 230, kBar},     {200, 226, kBar},    {49, 226, kBackground}, {370, 226, kBackground},
      {200, 232, kBackground},
  };
  for (const Row& r : rows) EXPECT_EQ(at(c, r.x, r.y), r.want) << r.x << "," << r.y;
  // Phase 0: no block anywhere in the bar.
  for (int x = 51; x < 369; ++x) EXPECT_EQ(at(c, x, 226), kBar) << x;
}

TEST(SplashRender, MovingBlockAtHalfPhase) {
  // The block travels the bar's width plus its own, so that it can enter and leave completely. Its
  // right end is at 50 + 208 = 258, exclusive, and its left end at 258 - 96 = 162.
  Image c = renderSplash("", 0.5, 1, splashBrand{});
  // bw 320, bk 96, t 208: columns 162..257 of rows 223..230.
  for (int y = 223; y <= 230; ++y) {
    for (int x = 162; x <= 257; ++x) ASSERT_EQ(at(c, x, y), kBlock) << x << "," << y;
    EXPECT_EQ(at(c, 161, y), kBar) << y;
    EXPECT_EQ(at(c, 258, y), kBar) << y;
  }
  EXPECT_EQ(at(c, 200, 222), kEdge);
  EXPECT_EQ(at(c, 200, 231), kEdge);
}

TEST(SplashRender, MovingBlockStaysInsideTheBorder) {
  struct Row {
    double phase;
    int first, last;  // block columns, -1 for none
  } rows[] = {{0.0, -1, -1}, {0.1, 51, 90}, {0.95, 349, 368}, {0.999, -1, -1}};
  // The expected columns are worked out again here and checked against the table before the pixels
  // are, so a mistake in the table shows apart from one in the drawing. At phase 0.1, t is 41: the
  // block would span -5..90 and is clipped to 51..90. At 0.999, t is 415 and both limits meet at
  // 369, so nothing is drawn.
  for (const Row& r : rows) {
    Image c = renderSplash("", r.phase, 1, splashBrand{});
    int bw = 320, bk = 96, bx = 50;
    int t = int(r.phase * (bw + bk));
    int x0 = std::max(bx + t - bk, bx + 1), x1 = std::min(bx + t, bx + bw - 1);
    if (r.first >= 0) {
      EXPECT_EQ(x0, r.first) << r.phase;
      EXPECT_EQ(x1 - 1, r.last) << r.phase;
    } else {
      EXPECT_LE(x1, x0) << r.phase;
    }
    for (int x = 50; x <= 369; ++x) {
      bool block = x1 > x0 && x >= x0 && x < x1;
      EXPECT_EQ(at(c, x, 226) == kBlock, block) << r.phase << " column " << x;
    }
    // The edge columns must keep their colour even when the block is clipped against them.
    EXPECT_EQ(at(c, 50, 226), kEdge);
    EXPECT_EQ(at(c, 369, 226), kEdge);
  }
}

TEST(SplashRender, LogoBox) {
  // The logo is scaled to fit a box of 300 × 90 at (60, 18), keeps its proportions and is centred.
  // 1000 × 100 becomes 300 × 30, moved down by (90 - 30) / 2 to row 48; a square becomes 90 × 90,
  // moved right by (300 - 90) / 2 to column 165.
  struct Row {
    int w, h;
    double s;
    int x0, y0, dw, dh;
  } rows[] = {
      {1000, 100, 1, 60, 48, 300, 30},   // wide: fits the width
      {16, 16, 1, 165, 18, 90, 90},      // small: enlarged to the height
      {192, 192, 1, 165, 18, 90, 90},    // the demo icon's size
      {1000, 100, 2, 120, 96, 600, 60},  // at scale 2
  };
  for (const Row& r : rows) {
    splashBrand b;
    b.Logo = solid(r.w, r.h, 255, 0, 0);
    Image c = renderSplash("", 0, r.s, b);
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " at " << r.s);
    // The four corners must be pure red and their outer neighbours untouched, so scaling may
    // neither fade the logo's rim nor spill over it.
    EXPECT_EQ(at(c, r.x0, r.y0), kRed);
    EXPECT_EQ(at(c, r.x0 + r.dw - 1, r.y0), kRed);
    EXPECT_EQ(at(c, r.x0, r.y0 + r.dh - 1), kRed);
    EXPECT_EQ(at(c, r.x0 + r.dw - 1, r.y0 + r.dh - 1), kRed);
    EXPECT_EQ(at(c, r.x0 - 1, r.y0), kBackground);
    EXPECT_EQ(at(c, r.x0 + r.dw, r.y0), kBackground);
    EXPECT_EQ(at(c, r.x0, r.y0 - 1), r.y0 - 1 == 0 ? kBorder : kBackground);
    EXPECT_EQ(at(c, r.x0, r.y0 + r.dh), kBackground);
  }
}

TEST(SplashRender, LogoBlendsByItsAlpha) {
  splashBrand b;
  b.Logo = solid(16, 16, 0, 0, 0, 0);  // fully transparent
  Image c = renderSplash("", 0, 1, b);
  EXPECT_EQ(at(c, 200, 60), kBackground);
  b.Logo = solid(16, 16, 0, 0, 0, 128);  // half black
  c = renderSplash("", 0, 1, b);
  // The point (200, 60) lies inside the 90 × 90 logo. Alpha 128 keeps about 127/255 of the
  // background, 0xf4 to roughly 122; the margin of 2 allows for rounding.
  Px p = at(c, 200, 60);
  EXPECT_NEAR(p.r, 0xf4 / 2, 2);
  EXPECT_NEAR(p.b, 0xf8 / 2, 2);
}

TEST(SplashRender, EmptyLinesDrawNothing) {
  // Each line of text has its own range of rows, so ink in a range tells whether that line was
  // drawn. The product name and "Loading" appear even with an empty brand.
  Image c = renderSplash("", 0, 1, splashBrand{});
  EXPECT_FALSE(inked(c, 112, 136)) << "no company line";
  EXPECT_TRUE(inked(c, 136, 170)) << "the product name";
  EXPECT_FALSE(inked(c, 170, 188)) << "no version line";
  EXPECT_TRUE(inked(c, 196, 218)) << "Loading";
  EXPECT_FALSE(inked(c, 238, 258)) << "no status line";

  splashBrand b;
  b.Company = "Acme Ltd";
  b.Version = "4.2.0";
  c = renderSplash("Starting the server...", 0, 1, b);
  EXPECT_TRUE(inked(c, 112, 136));
  EXPECT_TRUE(inked(c, 170, 188));
  EXPECT_TRUE(inked(c, 238, 258));
  EXPECT_FALSE(inked(c, 258, 329)) << "nothing below the status line";
}

TEST(SplashRender, LineIsCentred) {
  Image c(renderSplash("", 0, 1, splashBrand{}));
  // Start values outside the image make the check below fail when no ink is found, where otherwise
  // two meaningless margins would be compared.
  int left = c.width, right = -1;
  for (int y = 136; y < 170; ++y)
    for (int x = 1; x < c.width - 1; ++x)
      if (at(c, x, y) != kBackground) left = std::min(left, x), right = std::max(right, x);
  ASSERT_GE(right, left);
  // Compares the clear columns on the left with those on the right. A few pixels of difference are
  // allowed, as the ink of a letter need not fill its advance.
  EXPECT_LE(std::abs(left - (c.width - 1 - right)), 4) << left << " " << right;
}

TEST(SplashRender, ShortensWithOneEllipsis) {
  auto fonts = FontSet::load(fontCandidates(false), fontCandidates(true));
  const Face& f = fonts->face(true, 11, 1);
  // Advances are in 1/64 pixel and are rounded up, so 65 counts as 2 pixels. Rounding down could
  // pass a text that sticks out of the limit.
  auto width = [&](const std::string& t) { return (f.advance(decodeUtf8(t)) + 63) / 64; };
  const std::string ell = "\u2026";
  struct Row {
    std::string text;
  } rows[] = {
      {"Acme International Trading and Holding Company of the Greater Northern Region Ltd"},
      {"Ünïcödé Ärger Öffentlicher Körperschaften und Verbände des Landes Nordrhein-Westfalen eV"},
      {"A very long name that already ends with an ellipsis and is much too wide for the line" + ell},
  };
  for (const Row& r : rows) {
    // A text that already fits would come back unchanged and prove nothing about shortening.
    ASSERT_GT(width(r.text), 400) << r.text;
    std::string got = shortenText(f, r.text, 400);
    SCOPED_TRACE(got);
    EXPECT_LE(width(got), 400);
    ASSERT_TRUE(got.ends_with(ell));
    std::u32string kept = decodeUtf8(got.substr(0, got.size() - ell.size()));
    EXPECT_FALSE(kept.ends_with(U'\u2026'));
    std::u32string orig = decodeUtf8(r.text);
    // An ellipsis already at the end is taken off before pairs are counted, which is also why the
    // result must not carry two.
    if (orig.ends_with(U'\u2026')) orig.pop_back();
    ASSERT_TRUE(orig.starts_with(kept));
    // Two code points per pass, and no more passes than needed.
    EXPECT_EQ((orig.size() - kept.size()) % 2, 0u);
    // Undoes the last pass by putting two code points back; that text must be too wide, or the
    // shortening went further than it had to.
    std::u32string longer = orig.substr(0, kept.size() + 2) + U'\u2026';
    EXPECT_GT(width(encodeUtf8(longer)), 400);
  }
  EXPECT_EQ(shortenText(f, "Acme Ltd", 400), "Acme Ltd");  // fits: unchanged
  // At 200 points the width limit cannot be met, so these cases show where shortening stops: five
  // code points lose one pair and end as three plus the ellipsis.
  const Face& huge = fonts->face(true, 200, 1);
  EXPECT_EQ(shortenText(huge, "Acme", 400), "Acme");  // 4 code points: drawn whole
  EXPECT_EQ(shortenText(huge, "ABCDE", 400), "ABC" + ell);
  EXPECT_EQ(shortenText(huge, "ÄÖÜßé", 400), "ÄÖÜ" + ell);  // counted in code points, not bytes
}

TEST(SplashRender, DrawsTheShortenedCompany) {
  splashBrand b;
  b.Company = std::string(200, 'W');
  Image c = renderSplash("", 0, 1, b);
  // Shortened to the 400-pixel limit: the 10 columns at each side stay clear.
  for (int y = 112; y < 136; ++y)
    for (int x : {1, 5, 9, 410, 414, 418}) EXPECT_EQ(at(c, x, y), kBackground) << x << "," << y;
  EXPECT_TRUE(inked(c, 112, 136));
}

TEST(SplashRender, BuiltInFontsWhenNoFileExists) {
  TempDir t;
  std::string notAFont = t.write("fake.ttf", "this is not a font");
  // A missing file and one that is no font are both passed over, and the bold list falls back by
  // itself in the same way. The paths are in the test's own folder, so fonts installed on the
  // machine play no part.
  auto fonts = FontSet::load({t.file("missing/Regular.ttf"), notAFont}, {t.file("missing/Bold.ttf")});
  EXPECT_EQ(fonts->regularSource(), "built-in");
  EXPECT_EQ(fonts->boldSource(), "built-in");
  splashBrand b;
  b.Company = "Acme Ltd";
  b.Version = "4.2.0";
  Image c = renderSplash(*fonts, "Starting...", 0.5, 1, b);
  EXPECT_TRUE(inked(c, 112, 136));
  EXPECT_TRUE(inked(c, 136, 170));
  EXPECT_TRUE(inked(c, 170, 188));
  EXPECT_TRUE(inked(c, 196, 218));
  EXPECT_TRUE(inked(c, 238, 258));
  EXPECT_GT(fonts->face(false, 9, 1).ascent(), 0);
  EXPECT_GT(fonts->face(true, 11, 1).advance(U"Acme"), 0);
}

TEST(SplashRender, CandidateFileIsUsedWhenItParses) {
  TempDir t;
  // The built-in font's bytes written to a file give a valid candidate on any machine. The missing
  // path before it is skipped, and the source reported is the path that was loaded.
  std::string copy = t.write("Copy.ttf", std::string(builtinFontBold()));
  auto fonts = FontSet::load({t.file("nope.ttf"), copy}, {copy});
  EXPECT_EQ(fonts->regularSource(), copy);
  EXPECT_EQ(fonts->boldSource(), copy);
}

#ifndef _WIN32
TEST(SplashRender, BuiltInFontsAreDejaVuSans) {
  // A file that cannot be opened reads as an empty string, so this test needs the DejaVu fonts
  // installed at these paths, with the same bytes as the built-in ones.
  auto read = [](const char* p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(builtinFontRegular(), read("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  EXPECT_EQ(builtinFontBold(), read("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"));
}
#endif

TEST(SplashRender, FaceCacheBySize) {
  auto fonts = FontSet::load({}, {});
  // The same weight, size and scale must give the very same object, and a change of weight or
  // scale another one.
  const Face& a = fonts->face(true, 11, 1);
  EXPECT_EQ(&a, &fonts->face(true, 11, 1));
  EXPECT_NE(&a, &fonts->face(false, 11, 1));
  EXPECT_NE(&a, &fonts->face(true, 11, 1.25));
  // Points become pixels at 96 per 72 points: 18 × 96 / 72 = 24, times scale 2 is 48.
  EXPECT_DOUBLE_EQ(fonts->face(true, 18, 2).px(), 18.0 * 96 / 72 * 2);
}

TEST(SplashRender, PhaseAt) {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  struct Row {
    milliseconds after;
    double phase;
  } rows[] = {{0ms, 0}, {400ms, 0.25}, {800ms, 0.5}, {1600ms, 0}, {2000ms, 0.25}, {16400ms, 0.25}};
  // One round takes 1600 ms, so 2000 ms and 16400 ms are both 400 ms into a round, phase 0.25.
  for (const Row& r : rows) EXPECT_NEAR(phaseAt(t0, t0 + r.after), r.phase, 1e-9) << r.after.count();
  double now = phaseAt(steady_clock::now() - 800ms);
  // The clock moves on between the two readings, so the phase may exceed 0.5; the upper limit
  // leaves 0.1 × 1600 = 160 ms for that.
  EXPECT_GE(now, 0.5);
  EXPECT_LT(now, 0.6);
}
