#pragma once
// How a frame travels to an X11 window: the rows a repaint sends, cut into
// bands of at most 32 rows that each fit in one PutImage request, and the pixel layout of
// those requests (blue, green, red, 255 per pixel).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "splash/image.hpp"

struct RowBand {
  int first = 0, end = 0;  // rows [first, end)
};

constexpr size_t kPutImageHeader = 24;     // bytes of a PutImage request before its pixels
constexpr size_t kCoreRequestMax = 262140;  // the largest core request (65535 units of 4 bytes)

// The rows a 40 ms tick sends: int(100 × s) to int(262 × s).
RowBand tickRows(double s);
// The whole window: 0 to int(330 × s).
RowBand wholeRows(double s);

// Rows [first, end) of a canvas `width` pixels wide, in bands of at most 32 rows; fewer
// rows per band when 32 rows of 4-byte pixels would not fit in maxRequestBytes (at least
// one row per band).
std::vector<RowBand> imageBands(int width, int first, int end, size_t maxRequestBytes);

// The pixels of rows [first, end) as blue, green, red, 255; `out` is replaced.
void packBGRX(const Image& canvas, int first, int end, std::vector<uint8_t>& out);
