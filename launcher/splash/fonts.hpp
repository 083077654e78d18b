#pragma once
// The splash's two fonts (regular and bold) and their rasterising faces.
//
// A FontSet holds the two parsed outlines and a cache of faces by {bold, pixel size}; the
// process has one (loadFonts, face), and tests may make their own from other candidate
// lists. Metrics are 26.6 fixed-point values (64ths of a pixel), rounded from the
// rasteriser's floating-point metrics.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "splash/image.hpp"
#include "util/strings.hpp"

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct faceKey {
  bool bold = false;
  double px = 0;
  auto operator<=>(const faceKey&) const = default;
};

// One font outline, parsed; the bytes stay owned by it (or are the built-in ones).
class FontOutline;

// One font at one size. Safe to use from several threads.
class Face {
 public:
  Face(std::shared_ptr<const FontOutline> font, double px);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  int32_t ascent() const { return ascent_; }    // 26.6, above the baseline
  int32_t descent() const { return descent_; }  // 26.6, below the baseline (positive)
  double px() const { return px_; }
  int32_t advance(std::u32string_view text) const;  // 26.6 width of the text, kerning included
  // Draws the text with its pen starting at x (whole pixels) on the baseline y, blending
  // the colour over the canvas by the glyphs' coverage; pixels outside the canvas are cut.
  void draw(Image& canvas, std::u32string_view text, int x, int y, Rgb colour) const;

 private:
  struct Glyph;
  const Glyph& glyph(int index) const;  // with mu_ held
  int index(char32_t cp) const;

  std::shared_ptr<const FontOutline> font_;
  double px_;
  float scale_;
  int32_t ascent_ = 0, descent_ = 0;
  mutable std::mutex mu_;
  mutable std::map<int, std::unique_ptr<Glyph>> glyphs_;
};

class FontSet {
 public:
  // For each weight the first candidate that can be read and parses as a TrueType or
  // OpenType font; the built-in font of that weight when none does.
  static std::unique_ptr<FontSet> load(const std::vector<std::string>& regular, const std::vector<std::string>& bold);

  // The face of the bold or regular font for a size in points at 96 dpi, enlarged by s.
  const Face& face(bool bold, double points, double s);
  const std::string& regularSource() const { return regularSource_; }  // the file, or "built-in"
  const std::string& boldSource() const { return boldSource_; }

 private:
  std::shared_ptr<const FontOutline> regular_, bold_;
  std::string regularSource_, boldSource_;
  std::mutex mu_;  // guards faces_; entries are never removed
  std::map<faceKey, std::unique_ptr<Face>> faces_;
};

// The candidate files of this platform, in order of preference.
std::vector<std::string> fontCandidates(bool bold);

// Loads the process's fonts from fontCandidates the first time; later calls return at once.
void loadFonts();
FontSet& processFonts();  // loadFonts, then the process's set
const Face& face(bool bold, double points, double s);

// UTF-8 to code points (a byte that starts no valid sequence becomes U+FFFD) and back.
