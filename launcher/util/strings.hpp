#pragma once
// Small text helpers shared by every area.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::vector<std::string> splitOn(std::string_view s, char sep);
std::string joinWith(const std::vector<std::string>& parts, std::string_view sep);
std::string_view stripBOM(std::string_view s);

// Whole-text number parsing: an optional sign and decimal digits (integers), or a decimal
// number (floats); anything else, including surrounding spaces, is no number.
std::optional<long long> parseInt(std::string_view s);
std::optional<double> parseFloat(std::string_view s);

std::string getEnv(const char* name);  // empty when unset
// Sets a variable of this process's environment, which the programs it starts inherit; an
// empty value removes it.
void setEnv(const std::string& name, const std::string& value);
// The shortest decimal text that reads back as the number, never with an exponent (30, 0.5,
// 0.00001).
std::string plainDecimal(double d);

// UTF-8 to code points (a malformed sequence becomes U+FFFD) and back.
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);
