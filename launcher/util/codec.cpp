/*
 * Turns bytes into hex or base64 text and back, and looks up values in raw URL queries. The
 * encoders accept any bytes, while the decoders return an empty optional on malformed input rather
 * than a partial result, unless percentDecode is told to be lenient. queryValue splits the query
 * itself and leaves unescaping to percentDecode, which shares hexDigitValue with hexDecode. No
 * state is kept between calls.
 */
#include "util/codec.hpp"

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index outside the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigitValue(hex[i]), lo = hexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes form a 24-bit number, cut into four 6-bit indexes from the top: "Man" is
    // 0x4D616E, giving 19, 22, 5, 46, so "TWFu".
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    // Missing bytes count as zero bits: "M" alone gives 0x4D0000, indexes 19 and 16, so "TQ==".
    unsigned v = (unsigned char)bytes[i] << 16 | (rest == 2 ? (unsigned char)bytes[i + 1] << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int d;
      // Padding counts only in the last two places of the final group; any other "=" reaches
      // b64Val and fails there.
      if (c == '=' && last && k >= 2) {
        ++pad;
        d = 0;
      } else {
        if (pad) return std::nullopt;  // data after padding
        d = b64Val(c);
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | unsigned(d);
    }
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 255);
    if (pad < 1) out += char(v & 255);
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace, bool lenient) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0) {
      out += char(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
      // The loop's own step passes the last digit. Decoded output is not scanned again, so "%2541"
      // gives "%41".
      i += 2;
    } else if (lenient) {
      out += '%';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key, bool keepBadEscapes) {
  for (;;) {
    size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // Splitting comes before decoding, so an escaped "&" (%26) stays inside its value.
    if (!piece.empty() && (keepBadEscapes || piece.find(';') == std::string_view::npos)) {
      size_t eq = piece.find('=');
      auto k = percentDecode(piece.substr(0, eq), true, keepBadEscapes);
      auto v = percentDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true,
                             keepBadEscapes);
      // A parameter without "=" matches with an empty value. With strict escapes, "a=%zz&a=1"
      // gives "1" for a.
      if (k && v && *k == key) return v;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rawQuery.remove_prefix(amp + 1);
  }
}
