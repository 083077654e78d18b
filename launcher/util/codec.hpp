#pragma once
// Hex, standard base64 (with padding) and the percent-escapes of URL queries.
#include <optional>
#include <string>
#include <string_view>

std::string hexEncode(std::string_view bytes);  // lower case
std::optional<std::string> hexDecode(std::string_view hex);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);  // strict: padding required

// A query component with "%XX" escapes and "+" for a space; none when an escape is bad.
std::optional<std::string> queryUnescape(std::string_view text);
// The first value of `key` in a raw query (without the "?"), read the way browsers and link
// senders write queries: parameter by parameter, so a character a strict parser refuses or a
// bad escape spoils only its own parameter (skipped, like one holding ";"). None when absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);
