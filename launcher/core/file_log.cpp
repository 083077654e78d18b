#include "core/file_log.hpp"

#include <cstdio>
#include <filesystem>

#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/timefmt.hpp"

fileLog::fileLog(std::string path, std::string tag, bool echo) : s_(std::make_shared<State>()) {
  s_->path = std::move(path);
  s_->tag = std::move(tag);
  s_->echo = echo;
}

const std::string& fileLog::path() const {
  static const std::string none;
  return s_ ? s_->path : none;
}

namespace {
// CR and LF inside a value written as \r and \n, so that no value (a name or text that
// came from a request) can end a line and write lines of its own.
std::string oneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string leftOut(const std::string& message, long long n) {
  return message + " (" + std::to_string(n) + " more like this left out)";
}
}  // namespace

void fileLog::State::line(const std::string& message) {
  std::error_code ec;
  auto file = fsPath(path);
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kRotateAbove) std::filesystem::rename(file, fsPath(path + ".old"), ec);
  std::string text = localTime() + "  [" + oneLine(tag) + "] " + oneLine(message) + "\n";
  (void)appendFileMode(path, text, 0644);
  if (echo) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

fileLog::State::~State() {
  for (const auto& [message, r] : repeats)
    if (r.left > 0) line(leftOut(message, r.left));
}

void fileLog::write(const std::string& message, bool limited) const {
  using namespace std::chrono_literals;
  std::lock_guard lock(s_->mu);
  auto now = std::chrono::steady_clock::now();
  // Counts whose second has passed are written now, so that none waits for a next copy.
  for (auto it = s_->repeats.begin(); it != s_->repeats.end();) {
    Repeat& r = it->second;
    if (now - r.written < 1s || (limited && it->first == message)) {
      ++it;
    } else if (r.left > 0) {
      s_->line(leftOut(it->first, r.left));
      r = {now, 0};
      ++it;
    } else {
      it = s_->repeats.erase(it);
    }
  }
  if (!limited) return s_->line(message);
  auto it = s_->repeats.find(message);
  if (it == s_->repeats.end()) {
    s_->repeats.emplace(message, Repeat{now, 0});
    return s_->line(message);
  }
  if (now - it->second.written < 1s) {
    ++it->second.left;
    return;
  }
  s_->line(it->second.left > 0 ? leftOut(message, it->second.left) : message);
  it->second = {now, 0};
}
