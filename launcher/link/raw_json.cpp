/*
 * Cuts the text of one member out of a JSON object by scanning to its end, and escapes JSON text
 * for a page. The skip helpers move one shared index forward through the text without building a
 * tree. Member names alone go through the JSON parser, which resolves their escapes before they
 * are compared.
 */
#include "link/raw_json.hpp"

#include <cctype>
#include <vector>

#include "util/json.hpp"
#include "util/strings.hpp"

namespace {
void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Past the string that begins at i (on its opening quote).
void skipString(std::string_view s, size_t& i) {
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is passed over unread, so an escaped quote does not end the
    // string.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') {
      ++i;
      return;
    }
  }
}

// Past one value that begins at i.
void skipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are skipped whole, so that brackets inside them leave the depth alone: {"a":"}"}
      // ends at its last brace, not at the one in the text.
      if (c == '"') {
        skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) return;
    }
    return;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !std::isspace((unsigned char)s[i])) ++i;
}
}  // namespace

std::optional<std::string> rawJSONMember(std::string_view s, std::string_view key) {
  size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string> folded;
  while (true) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return folded;
    size_t nameStart = i;
    skipString(s, i);
    auto name = jsonParse(s.substr(nameStart, i - nameStart));
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return folded;
    ++i;
    skipSpace(s, i);
    size_t valueStart = i;
    skipValue(s, i);
    std::string value(s.substr(valueStart, i - valueStart));
    if (name && name->is_string()) {
      std::string_view n = name->as_string();
      if (n == key) return value;
      // The scan goes on after a match in another case, because an exact one may follow: for the
      // key "to", {"TO":1,"to":2} gives 2.
      if (!folded && equalFold(n, key)) folded = value;
    }
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ',') return folded;
    ++i;
  }
}

std::string escapeJSONForPage(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
             ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
      out += (unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      // The three UTF-8 bytes E2 80 A8 (or A9) become one escape; the loop's own step passes the
      // third.
      i += 2;
    } else {
      out += char(c);
    }
  }
  return out;
}
