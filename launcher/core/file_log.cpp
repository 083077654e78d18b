/*
 * Writes log lines to a file and, with echo on, to stdout. Every line goes from write through
 * State::line, which rotates the file if needed and escapes the text before appending it. Copies
 * of a fileLog share one State, so its mutex orders their writes and its map of repeats spans them
 * all.
 */
#include "core/file_log.hpp"

#include <cstdio>
#include <filesystem>

#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/timefmt.hpp"

fileLog::fileLog(std::string path, std::string tag, bool echo, unsigned mode) : s_(std::make_shared<State>()) {
  s_->path = std::move(path);
  s_->tag = std::move(tag);
  s_->echo = echo;
  s_->mode = mode;
}

const std::string& fileLog::path() const {
  static const std::string none;
  return s_ ? s_->path : none;
}

namespace {
// The length of the valid UTF-8 sequence at text[i] (2 to 4), or 0.
size_t utf8Length(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = at(i);
  // C0 and C1 could only start overlong forms, so they give 0. F5 and above match the 3-byte case
  // here and are turned away on the next line.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  unsigned char d = at(i + 1);
  // The second byte rules out overlong forms (E0, F0), surrogates (ED A0 80 would be U+D800) and
  // values above U+10FFFF (F4).
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return 0;
  return n;
}
}  // namespace

std::string logText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += strf("\\x%02x", unsigned(c));
    } else if (size_t n = c >= 0x80 ? utf8Length(text, i) : 0; n > 0) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && d <= 0x9F)
        out += strf("\\u%04x", unsigned(d));  // a C1 control in UTF-8 (NEL among them)
      else
        out.append(text.substr(i, n));
      i += n - 1;
    } else if (c >= 0x80 && c <= 0x9F) {
      out += strf("\\x%02x", unsigned(c));  // a stray C1 byte, which 8-bit terminals obey
    } else {
      out += char(c);  // other bytes that are not UTF-8 pass as they are
    }
  }
  return out;
}

namespace {
std::string leftOut(const std::string& message, long long n) {
  return message + " (" + std::to_string(n) + " more like this left out)";
}
}  // namespace

void fileLog::State::line(const std::string& message) {
  std::error_code ec;
  auto file = fsPath(path);
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kRotateAbove) std::filesystem::rename(file, fsPath(path + ".old"), ec);
  std::string text = localTime() + "  [" + logText(tag) + "] " + logText(message) + "\n";
  (void)appendFileMode(path, text, mode);
  if (echo) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

// Runs when the last copy of the log goes, so no other owner can hold the mutex; counts still
// waiting are written here or they would be lost.
fileLog::State::~State() {
  for (const auto& [key, r] : repeats)
    if (r.left > 0) line(leftOut(r.latest, r.left));
}

// The callers check s_ first. With a one-second period, copies at 0, 0.3, 0.6 and 1.2 s give two
// lines: the first at once, the last with "(2 more like this left out)".
void fileLog::write(const std::string& message, const std::string& key, std::chrono::milliseconds period) const {
  std::lock_guard lock(s_->mu);
  auto now = std::chrono::steady_clock::now();
  bool limited = !key.empty();
  // Counts whose period has passed are written now, so that none waits for a next copy.
  for (auto it = s_->repeats.begin(); it != s_->repeats.end();) {
    Repeat& r = it->second;
    // The current key is passed over even when its period is over, because its count goes into the
    // new message below.
    if (now - r.written < r.period || (limited && it->first == key)) {
      ++it;
    } else if (r.left > 0) {
      s_->line(leftOut(r.latest, r.left));
      r.written = now;
      r.left = 0;
      ++it;
    } else {
      // A key with nothing left to report is dropped, which keeps the map from growing with every
      // distinct message.
      it = s_->repeats.erase(it);
    }
  }
  if (!limited) return s_->line(message);
  auto it = s_->repeats.find(key);
  if (it == s_->repeats.end()) {
    s_->repeats.emplace(key, Repeat{now, 0, period, message});
    return s_->line(message);
  }
  Repeat& r = it->second;
  if (now - r.written < r.period) {
    ++r.left;
    r.latest = message;
    return;
  }
  s_->line(r.left > 0 ? leftOut(message, r.left) : message);
  r = {now, 0, period, message};
}
