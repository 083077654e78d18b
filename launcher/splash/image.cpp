/*
 * Decodes a PNG or JPEG held in memory into four channels per pixel, whatever number the source
 * had.
 */
#include "splash/image.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb_image.h>

std::optional<Image> decodeImage(std::string_view bytes) {
  // The decoder takes its length as an int, so larger inputs are refused before the cast.
  if (bytes.empty() || bytes.size() > (1u << 30)) return std::nullopt;
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), &w,
                                            &h, &n, 4);
  if (!px) return std::nullopt;
  // The pixels are copied, so the decoder's buffer can be freed at once.
  Image img{w, h, std::vector<uint8_t>(px, px + size_t(w) * size_t(h) * 4)};
  stbi_image_free(px);
  return img;
}
