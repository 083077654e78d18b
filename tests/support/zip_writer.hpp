#pragma once
// Writes small zips in the test itself (stored entries, names and Unix modes set by hand), so
// that the unpack tables run the same on Linux and under Wine, where no zipper is at hand.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

struct ZipItem {
  std::string name;
  std::string data;
  unsigned unixMode = 0;  // 0: none recorded (a DOS-made entry); else e.g. 0100644, 0120777
};

inline std::string zipBytes(const std::vector<ZipItem>& items) {
  auto le = [](std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xff);
  };
  std::string out, dir;
  for (const ZipItem& it : items) {
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), uInt(it.data.size())));
    uint64_t offset = out.size();
    auto common = [&](std::string& s) {
      le(s, 20, 2), le(s, 0, 2), le(s, 0, 2), le(s, 0, 2), le(s, 0x21, 2);  // version, flags, stored, time, date
      le(s, crc, 4), le(s, it.data.size(), 4), le(s, it.data.size(), 4), le(s, it.name.size(), 2), le(s, 0, 2);
    };
    le(out, 0x04034b50, 4);
    common(out);
    out += it.name + it.data;
    le(dir, 0x02014b50, 4);
    le(dir, it.unixMode ? 0x0314 : 0x0014, 2);  // made by Unix (3) or DOS (0)
    common(dir);
    le(dir, 0, 2), le(dir, 0, 2), le(dir, 0, 2);  // comment, disk, internal attributes
    le(dir, uint64_t(it.unixMode) << 16, 4);
    le(dir, offset, 4);
    dir += it.name;
  }
  std::string end;
  le(end, 0x06054b50, 4), le(end, 0, 2), le(end, 0, 2), le(end, items.size(), 2), le(end, items.size(), 2);
  le(end, dir.size(), 4), le(end, out.size(), 4), le(end, 0, 2);
  return out + dir + end;
}
