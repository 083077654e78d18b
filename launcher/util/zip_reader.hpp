#pragma once
// A zip reader of our own over zlib: the central directory (zip64 too, and a zip that
// follows other bytes such as an executable), stored and deflated entries, streamed.
// Neither the zip nor an entry is ever held whole in memory.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

// The text of every refusal of open(): the file is no zip, or its directory is damaged.
inline constexpr const char* kNotAZip = "This file is not a zip file.";

struct ZipEntry {
  std::string name;  // as stored (bytes of the directory; "\" is not converted here)
  uint64_t size = 0;            // declared uncompressed size
  uint64_t compressedSize = 0;  // declared compressed size
  uint64_t localOffset = 0;     // of the local header, from the start of the zip
  uint32_t crc = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated; others are refused by openEntry
  uint16_t flags = 0;
  uint8_t madeByHost = 0;  // 3: Unix (then externalAttr's high half is a Unix mode)
  uint32_t externalAttr = 0;

  bool isDir() const;       // the name ends in "/" (or "\")
  bool isSymlink() const;   // a Unix symbolic link (target text as the entry's data)
  unsigned unixMode() const;  // permission bits recorded by a Unix zipper, else 0
};

class ZipReader;

// One entry's bytes, inflated and checked as they are read: more bytes than declared, a
// short entry or a CRC mismatch is an error rather than silently wrong data.
class ZipEntryReader {
 public:
  // Up to n bytes into buf; 0 at the end of the entry (after its CRC checked out).
  Result<size_t> read(char* buf, size_t n);
  ~ZipEntryReader();
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class ZipReader {
 public:
  // Reads the directory; any fault in it gives kNotAZip.
  static Result<ZipReader> open(const std::string& path);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The entry's data stream; an encrypted entry or an unknown method is refused.
  Result<ZipEntryReader> openEntry(size_t index) const;
  // Reads an entry whole up to limit bytes (the rest ignored): for small members only.
  Result<std::string> readEntry(size_t index, size_t limit) const;

 private:
  std::shared_ptr<std::ifstream> file_;
  std::string path_;
  uint64_t fileSize_ = 0;
  uint64_t shift_ = 0;  // bytes before the zip's own start (a zip appended to a program)
  std::vector<ZipEntry> entries_;
};
