/* Identity constants of each product: the one table, selected at build time by
   LAUNCHER_PRODUCT_<KEY>. Read by product.cpp and, line by line, by the build (the Windows
   executables' version block and manifest), so each value stays one #define per line. */
#if defined(LAUNCHER_PRODUCT_STAVRIXPLUS)
#define PRODUCT_DISPLAY_NAME "Stavrix+"
#define PRODUCT_CAMEL_NAME "StavrixPlus"
#define PRODUCT_KEY "stavrixplus"
#define PRODUCT_ENV_PREFIX "STAVRIXPLUS"
#define PRODUCT_STATE_NAME "Stavrix"
#define PRODUCT_DEFAULT_PORT "8777"
#define PRODUCT_BUNDLE_ID "com.kelvaro.stavrixplus"
#define PRODUCT_LAUNCHER_VERSION "30"
#elif defined(LAUNCHER_PRODUCT_ORVELLAPLUS)
#define PRODUCT_DISPLAY_NAME "Orvella+"
#define PRODUCT_CAMEL_NAME "OrvellaPlus"
#define PRODUCT_KEY "orvellaplus"
#define PRODUCT_ENV_PREFIX "ORVELLAPLUS"
#define PRODUCT_STATE_NAME "Orvella"
#define PRODUCT_DEFAULT_PORT "8767"
#define PRODUCT_BUNDLE_ID "com.kelvaro.orvellaplus"
#define PRODUCT_LAUNCHER_VERSION "126"
#else
#error "build with LAUNCHER_PRODUCT_ORVELLAPLUS or LAUNCHER_PRODUCT_STAVRIXPLUS"
#endif
/* The same for both products. */
#define PRODUCT_MAKER "Kelvaro"
#define PRODUCT_MAKER_SITE "https://www.kelvaro.com"
