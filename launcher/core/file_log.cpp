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

void fileLog::write(const std::string& message) const {
  std::lock_guard lock(s_->mu);
  std::error_code ec;
  auto file = fsPath(s_->path);
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kRotateAbove) std::filesystem::rename(file, fsPath(s_->path + ".old"), ec);
  std::string line = localTime() + "  [" + s_->tag + "] " + message + "\n";
  (void)appendFileMode(s_->path, line, 0644);
  if (s_->echo) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}
