#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>

#include "util/strings.hpp"

Result<json::value> jsonParse(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  json::value v = json::parse(text, ec, {}, opts);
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
constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none (overlong
// forms, surrogates and values beyond U+10FFFF are not well-formed).
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? (unsigned char)s[i + k] : 0u; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void escapeByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Writes the character at s[i] as it goes inside a string and returns the index after it:
// control characters and "<", ">", "&" as \u00XX, U+2028 and U+2029 escaped, bytes that
// are not UTF-8 as U+FFFD.
size_t writeStringChar(std::string& out, std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    escapeByte(out, c);
    return i + 1;
  }
  size_t n = utf8Length(s, i);
  if (n == 0) {
    out += "\xEF\xBF\xBD";
    return i + 1;
  }
  if (n == 3 && c == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
      ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
    out += (unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
    return i + 3;
  }
  out.append(s.substr(i, n));
  return i + n;
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
    }
    i = writeStringChar(out, s, i);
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
}  // namespace

std::string jsonWrite(const json::value& v) {
  std::string out;
  write(out, v, false);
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

// ---- Raw JSON texts ----
// Iterative on purpose: a stored document may nest as deep as it likes.
namespace {
constexpr size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A decoded character in canonical spelling: quote, backslash and control characters
// escaped, everything else as UTF-8.
void canonCodePoint(std::string& out, uint32_t cp) {
  if (cp == '"' || cp == '\\') {
    out += '\\';
    out += char(cp);
  } else if (cp < 0x20) {
    escapeByte(out, (unsigned char)cp);
  } else if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 63));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 63));
    out += char(0x80 | (cp & 63));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 63));
    out += char(0x80 | ((cp >> 6) & 63));
    out += char(0x80 | (cp & 63));
  }
}

// A string token from its opening quote; the index after its closing quote, or npos. With
// `canon`, its content in canonical spelling: a lone surrogate stays an escape, a byte that
// is not UTF-8 becomes \xHH (a spelling no real character has there).
size_t scanString(std::string_view s, size_t i, std::string* canon) {
  if (i >= s.size() || s[i] != '"') return npos;
  for (++i; i < s.size();) {
    unsigned char c = s[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      size_t n = c < 0x80 ? 1 : utf8Length(s, i);
      if (canon) {
        if (n == 0) {
          *canon += "\\x";
          *canon += kHex[c >> 4];
          *canon += kHex[c & 15];
        } else if (n == 1) {
          canonCodePoint(*canon, c);
        } else {
          canon->append(s.substr(i, n));
        }
      }
      i += n ? n : 1;
      continue;
    }
    if (i + 1 >= s.size()) return npos;
    char e = s[i + 1];
    uint32_t cp;
    switch (e) {
      case '"': case '\\': case '/': cp = uint32_t(e); break;
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u': {
        int u = hex4(s, i + 2);
        if (u < 0) return npos;
        i += 6;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          int lo = hex4(s, i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            if (canon) canonCodePoint(*canon, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(lo) - 0xDC00));
            i += 6;
            continue;
          }
        }
        if (canon) {
          if (u >= 0xD800 && u <= 0xDFFF) {
            *canon += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) *canon += kHex[(u >> shift) & 15];
          } else {
            canonCodePoint(*canon, uint32_t(u));
          }
        }
        continue;
      }
      default: return npos;
    }
    if (canon) canonCodePoint(*canon, cp);
    i += 2;
  }
  return npos;
}

// A number as the equality of values needs it: integers within 64 bits exactly, every
// other number as the double it reads as (beyond the double range: an infinity or zero).
std::string canonNumber(std::string_view t) {
  const char *b = t.data(), *e = t.data() + t.size();
  if (t.find_first_of(".eE") == npos) {
    long long v;
    if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return std::to_string(v);
    unsigned long long u;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return std::to_string(u);
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  bool negative = t[0] == '-';
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small: the order of magnitude of the first significant digit says which.
    size_t dot = t.find('.'), exp = t.find_first_of("eE");
    std::string_view mant = t.substr(negative ? 1 : 0, (exp == npos ? t.size() : exp) - (negative ? 1 : 0));
    long long order = 0;
    if (exp != npos) {
      std::string_view ev = t.substr(exp + 1);
      bool eneg = !ev.empty() && ev[0] == '-';
      for (char c : ev)
        if (c >= '0' && c <= '9') order = std::min<long long>(order * 10 + (c - '0'), 1000000000LL);
      if (eneg) order = -order;
    }
    size_t intDigits = (dot == npos ? mant.size() : mant.find('.'));
    size_t first = mant.find_first_of("123456789");
    long long pos = first == npos ? 0 : first < intDigits ? (long long)(intDigits - first) : -(long long)(first - intDigits - 1);
    d = order + pos > 0 ? HUGE_VAL : 0.0;
    if (negative) d = -d;
  }
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (std::trunc(d) == d && std::fabs(d) < 1.8e19)
    return d < 0 ? std::to_string((long long)d) : std::to_string((unsigned long long)d);
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, w.ptr);
}

// A number token by the JSON grammar; the index after it, or npos.
size_t scanNumber(std::string_view s, size_t i) {
  auto digits = [&](size_t k) {
    size_t start = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k > start ? k : npos;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if ((i = digits(i)) == npos) {
    return npos;
  }
  if (i < s.size() && s[i] == '.' && (i = digits(i + 1)) == npos) return npos;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if ((i = digits(i)) == npos) return npos;
  }
  return i;
}

