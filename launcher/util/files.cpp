/*
 * Answers questions about paths and reads whole files, passing every path through fsPath first.
 * The tests turn a filesystem error into false, while readFile returns an Error naming the path.
 * allowReplace reports nothing to its caller.
 */
#include "util/files.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/paths.hpp"

// A 100000-byte file gets 100001 bytes; the largest uint64_t wraps to 0 and so gets the floor.
ReadBuffer::ReadBuffer(uint64_t fileSize)
    : size(size_t(std::clamp<uint64_t>(fileSize + 1, uint64_t(64) << 10, uint64_t(1) << 20))) {
  data = std::make_unique_for_overwrite<char[]>(size);
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return fail("can't read " + path);
  // One allocation and one read for the whole file when its size is known.
  std::error_code ec;
  auto size = std::filesystem::file_size(fsPath(path), ec);
  if (!ec) {
    std::string out(size, '\0');
    in.read(out.data(), std::streamsize(size));
    // A file that shrank since file_size sets eof and fail but not bad; the resize below then
    // keeps only the bytes read.
    if (in.bad()) return fail("can't read " + path);
    out.resize(size_t(in.gcount()));
    return out;
  }
  // Without a size, the stream is copied until it ends.
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) return fail("can't read " + path);
  return all.str();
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

bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(fsPath(a), fsPath(b), ec);
}

void allowReplace(const std::string& target) {
  namespace fs = std::filesystem;
  if (kNativeStyle != PathStyle::windows) return;
  std::error_code ec;
  fs::file_status st = fs::status(fsPath(target), ec);
  if (!ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_write) == fs::perms::none)
    fs::permissions(fsPath(target), fs::perms::owner_write, fs::perm_options::add, ec);
}
