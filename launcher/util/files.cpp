#include "util/files.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/paths.hpp"

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return fail("can't read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("can't read " + path);
  return ss.str();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(fsPath(path), ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

bool dirExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(fsPath(path), ec);
}

