#pragma once
// JSON on Boost.JSON with this system's conventions: read leniently (member names matched
// without regard to case), write compact with "<", ">", "&", U+2028 and U+2029 escaped.
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace json = boost::json;

// Bytes that are not UTF-8 inside strings are taken as they are (the writer replaces them).
Result<json::value> jsonParse(std::string_view text);

// Member lookup: an exact match first, else the first member equal without regard to case.
const json::value* jfind(const json::object& o, std::string_view key);
std::optional<std::string> jstring(const json::object& o, std::string_view key);
std::optional<long long> jint(const json::object& o, std::string_view key);  // integral numbers only
std::optional<double> jnumber(const json::object& o, std::string_view key);
std::optional<bool> jbool(const json::object& o, std::string_view key);

// Compact text; invalid UTF-8 inside strings is written as U+FFFD. Objects keep their member order (records are built in declaration order).
std::string jsonWrite(const json::value& v);
// The same text spread over lines, indented by two spaces, without a final newline.
std::string jsonWriteIndented(const json::value& v);
// The same object with its members in ascending byte order (key-value tables).
json::object sortedObject(const json::object& o);

// ---- Raw JSON texts ----
// These work on the text itself, without the strict reader's limits (nesting depth, lone
// surrogate escapes, numbers beyond the double range, bytes that are not UTF-8), so that
// any document the page may store can be looked into.

// The raw text of the top-level member of an object text whose name equals `key` without
// regard to case (the last such member when there are several); none when the text does
// not begin as an object or has no such member. Members are read until the first damage,
// so a member before it still counts.
std::optional<std::string_view> jsonRawMember(std::string_view doc, std::string_view key);
// The same for a document read piece by piece (read: up to n bytes into the buffer, 0 at the
// end, below 0 on an error), for several names at once; memory goes to the longest single
// token and the members found, never to the whole document.
struct JsonRawMembers {
  std::vector<std::optional<std::string>> values;  // one per key
  bool readFailed = false;
};
JsonRawMembers jsonRawMembersFrom(const std::function<long long(char*, size_t)>& read,
                                  const std::vector<std::string_view>& keys);
// One text per JSON value, the same for equal values whatever their spelling (member order
// and spacing, escapes, number notation; a member given twice counts with its last value);
// none when the text is not one JSON value.
std::optional<std::string> jsonCanonicalText(std::string_view text);
// Whether the text is one JSON value by the grammar, at any depth, lone surrogate escapes
// and bytes that are not UTF-8 inside strings allowed; memory goes to the nesting only.
bool jsonIsValue(std::string_view text);
// A JSON text as this program writes it: compact, invalid UTF-8 replaced by U+FFFD, control
// characters, "<", ">", "&", U+2028 and U+2029 in strings escaped. The text must be one
// JSON value (see jsonCanonicalText).
std::string jsonSafeText(std::string_view raw);
