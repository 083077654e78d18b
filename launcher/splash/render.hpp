#pragma once
// One frame of the splash: background, border, logo, text lines, progress bar
// with its moving block, and the status line, drawn into a new RGBA canvas of
// int(420 × s) × int(330 × s) pixels. The frame is the same on every platform except for the
// font files.
#include <chrono>
#include <string>
#include <string_view>

#include "splash/brand.hpp"
#include "splash/fonts.hpp"
#include "splash/image.hpp"

// The width limit of a text line and the shortening rule: while the text is wider than
// limitPx and longer than 4 code points, a trailing "…" is dropped, then the last two code
// points, and "…" is appended.
std::string shortenText(const Face& face, std::string_view text, int limitPx);

// Draws one line centred across the canvas in the band from top to top + band (scale-1
// values); an empty text draws nothing. The first form uses the process's fonts.
void drawCentered(Image& canvas, std::string_view text, double top, double band, bool bold, double points, double s,
                  Rgb colour);
void drawCentered(FontSet& fonts, Image& canvas, std::string_view text, double top, double band, bool bold,
                  double points, double s, Rgb colour);

// A complete frame; the caller owns the canvas. The first form uses the process's fonts.
Image renderSplash(std::string_view status, double phase, double s, const splashBrand& brand);
Image renderSplash(FontSet& fonts, std::string_view status, double phase, double s, const splashBrand& brand);

// The animation phase in [0, 1): the time since start in seconds divided by 1.6, minus its
// whole part.
double phaseAt(std::chrono::steady_clock::time_point start);
double phaseAt(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);
