/*
 * Text helpers that work on bytes and hold no state, apart from getEnv and setEnv, which use the
 * process environment. Case and space rules cover ASCII only, so UTF-8 sequences pass through
 * unchanged. The number parsers take the whole text or give none, and the UTF-8 pair converts
 * between bytes and code points, replacing malformed input instead of failing.
 */
#include "util/strings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace {
// A fixed set, so the result does not depend on the C locale.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string toLower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

std::string toUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) { return s.size() >= x.size() && s.substr(s.size() - x.size()) == x; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The result has one piece more than there are separators: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece.
std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view stripBOM(std::string_view s) { return startsWith(s, "\xEF\xBB\xBF") ? s.substr(3) : s; }

std::optional<long long> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  // Reading as unsigned refuses a second sign, so "+-5" is no number. The end pointer must reach
  // the end of the text, which rules out "12x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The negative range is one larger: 9223372036854775808 is accepted only after a minus sign. The
  // 128-bit step lets that limit be negated without overflow.
  if (v > (unsigned long long)(neg ? -(__int128)INT64_MIN : INT64_MAX)) return std::nullopt;
  return neg ? (long long)(-(__int128)v) : (long long)v;
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty() || isSpace(s.front()) || isSpace(s.back())) return std::nullopt;
  std::string str(s);
  // strtod also takes hex, inf and nan; a decimal setting never holds those.
  for (char c : str)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  double v = std::strtod(str.c_str(), &end);
  // The end check refuses texts such as "1-2" or a lone "-", which pass the character filter;
  // ERANGE refuses "1e999".
  if (end != str.c_str() + str.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());  // the system's environment block too
#else
  // Removing the variable on an empty value matches _putenv_s, which does the same.
  if (value.empty())
    unsetenv(name.c_str());
  else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  // The bounds test comes first, so a sequence cut off at the end of the text is never read past
  // it.
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    // A byte that starts no complete sequence advances by one, so decoding resumes at the next
    // byte: a final E2 82 without its third byte gives two U+FFFD.
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c < 0xE0 && cont(i + 1)) {
      cp = char32_t(c & 0x1F) << 6 | (s[i + 1] & 0x3F), n = 2;
    } else if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
      // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, together U+20AC.
      cp = char32_t(c & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F), n = 3;
      // Overlong forms and surrogates have the right shape but are not valid; all three bytes
      // together become one U+FFFD.
      if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    } else if (c >= 0xF0 && c < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = char32_t(c & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12 | char32_t(s[i + 2] & 0x3F) << 6 |
           (s[i + 3] & 0x3F),
      n = 4;
      // The lead bytes F0 and F4 still admit overlong forms and values above U+10FFFF, hence the
      // check on the result.
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    out += cp;
    i += n;
  }
  return out;
}

// The length follows from the value alone. decodeUtf8 yields no surrogates or values above
// U+10FFFF, so well-formed text survives the round trip byte for byte.
std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string plainDecimal(double d) {
  char buf[400];  // the longest fixed form of a double (about 1e308) fits
  // Tiny values need room as well: 1e-300 takes 302 characters in fixed form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(d);
}
