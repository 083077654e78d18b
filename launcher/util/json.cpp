#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>

#include "util/strings.hpp"

Result<json::value> jsonParse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return fail(ec.message());
  return v;
}

const json::value* jfind(const json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o)
    if (equalFold(kv.key(), key)) return &kv.value();
  return nullptr;
}

std::optional<std::string> jstring(const json::object& o, std::string_view key) {
  const json::value* v = jfind(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<long long> jint(const json::object& o, std::string_view key) {
  const json::value* v = jfind(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= (uint64_t)INT64_MAX) return (long long)v->as_uint64();
  if (v->is_double()) {
    double d = v->as_double();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return (long long)d;
  }
  return std::nullopt;
}

std::optional<double> jnumber(const json::object& o, std::string_view key) {
  const json::value* v = jfind(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::optional<bool> jbool(const json::object& o, std::string_view key) {
  const json::value* v = jfind(o, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

namespace {
void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        continue;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
               ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
      out += (unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += char(c);
    }
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain decimals for ordinary
// magnitudes, an exponent for very large or very small ones.
void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  out.append(buf, r.ptr);
}

// One writer for both forms. The canonical form sorts members by name and writes every
// integral number as an integer, so that equal values have equal texts.
void write(std::string& out, const json::value& v, bool canonical) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: {
      double d = v.get_double();
      if (canonical && std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1.8e19)
        out += d < 0 ? std::to_string((long long)d) : std::to_string((unsigned long long)d);
      else
        writeDouble(out, d);
      break;
    }
    case json::kind::string: writeString(out, v.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, e, canonical);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      std::vector<const json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      if (canonical)
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        writeString(out, kv->key());
        out += ':';
        write(out, kv->value(), canonical);
      }
      out += '}';
      break;
    }
  }
}

// Arrays and objects one member a line, indented by two spaces per level; empty ones stay
// "[]" and "{}".
void writeIndented(std::string& out, const json::value& v, int depth) {
  bool array = v.is_array() && !v.get_array().empty(), object = v.is_object() && !v.get_object().empty();
  if (!array && !object) return write(out, v, false);
  auto newline = [&](int d) { out += '\n' + std::string(size_t(d) * 2, ' '); };
  bool first = true;
  // One member: its separator, its line, then its name (objects) and value.
  auto member = [&](std::optional<std::string_view> name, const json::value& e) {
    out += first ? "" : ",";
    first = false;
    newline(depth + 1);
    if (name) {
      writeString(out, *name);
      out += ": ";
    }
    writeIndented(out, e, depth + 1);
  };
  out += array ? '[' : '{';
  if (array)
    for (const auto& e : v.get_array()) member(std::nullopt, e);
  else
    for (const auto& kv : v.get_object()) member(kv.key(), kv.value());
  newline(depth);
  out += array ? ']' : '}';
}
}  // namespace

std::string jsonWrite(const json::value& v) {
  std::string out;
  write(out, v, false);
  return out;
}

std::string jsonWriteIndented(const json::value& v) {
  std::string out;
  writeIndented(out, v, 0);
  return out;
}

std::string jsonCanonical(const json::value& v) {
  std::string out;
  write(out, v, true);
  return out;
}

json::object sortedObject(const json::object& o) {
  std::vector<const json::key_value_pair*> items;
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  for (auto* kv : items) out.emplace(kv->key(), kv->value());
  return out;
}
