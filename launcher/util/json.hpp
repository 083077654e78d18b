#pragma once
// JSON on Boost.JSON with this system's conventions: read leniently (member names matched
// without regard to case), write compact with "<", ">", "&", U+2028 and U+2029 escaped.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace json = boost::json;

Result<json::value> jsonParse(std::string_view text);

// Member lookup: an exact match first, else the first member equal without regard to case.
const json::value* jfind(const json::object& o, std::string_view key);
std::optional<std::string> jstring(const json::object& o, std::string_view key);
std::optional<long long> jint(const json::object& o, std::string_view key);  // integral numbers only
std::optional<double> jnumber(const json::object& o, std::string_view key);
std::optional<bool> jbool(const json::object& o, std::string_view key);

// Compact text; objects keep their member order (records are built in declaration order).
std::string jsonWrite(const json::value& v);
// The same text spread over lines, indented by two spaces, without a final newline.
std::string jsonWriteIndented(const json::value& v);
// One text per value: members sorted by name, integral numbers as integers (1, 1.0 and 1e0
// alike), so that equal values give equal texts.
std::string jsonCanonical(const json::value& v);
// The same object with its members in ascending byte order (key-value tables).
json::object sortedObject(const json::object& o);
