#pragma once
// What the splash shows of the app's brand, loaded from the app folder.
#include <memory>
#include <string>
#include <string_view>

#include "splash/image.hpp"
#include "util/install_config.hpp"

struct splashBrand {
  std::string Company;
  std::string Version;
  std::string Title;
  std::shared_ptr<const Image> Logo;  // none when no candidate decodes
  std::string IconPath;
};

splashBrand loadBrand(const std::string& appFolder, const InstallConfig& cfg);
// Its Company alone, without the files the rest of it reads (the instance record's business).
std::string brandCompany(const std::string& appFolder, const InstallConfig& cfg);

// Text of a name file: UTF-16 little-endian when it looks like it, else the bytes as they are.
std::string decodeText(std::string_view bytes);
// 16-bit little-endian code units to UTF-8 (a last odd byte dropped, lone surrogates U+FFFD).
std::string utf16le(std::string_view bytes);
