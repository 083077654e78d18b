#pragma once
// File tests and whole-file reads (standard library only).
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

bool fileExists(const std::string& path);  // exists (links followed) and is not a folder
bool dirExists(const std::string& path);   // exists (links followed) and is a folder
// Whether two paths name the same folder on disk (false when either is missing).
bool sameFolder(const std::string& a, const std::string& b);
Result<std::string> readFile(const std::string& path);
// A buffer for streaming a file of the given size: room for its bytes and the read that finds
// their end, between 64 KiB and 1 MiB; not cleared. A megabyte made for each small file of a
// tree would cost more than reading the file; the floor keeps a size that says nothing (0 for
// a file of /proc, or a zip entry's declared size) from meaning reads of a byte or two.
struct ReadBuffer {
  explicit ReadBuffer(uint64_t fileSize);
  std::unique_ptr<char[]> data;
  size_t size;
};
// Windows refuses to rename over or delete a read-only file, where Linux needs only a
// writable folder: before a file is replaced or removed, its read-only attribute goes (there
// only; nothing happens on Linux or to anything but a regular file).
void allowReplace(const std::string& target);
