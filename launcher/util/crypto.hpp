#pragma once
// Hashes and random bytes through libgcrypt.
#include <string>
#include <string_view>

std::string sha256(std::string_view bytes);     // 32 raw bytes
std::string sha256Hex(std::string_view bytes);  // 64 lower-case hex characters
std::string randomBytes(size_t n);              // from the strong random source
std::string randHex(size_t n);                  // n random bytes as 2n lower-case hex characters
