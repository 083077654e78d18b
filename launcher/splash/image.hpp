#pragma once
// A decoded raster image (8-bit RGBA, rows top to bottom).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// PNG or JPEG, recognised from the content; none for anything else or a damaged file.
std::optional<Image> decodeImage(std::string_view bytes);
