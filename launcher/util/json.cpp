#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>

#include "util/codec.hpp"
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

void write(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: writeDouble(out, v.get_double()); break;
    case json::kind::string: writeString(out, v.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        writeString(out, kv.key());
        out += ':';
        write(out, kv.value());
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
  if (!array && !object) return write(out, v);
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
  write(out, v);
  return out;
}

std::string jsonWriteIndented(const json::value& v) {
  std::string out;
  writeIndented(out, v, 0);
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

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hexDigitValue(s[i + k]);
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
  } else {
    out += encodeUtf8(std::u32string(1, char32_t(cp)));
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

// A text that the raw-member scan reads: all of it in memory, or a document read piece by
// piece. Positions are offsets from the start of the document.
class MemoryText {
 public:
  explicit MemoryText(std::string_view s) : s_(s) {}
  bool has(size_t i) { return i < s_.size(); }
  char at(size_t i) const { return s_[i]; }
  // A token from i: the offset after it, or npos.
  template <class Scan>
  size_t token(size_t i, Scan scan) {
    return scan(s_, i);
  }
  void release(size_t) {}
  size_t skipString(size_t i, bool) { return scanString(s_, i, nullptr); }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
};

// Holds only the bytes from the oldest position still wanted; reads more while a token runs
// past the end of what it has (a token cut off there would look like damage).
class StreamText {
 public:
  explicit StreamText(const std::function<long long(char*, size_t)>& read) : read_(read) {}
  bool has(size_t i) {
    while (i >= base_ + buf_.size())
      if (!more()) return false;
    return true;
  }
  char at(size_t i) const { return buf_[i - base_]; }
  template <class Scan>
  size_t token(size_t i, Scan scan) {
    for (;;) {
      std::string_view v = std::string_view(buf_).substr(i - base_);
      size_t end = scan(v, 0);
      // Ended before the bytes did (a number may go on in the next ones), or nothing follows.
      if ((end != npos && end < v.size()) || eof_) return end == npos ? npos : i + end;
      if (!more()) continue;  // now at the end: scanned once more as the whole rest
    }
  }
  void release(size_t before) {
    if (before - base_ >= kKeep) {
      buf_.erase(0, before - base_);
      base_ = before;
    }
  }
  std::string_view slice(size_t from, size_t to) const { return std::string_view(buf_).substr(from - base_, to - from); }
  bool failed() const { return failed_; }
  // The string at i, byte by byte, so that a long one is never held (without `keep`): the end
  // scanString finds, with the same refusals (a bad escape, a missing close).
  size_t skipString(size_t i, bool keep) {
    for (++i;;) {
      if (!keep) release(i);
      if (!has(i)) return npos;
      char c = at(i);
      if (c == '"') return i + 1;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (!has(i + 1)) return npos;
      char e = at(i + 1);
      if (e == 'u') {
        for (size_t k = 2; k < 6; ++k)
          if (!has(i + k) || hexDigitValue(at(i + k)) < 0) return npos;
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return npos;
      i += 2;
    }
  }

 private:
  static constexpr size_t kKeep = 64 * 1024;
  // Reads at least as much again as is held, so that a long token is scanned a few times only.
  bool more() {
    if (eof_) return false;
    size_t want = std::max<size_t>(kKeep, buf_.size()), at = buf_.size(), got = 0;
    buf_.resize(at + want);
    long long n = 1;
    while (got < want && (n = read_(buf_.data() + at + got, want - got)) > 0) got += size_t(n);
    buf_.resize(at + got);
    if (n <= 0) {
      eof_ = true;
      failed_ = n < 0;
    }
    return got > 0;
  }
  const std::function<long long(char*, size_t)>& read_;
  std::string buf_;
  size_t base_ = 0;
  bool eof_ = false, failed_ = false;
};

template <class Text>
size_t skipSpace(Text& t, size_t i) {
  while (t.has(i) && isSpace(t.at(i))) ++i;
  return i;
}

// The end of the value at i, found by matching brackets only (members are not checked).
// Without `keep` the bytes behind are let go as it goes.
template <class Text>
size_t skipValue(Text& t, size_t i, bool keep) {
  std::vector<char> closers;
  auto scalar = [](std::string_view s, size_t at) { return scanScalar(s, at, nullptr); };
  do {
    if (!keep) t.release(i);
    if (!t.has(i)) return npos;
    char c = t.at(i);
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
    } else if ((i = c == '"' ? t.skipString(i, keep) : t.token(i, scalar)) == npos) {
      return npos;
    }
  } while (!closers.empty());
  return i;
}

// The top-level members of an object text whose names are among `keys` (without regard to
// case): found(k, from, to) for each, in order, while the bytes are at hand. Members are read
// until the first damage.
template <class Text, class Found>
void rawMembers(Text& t, const std::vector<std::string_view>& keys, Found found) {
  size_t i = skipSpace(t, 0);
  if (!t.has(i) || t.at(i) != '{') return;
  i = skipSpace(t, i + 1);
  if (t.has(i) && t.at(i) == '}') return;
  for (;;) {
    t.release(i);
    std::string name;
    size_t end = t.token(i, [&](std::string_view s, size_t at) {
      name.clear();
      return scanString(s, at, &name);
    });
    if (end == npos) return;
    i = skipSpace(t, end);
    if (!t.has(i) || t.at(i) != ':') return;
    i = skipSpace(t, i + 1);
    size_t k = 0;
    while (k < keys.size() && !equalFold(name, keys[k])) ++k;
    end = skipValue(t, i, k < keys.size());
    if (end == npos) return;
    if (k < keys.size()) found(k, i, end);
    i = skipSpace(t, end);
    if (!t.has(i) || t.at(i) != ',') return;
    i = skipSpace(t, i + 1);
  }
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
  std::optional<std::string_view> out;
  MemoryText t(doc);
  rawMembers(t, {key}, [&](size_t, size_t from, size_t to) { out = t.slice(from, to); });
  return out;
}

JsonRawMembers jsonRawMembersFrom(const std::function<long long(char*, size_t)>& read,
                                  const std::vector<std::string_view>& keys) {
  JsonRawMembers out;
  out.values.resize(keys.size());
  StreamText t(read);
  rawMembers(t, keys, [&](size_t k, size_t from, size_t to) { out.values[k] = std::string(t.slice(from, to)); });
  out.readFailed = t.failed();
  return out;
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

bool jsonIsValue(std::string_view s) {
  std::vector<char> closers;  // of the containers being read, innermost last
  auto memberName = [&](size_t& i) {
    if ((i = scanString(s, i, nullptr)) == npos) return false;
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    i = skipSpace(s, i + 1);
    return true;
  };
  size_t i = skipSpace(s, 0);
  for (;;) {
    // One value at s[i].
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      char closer = c == '{' ? '}' : ']';
      i = skipSpace(s, i + 1);
      if (i >= s.size() || s[i] != closer) {
        closers.push_back(closer);
        if (c == '{' && !memberName(i)) return false;
        continue;
      }
      ++i;  // an empty container
    } else if ((i = scanScalar(s, i, nullptr)) == npos) {
      return false;
    }
    // After a value: close what ends here, then go on with the next member or item.
    for (;;) {
      i = skipSpace(s, i);
      if (closers.empty()) return i == s.size();
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        i = skipSpace(s, i + 1);
        if (closers.back() == '}' && !memberName(i)) return false;
        break;
      }
      if (s[i] != closers.back()) return false;
      closers.pop_back();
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
