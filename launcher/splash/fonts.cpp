/*
 * Turns font bytes into text blended onto a canvas. For each weight the first usable candidate
 * file, or else the built-in font, becomes a parsed outline; a Face scales that outline to one
 * pixel size and caches its glyph bitmaps. Measuring and drawing walk the text in the same steps,
 * so a width from advance equals the distance the pen moves in draw. Const methods fill the glyph
 * cache, so both take the Face's mutex before touching it, while the set guards its map of faces
 * with a mutex of its own.
 */
#include "splash/fonts.hpp"

#include <cmath>

#include "splash/embedded_fonts.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

class FontOutline {
 public:
  // The bytes must outlive the outline: either owned (a file) or the built-in ones.
  static std::shared_ptr<const FontOutline> parse(std::string owned, std::string_view builtin = {}) {
    // The constructor is private, so make_shared cannot be used here.
    auto f = std::shared_ptr<FontOutline>(new FontOutline);
    f->owned_ = std::move(owned);
    // The view is taken after the move because the parsed info keeps raw pointers into these
    // bytes; short strings may change address when moved.
    std::string_view bytes = builtin.empty() ? std::string_view(f->owned_) : builtin;
    if (bytes.size() < 12) return nullptr;
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    // For a font collection this is the start of its first font; a negative result means the
    // format was not recognised.
    int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || size_t(offset) >= bytes.size()) return nullptr;
    if (!stbtt_InitFont(&f->info_, data, offset) || f->info_.numGlyphs <= 0) return nullptr;
    return f;
  }
  const stbtt_fontinfo& info() const { return info_; }

 private:
  FontOutline() = default;
  std::string owned_;
  stbtt_fontinfo info_{};
};

struct Face::Glyph {
  int32_t advance = 0;  // 26.6
  int x0 = 0, y0 = 0, w = 0, h = 0;  // bitmap box relative to the pen on the baseline
  // Row by row without padding, w bytes per row, 0 for uncovered to 255 for fully covered.
  std::vector<uint8_t> coverage;
};

namespace {
int32_t to26_6(double v) { return int32_t(std::lround(v * 64)); }
}  // namespace

Face::Face(std::shared_ptr<const FontOutline> font, double px) : font_(std::move(font)), px_(px) {
  // px pixels per em: the size in points at 72 dots per inch.
  scale_ = stbtt_ScaleForMappingEmToPixels(&font_->info(), float(px));
  int asc = 0, desc = 0, gap = 0;
  stbtt_GetFontVMetrics(&font_->info(), &asc, &desc, &gap);
  ascent_ = to26_6(double(asc) * scale_);
  // The rasteriser reports the descent as a negative number below the baseline, hence the sign
  // change.
  descent_ = to26_6(-double(desc) * scale_);
}

Face::~Face() = default;

// A code point the font does not have gives glyph 0, which is measured and drawn like any other.
int Face::index(char32_t cp) const { return stbtt_FindGlyphIndex(&font_->info(), int(cp)); }

// Rasterises a glyph on first use and keeps it. The map holds pointers, so a returned reference
// stays valid while later glyphs are added.
const Face::Glyph& Face::glyph(int gi) const {
  auto& slot = glyphs_[gi];
  if (slot) return *slot;
  slot = std::make_unique<Glyph>();
  int adv = 0, lsb = 0;
  stbtt_GetGlyphHMetrics(&font_->info(), gi, &adv, &lsb);
  slot->advance = to26_6(double(adv) * scale_);
  int x0, y0, x1, y1;
  stbtt_GetGlyphBitmapBox(&font_->info(), gi, scale_, scale_, &x0, &y0, &x1, &y1);
  // A glyph without ink, such as a space, keeps an empty box and contributes just its advance.
  if (x1 > x0 && y1 > y0) {
    slot->x0 = x0, slot->y0 = y0, slot->w = x1 - x0, slot->h = y1 - y0;
    slot->coverage.assign(size_t(slot->w) * size_t(slot->h), 0);
    stbtt_MakeGlyphBitmap(&font_->info(), slot->coverage.data(), slot->w, slot->h, slot->w, scale_, scale_, gi);
  }
  return *slot;
}

int32_t Face::advance(std::u32string_view text) const {
  std::lock_guard lock(mu_);
  int32_t width = 0;
  int prev = -1;
  for (char32_t cp : text) {
    int gi = index(cp);
    // Kerning and advance are rounded separately, exactly as in draw; changing one method alone
    // would make centred text drift from its measured width.
    if (prev >= 0) width += to26_6(double(stbtt_GetGlyphKernAdvance(&font_->info(), prev, gi)) * scale_);
    width += glyph(gi).advance;
    prev = gi;
  }
  return width;
}

