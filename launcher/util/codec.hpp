#pragma once
// Hex and standard base64 (with padding).
#include <optional>
#include <string>
#include <string_view>

std::string hexEncode(std::string_view bytes);  // lower case
std::optional<std::string> hexDecode(std::string_view hex);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);  // strict: padding required
