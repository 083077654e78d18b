#pragma once
// The signed release manifest: release keys, signature check, decoding, hashing of listed
// files and dotted version comparison.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct manifestFile {
  std::string P;  // relative path, "/" separated
  std::string H;  // SHA-256, 64 lower-case hex digits (of the target text for a link)
  int64_t N = 0;  // size in bytes (of the target text for a link)
  bool Opt = false;
  bool Link = false;  // a symbolic link (key "link", left out when false); a file otherwise
};

struct releaseManifest {
  std::string Format, Version, Released, Kind;
  std::vector<manifestFile> Files;
};

// The most that is read of an install's release-manifest.json and of its signature file.
inline constexpr size_t kManifestLimit = 16 << 20;
inline constexpr size_t kSignatureFileLimit = 4096;

inline constexpr const char* kBadSignature = "its signature is missing or doesn't match the Kelvaro release key";
inline constexpr const char* kBadFileList = "its file list is not valid";

// The two release public keys of this build (standard base64 of 32 bytes each).
const std::vector<std::string>& releaseKeys();

bool verifyAny(const std::vector<std::string>& keys, std::string_view message, std::string_view signature);
// Authenticates (signature over the bytes as stored) and decodes a manifest for an app key.
Result<releaseManifest> parseManifestAs(std::string_view manifest, std::string_view sigFile, std::string_view appKey);
std::string manifestTarget(const std::string& appFolder, const std::string& manifestPath);

struct hashed {
  std::string hex;
  int64_t size = 0;
  bool link = false;
};
// SHA-256 and size of a regular file (streamed, opened without waiting on it) or of a
// symbolic link's target text; anything else is an error. With a listed size, a regular file
// found to be of another size is read no further: its size then tells, its digest is empty.
Result<hashed> hashPath(const std::string& path, std::optional<int64_t> listedSize = std::nullopt);

int verCmp(std::string_view a, std::string_view b);

// The manifest as the release tooling writes it (compact JSON, fields in order).
std::string manifestJSON(const releaseManifest& m);