void Face::draw(Image& canvas, std::u32string_view text, int x, int y, Rgb colour) const {
  std::lock_guard lock(mu_);
  // The pen keeps its fraction although glyphs land on whole pixels. A pen of 100 (1.56 pixels)
  // draws at column (100 + 32) >> 6 = 2, yet the next glyph continues from 100, so the snapping
  // error does not add up.
  int32_t pen = int32_t(x) * 64;
  int prev = -1;
  for (char32_t cp : text) {
    int gi = index(cp);
    if (prev >= 0) pen += to26_6(double(stbtt_GetGlyphKernAdvance(&font_->info(), prev, gi)) * scale_);
    const Glyph& g = glyph(gi);
    // Glyphs are rasterised once at a whole-pixel origin (the pen rounded), then cached.
    int ox = (pen + 32) >> 6;
    for (int row = 0; row < g.h; ++row) {
      int cy = y + g.y0 + row;
      if (cy < 0 || cy >= canvas.height) continue;
      const uint8_t* cov = g.coverage.data() + size_t(row) * size_t(g.w);
      uint8_t* dst = canvas.rgba.data() + (size_t(cy) * size_t(canvas.width)) * 4;
      for (int col = 0; col < g.w; ++col) {
        int cx = ox + g.x0 + col;
        unsigned a = cov[col];
        if (a == 0 || cx < 0 || cx >= canvas.width) continue;
        uint8_t* p = dst + size_t(cx) * 4;
        // Adding 127 rounds the division to nearest: black at coverage 128 over 255 gives (255 *
        // 127 + 127) / 255 = 127. The canvas's alpha byte is left as it is.
        p[0] = uint8_t((colour.r * a + p[0] * (255 - a) + 127) / 255);
        p[1] = uint8_t((colour.g * a + p[1] * (255 - a) + 127) / 255);
        p[2] = uint8_t((colour.b * a + p[2] * (255 - a) + 127) / 255);
      }
    }
    pen += g.advance;
    prev = gi;
  }
}

namespace {
// A candidate that cannot be read or parsed is passed over silently, and source records which one
// won.
std::shared_ptr<const FontOutline> pick(const std::vector<std::string>& candidates, std::string_view builtin,
                                        std::string& source) {
  for (const std::string& path : candidates) {
    auto bytes = readFile(path);
    if (!bytes) continue;
    if (auto f = FontOutline::parse(std::move(*bytes))) {
      source = path;
      return f;
    }
  }
  source = "built-in";
  return FontOutline::parse({}, builtin);
}
}  // namespace

std::unique_ptr<FontSet> FontSet::load(const std::vector<std::string>& regular, const std::vector<std::string>& bold) {
  auto set = std::unique_ptr<FontSet>(new FontSet);
  set->regular_ = pick(regular, builtinFontRegular(), set->regularSource_);
  set->bold_ = pick(bold, builtinFontBold(), set->boldSource_);
  return set;
}

// 9 points at s = 1.5 give 9 * 96 / 72 * 1.5 = 18 pixels per em. The key compares that double
// exactly, so lines with the same weight, points and scale share one Face and its cached glyphs.
// The reference outlives the lock because entries are heap objects that stay in the map.
const Face& FontSet::face(bool bold, double points, double s) {
  double px = points * 96 / 72 * s;
  std::lock_guard lock(mu_);
  auto& slot = faces_[faceKey{bold, px}];
  if (!slot) slot = std::make_unique<Face>(bold ? bold_ : regular_, px);
  return *slot;
}

std::vector<std::string> fontCandidates(bool bold) {
#ifdef _WIN32
  std::string dir = getEnv("WINDIR");
  if (dir.empty()) dir = "C:\\Windows";
  return {dir + "\\Fonts\\" + (bold ? "segoeuib.ttf" : "segoeui.ttf")};
#else
  if (bold)
    return {"/usr/share/fonts/truetype/ubuntu/Ubuntu-B.ttf",       "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf",
            "/usr/share/fonts/noto/NotoSans-Bold.ttf",             "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
            "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans-Bold.ttf", "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf"};
  return {"/usr/share/fonts/truetype/ubuntu/Ubuntu-R.ttf",    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
          "/usr/share/fonts/noto/NotoSans-Regular.ttf",       "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
          "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf"};
#endif
}

// Several threads may call this first at the same time: one loads, the others wait for it to
// finish.
FontSet& processFonts() {
  // Made once and never destroyed: a splash task may still draw while the process exits.
  static FontSet* set = FontSet::load(fontCandidates(false), fontCandidates(true)).release();
  return *set;
}

// Calling this early moves the reading and parsing of font files out of the first frame.
void loadFonts() { processFonts(); }

const Face& face(bool bold, double points, double s) { return processFonts().face(bold, points, s); }

