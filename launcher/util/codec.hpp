#pragma once
// Hex, standard base64 (with padding), percent-decoding and the values of URL queries.
#include <optional>
#include <string>
#include <string_view>

std::string hexEncode(std::string_view bytes);  // lower case
std::optional<std::string> hexDecode(std::string_view hex);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);  // strict: padding required

int hexDigitValue(char c);  // -1 when c is not a hex digit
// "%" and two hex digits give that byte; with plusIsSpace "+" gives a space. A "%" that
// begins no such escape makes the whole result none or, when lenient, stays as it is.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace, bool lenient = false);
// The first value of `key` in a raw query (without the "?"), read the way browsers and link
// senders write queries: parameter by parameter, so a character a strict parser refuses or a
// bad escape spoils only its own parameter (skipped, like one holding ";"). With keepBadEscapes
// a "%" that begins no escape stays as it is instead, as the local server reads its pages'
// queries. None when absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key, bool keepBadEscapes = false);
