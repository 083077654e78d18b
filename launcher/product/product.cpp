/*
 * Fills the one Product constant from the table chosen at build time and derives the identity line
 * and environment names from it.
 */
#include "product/product.hpp"

#include "product/product_table.h"

namespace {
#ifdef _WIN32
constexpr const char* kPlatformTag = "windows-amd64";
#else
constexpr const char* kPlatformTag = "linux-amd64";
#endif

// The values are matched by position, so their order must follow the fields of Product; the last,
// empty one is windowSize.
constexpr Product kProduct{PRODUCT_DISPLAY_NAME, PRODUCT_CAMEL_NAME,   PRODUCT_KEY,       PRODUCT_ENV_PREFIX,
                           PRODUCT_STATE_NAME,   PRODUCT_DEFAULT_PORT, PRODUCT_BUNDLE_ID, PRODUCT_LAUNCHER_VERSION,
                           kPlatformTag,         PRODUCT_MAKER_SITE,   ""};
}  // namespace

const Product& product() { return kProduct; }

std::string productEnvName(const char* suffix) { return std::string(kProduct.envPrefix) + suffix; }

std::string identityLine() {
  const Product& p = kProduct;
  return std::string("name=") + p.displayName + " id=" + p.camelName + " key=" + p.key + " env=" + p.envPrefix +
         " state=" + p.stateName + " port=" + p.defaultPort + " bundle=" + p.bundleId;
}
