/*
 * Chooses the rows to send to the window, cuts them into bands and reorders their pixels for
 * sending.
 */
#include "splash/bands.hpp"

#include <algorithm>

RowBand tickRows(double s) { return {int(100 * s), int(262 * s)}; }
RowBand wholeRows(double s) { return {0, int(330 * s)}; }

std::vector<RowBand> imageBands(int width, int first, int end, size_t maxRequestBytes) {
  std::vector<RowBand> bands;
  if (width <= 0 || end <= first) return bands;
  size_t rowBytes = size_t(width) * 4;
  size_t room = maxRequestBytes > kPutImageHeader ? maxRequestBytes - kPutImageHeader : 0;
  // At width 600 a row takes 2400 bytes, so a 262140-byte limit has room for 109 rows, capped to
  // 32. The minimum of 1 keeps the loop below advancing.
  int rows = int(std::clamp<size_t>(room / rowBytes, 1, 32));
  for (int y = first; y < end; y += rows) bands.push_back({y, std::min(y + rows, end)});
  return bands;
}

void packBGRX(const Image& canvas, int first, int end, std::vector<uint8_t>& out) {
  // Rows outside the canvas are dropped, so `out` can hold fewer rows than asked for, or none.
  first = std::max(first, 0), end = std::min(end, canvas.height);
  out.resize(end > first ? size_t(end - first) * size_t(canvas.width) * 4 : 0);
  const uint8_t* src = canvas.rgba.data() + size_t(std::max(first, 0)) * size_t(canvas.width) * 4;
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = src[i + 2];
    out[i + 1] = src[i + 1];
    out[i + 2] = src[i];
    out[i + 3] = 255;
  }
}
