#pragma once
// The brand the splash benchmarks draw: a company line, a version and the demo app's logo.
#include <memory>
#include <string>

#include "splash/brand.hpp"
#include "util/files.hpp"

inline splashBrand demoBrand() {
  splashBrand b;
  b.Company = "Acme Ltd";
  b.Version = "4.2.0";
  if (auto bytes = readFile(std::string(LAUNCHER_SOURCE_DIR) + "/demo/orvellaplus/defaults/icon-192.png"))
    if (auto img = decodeImage(*bytes)) b.Logo = std::make_shared<const Image>(std::move(*img));
  return b;
}