// A string, number or literal; the index after it, or npos. With `canon`, its canonical text.
size_t scanScalar(std::string_view s, size_t i, std::string* canon) {
  if (i >= s.size()) return npos;
  if (s[i] == '"') {
    if (canon) *canon = "\"";
    size_t end = scanString(s, i, canon);
    if (canon) *canon += '"';
    return end;
  }
  for (std::string_view lit : {"true", "false", "null"})
    if (s.substr(i, lit.size()) == lit) {
      if (canon) *canon = lit;
      return i + lit.size();
    }
  size_t end = scanNumber(s, i);
  if (end != npos && canon) *canon = canonNumber(s.substr(i, end - i));
  return end;
}

// The end of the value at s[i], found by matching brackets only (members are not checked).
size_t skipValue(std::string_view s, size_t i) {
  std::vector<char> closers;
  do {
    if (i >= s.size()) return npos;
    char c = s[i];
    if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
      ++i;
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return npos;
      closers.pop_back();
      ++i;
    } else if (c == ',' || c == ':' || isSpace(c)) {
      if (closers.empty()) return npos;
      ++i;
    } else if ((i = scanScalar(s, i, nullptr)) == npos) {
      return npos;
    }
  } while (!closers.empty());
  return i;
}

struct Node {
  char kind;         // 's' scalar, '{' object, '[' array
  std::string text;  // a scalar's canonical text
  std::vector<std::pair<std::string, size_t>> kids;  // member name (canonical, quoted) or "", node
};

std::string emitCanonical(std::vector<Node>& nodes) {
  std::string out;
  std::vector<std::pair<size_t, size_t>> stack{{0, 0}};  // node, 1 + next child (0: not begun)
  while (!stack.empty()) {
    auto [n, step] = stack.back();
    Node& node = nodes[n];
    if (node.kind == 's') {
      out += node.text;
      stack.pop_back();
      continue;
    }
    if (step == 0) {
      out += node.kind;
      if (node.kind == '{') {
        // Sorted by name; of a name given twice the last one counts.
        std::stable_sort(node.kids.begin(), node.kids.end(), [](auto& a, auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::string, size_t>> kept;
        for (size_t k = 0; k < node.kids.size(); ++k)
          if (k + 1 == node.kids.size() || node.kids[k + 1].first != node.kids[k].first)
            kept.push_back(std::move(node.kids[k]));
        node.kids = std::move(kept);
      }
      step = 1;
    }
    if (step - 1 < node.kids.size()) {
      if (step > 1) out += ',';
      const auto& [name, child] = node.kids[step - 1];
      if (node.kind == '{') out += name + ':';
      size_t next = child;
      stack.back().second = step + 1;
      stack.emplace_back(next, 0);
      continue;
    }
    out += node.kind == '{' ? '}' : ']';
    stack.pop_back();
  }
  return out;
}
}  // namespace

std::optional<std::string_view> jsonRawMember(std::string_view doc, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return found;
  i = skipSpace(doc, i + 1);
  if (i < doc.size() && doc[i] == '}') return found;
  for (;;) {
    std::string name;
    size_t end = scanString(doc, i, &name);
    if (end == npos) return found;
    i = skipSpace(doc, end);
    if (i >= doc.size() || doc[i] != ':') return found;
    i = skipSpace(doc, i + 1);
    end = skipValue(doc, i);
    if (end == npos) return found;
    if (equalFold(name, key)) found = doc.substr(i, end - i);
    i = skipSpace(doc, end);
    if (i >= doc.size() || doc[i] != ',') return found;
    i = skipSpace(doc, i + 1);
  }
}

std::optional<std::string> jsonCanonicalText(std::string_view s) {
  std::vector<Node> nodes;
  std::vector<size_t> open;  // the containers being filled, innermost last
  std::string name;          // the member name read for the next value
  auto readName = [&](size_t& i) {
    name = "\"";
    size_t end = scanString(s, i, &name);
    name += '"';
    if (end == npos) return false;
    i = skipSpace(s, end);
    if (i >= s.size() || s[i] != ':') return false;
    i = skipSpace(s, i + 1);
    return true;
  };
  size_t i = skipSpace(s, 0);
  for (;;) {
    // One value at s[i].
    if (i >= s.size()) return std::nullopt;
    size_t n = nodes.size();
    char c = s[i];
    if (c == '{' || c == '[') {
      nodes.push_back(Node{c, {}, {}});
    } else {
      std::string text;
      if ((i = scanScalar(s, i, &text)) == npos) return std::nullopt;
      nodes.push_back(Node{'s', std::move(text), {}});
    }
    if (!open.empty()) nodes[open.back()].kids.emplace_back(std::move(name), n);
    name.clear();
    if (c == '{' || c == '[') {
      i = skipSpace(s, i + 1);
      if (i >= s.size() || s[i] != (c == '{' ? '}' : ']')) {
        open.push_back(n);
        if (c == '{' && !readName(i)) return std::nullopt;
        continue;
      }
      ++i;  // an empty container
    }
    // After a value: close what ends here, then go on with the next member or item.
    for (;;) {
      i = skipSpace(s, i);
      if (open.empty()) {
        if (i != s.size()) return std::nullopt;
        return emitCanonical(nodes);
      }
      if (i >= s.size()) return std::nullopt;
      char kind = nodes[open.back()].kind;
      if (s[i] == ',') {
        i = skipSpace(s, i + 1);
        if (kind == '{' && !readName(i)) return std::nullopt;
        break;
      }
      if (s[i] != (kind == '{' ? '}' : ']')) return std::nullopt;
      open.pop_back();
      ++i;
    }
  }
}

std::string jsonSafeText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (!inString) {
      if (!isSpace(c)) out += c;
      inString = c == '"';
      ++i;
    } else if (c == '"') {
      out += c;
      inString = false;
      ++i;
    } else if (c == '\\' && i + 1 < raw.size()) {
      out.append(raw.substr(i, 2));
      i += 2;
    } else {
      i = writeStringChar(out, raw, i);
    }
  }
  return out;
}
