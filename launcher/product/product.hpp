#pragma once
// Identity constants of one build. Exactly one product table is linked into
// each executable (see product.cpp); shared code reads it through product().
#include <string>

struct Product {
  const char* displayName;  // Orvella+ / Stavrix+
  const char* camelName;    // OrvellaPlus / StavrixPlus
  const char* key;          // orvellaplus / stavrixplus
  const char* envPrefix;    // ORVELLAPLUS / STAVRIXPLUS
  const char* stateName;    // default state folder name
  const char* defaultPort;  // as text
  const char* bundleId;
  const char* launcherVersion;
  const char* platformTag;  // linux-amd64 / windows-amd64
  const char* makerSite;    // the maker's web-site address
  const char* windowSize;   // build text for --window-size=; empty in every build
};

const Product& product();

// What --identity prints (without the line break): "name=... id=... key=... env=...
// state=... port=... bundle=...".
std::string identityLine();

// The product's environment variable for a suffix such as "_DIALOG_LOG".
std::string productEnvName(const char* suffix);
