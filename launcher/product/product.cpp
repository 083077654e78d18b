#include "product/product.hpp"

namespace {
#ifdef _WIN32
constexpr const char* kPlatformTag = "windows-amd64";
#else
constexpr const char* kPlatformTag = "linux-amd64";
#endif

#if defined(LAUNCHER_PRODUCT_STAVRIXPLUS)
constexpr Product kProduct{"Stavrix+", "StavrixPlus", "stavrixplus", "STAVRIXPLUS", "Stavrix", "8777",
                           "com.kelvaro.stavrixplus", "30", kPlatformTag, "https://www.kelvaro.com", ""};
#elif defined(LAUNCHER_PRODUCT_ORVELLAPLUS)
constexpr Product kProduct{"Orvella+", "OrvellaPlus", "orvellaplus", "ORVELLAPLUS", "Orvella", "8767",
                           "com.kelvaro.orvellaplus", "126", kPlatformTag, "https://www.kelvaro.com", ""};
#else
#error "build with LAUNCHER_PRODUCT_ORVELLAPLUS or LAUNCHER_PRODUCT_STAVRIXPLUS"
#endif
}  // namespace

const Product& product() { return kProduct; }

std::string productEnvName(const char* suffix) { return std::string(kProduct.envPrefix) + suffix; }
