/*
 * Reads zip archives by seeking in the file. ZipReader::open finds the end record, loads the
 * central directory into entries and refuses an archive whose figures disagree; openEntry then
 * checks one entry's local header and sets up a reader, whose read delivers the content piece by
 * piece. Size and checksum are compared only when the end is reached, so a caller must read until
 * 0 to know the content is whole. Entry readers share the archive's stream without a lock; each
 * seeks to its own position first, so their reads may alternate within one thread.
 */
#include "util/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "util/paths.hpp"

namespace {
constexpr uint32_t kEndSig = 0x06054b50, kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50,
                   kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22, kEnd64Size = 56, kLocatorSize = 20, kCentralSize = 46, kLocalSize = 30;
constexpr size_t kChunk = 65536;

// The casts to uint8_t matter where char is signed: a byte from 0x80 up would otherwise spread its
// sign over the result.
uint16_t le16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }
uint32_t le32(const char* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }
uint64_t le64(const char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

std::unexpected<Error> notZip() { return fail(kNotAZip); }

bool readAt(std::ifstream& f, uint64_t at, char* buf, size_t n) {
  // An earlier read that hit the end leaves the stream in a failed state, and the next read would
  // fail too without this.
  f.clear();
  f.seekg(std::streamoff(at));
  if (!f) return false;
  f.read(buf, std::streamsize(n));
  // A short read counts as a failure, so callers can rely on a full buffer.
  return size_t(f.gcount()) == n;
}

// Fills the zip64 values of a central entry from its extra field (only the fields whose
// 32-bit value is the all-ones marker are present, in this order).
bool applyZip64(ZipEntry& e, const char* extra, size_t len, bool needU, bool needC, bool needO) {
  for (size_t i = 0; i + 4 <= len;) {
    uint16_t id = le16(extra + i), size = le16(extra + i + 2);
    if (i + 4 + size > len) return false;
    if (id == 1) {
      const char* p = extra + i + 4;
      size_t left = size;
      // Takes the next eight bytes of the block; a block too short for a value that is needed
      // makes the entry invalid.
      auto take = [&](uint64_t& v) {
        if (left < 8) return false;
        v = le64(p);
        p += 8, left -= 8;
        return true;
      };
      if (needU && !take(e.size)) return false;
      if (needC && !take(e.compressedSize)) return false;
      if (needO && !take(e.localOffset)) return false;
      return true;
    }
    i += 4 + size;
  }
  // Without a zip64 block the entry is valid only if no field held the marker.
  return !(needU || needC || needO);
}
}  // namespace

bool ZipEntry::isDir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Host 3 is Unix, where the upper 16 bits of the attributes hold the file mode; 0120000 is the
// symbolic link type.
bool ZipEntry::isSymlink() const { return madeByHost == 3 && ((externalAttr >> 16) & 0170000) == 0120000; }

// 0 also stands for an archive made on another host, which records no mode here.
unsigned ZipEntry::unixMode() const { return madeByHost == 3 ? (externalAttr >> 16) & 07777 : 0; }

Result<ZipReader> ZipReader::open(const std::string& path) {
  ZipReader z;
  z.path_ = path;
  z.file_ = std::make_shared<std::ifstream>(fsPath(path), std::ios::binary);
  std::ifstream& f = *z.file_;
  if (!f) return fail("can't read " + path);
  f.seekg(0, std::ios::end);
  if (!f) return notZip();
  z.fileSize_ = uint64_t(f.tellg());
  if (z.fileSize_ < kEndSize) return notZip();

  // The end record sits in the last 22 bytes plus a comment of at most 65535 bytes.
  size_t tailLen = size_t(std::min<uint64_t>(z.fileSize_, kEndSize + 65535));
  std::string tail(tailLen, '\0');
  uint64_t tailAt = z.fileSize_ - tailLen;
  if (!readAt(f, tailAt, tail.data(), tailLen)) return notZip();
  int64_t endPos = -1;
  // Searches backwards from the last place where a record fits, so an archive without a comment
  // matches on the first pass. The decrement inside the condition lets the unsigned index reach 0
  // without wrapping.
  for (size_t i = tailLen - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEndSig) continue;
    // The comment must end where the file ends (a stray signature inside a comment or in
    // the entry data does not count).
    if (i + kEndSize + le16(&tail[i + 20]) == tailLen) {
      endPos = int64_t(i);
      break;
    }
  }
  if (endPos < 0) return notZip();
  const char* end = &tail[size_t(endPos)];
  uint64_t endAt = tailAt + uint64_t(endPos);
  uint64_t count = le16(end + 10), cdSize = le32(end + 12), cdOffset = le32(end + 16);
  if (le16(end + 4) != 0 && le16(end + 4) != 0xFFFF) return notZip();  // multi-disk archives
  uint64_t cdEnd = endAt;

  // A zip64 archive has a locator directly before the end record; the values from its larger
  // record then replace the 16-bit and 32-bit ones read above.
  if (endAt >= kLocatorSize) {
    char loc[kLocatorSize];
    if (readAt(f, endAt - kLocatorSize, loc, kLocatorSize) && le32(loc) == kLocator64Sig) {
      uint64_t locAt = endAt - kLocatorSize;
      char e64[kEnd64Size];
      // Normally right before the locator; else where the locator says (a plain zip64).
      uint64_t at = locAt >= kEnd64Size ? locAt - kEnd64Size : 0;
      if (!readAt(f, at, e64, kEnd64Size) || le32(e64) != kEnd64Sig) {
        at = le64(loc + 8);
        if (at + kEnd64Size > locAt || !readAt(f, at, e64, kEnd64Size) || le32(e64) != kEnd64Sig) return notZip();
      }
      count = le64(e64 + 32), cdSize = le64(e64 + 40), cdOffset = le64(e64 + 48);
      cdEnd = at;
    }
  }
  // Each entry takes at least 46 bytes, so a directory of 460 bytes can hold 10 at most. This also
  // bounds the reserve below by the real file size.
  if (cdSize > cdEnd || count > cdSize / kCentralSize) return notZip();
  uint64_t cdStart = cdEnd - cdSize;
  if (cdStart < cdOffset) return notZip();
  // Recorded offsets count from the start of the archive, which may have other data in front of
  // it. A directory found at 1500 but recorded at 1000 gives a shift of 500, which openEntry adds
  // to the local offset.
  z.shift_ = cdStart - cdOffset;

  std::string cd(size_t(cdSize), '\0');
  if (cdSize && !readAt(f, cdStart, cd.data(), cd.size())) return notZip();
  z.entries_.reserve(size_t(count));
  size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + kCentralSize > cd.size() || le32(&cd[p]) != kCentralSig) return notZip();
    const char* h = &cd[p];
    ZipEntry e;
    e.madeByHost = uint8_t(h[5]);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressedSize = le32(h + 20);
    e.size = le32(h + 24);
    size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    e.externalAttr = le32(h + 38);
    e.localOffset = le32(h + 42);
    // The three variable parts must lie inside the directory before the name and the extra field
    // are read.
    if (p + kCentralSize + nameLen + extraLen + commentLen > cd.size()) return notZip();
    e.name.assign(h + kCentralSize, nameLen);
    // The markers are noted first because applyZip64 overwrites these fields.
    bool needU = e.size == 0xFFFFFFFF, needC = e.compressedSize == 0xFFFFFFFF, needO = e.localOffset == 0xFFFFFFFF;
    if (!applyZip64(e, h + kCentralSize + nameLen, extraLen, needU, needC, needO)) return notZip();
    // The entry's local header and data lie before the directory.
    if (e.localOffset > cdOffset || e.compressedSize > cdOffset - e.localOffset ||
        cdOffset - e.localOffset - e.compressedSize < kLocalSize)
      return notZip();
    // From here on the local offset, the 30-byte header and the compressed size together fit below
    // the directory offset. The test above subtracts instead of adding, so huge zip64 values
    // cannot wrap.
    z.entries_.push_back(std::move(e));
    p += kCentralSize + nameLen + extraLen + commentLen;
  }
  return z;
}

struct ZipEntryReader::State {
  std::shared_ptr<std::ifstream> file;
  std::string name;
  // pos and inLeft follow the compressed bytes in the file, declared and produced the uncompressed
  // ones.
  uint64_t pos = 0, inLeft = 0, declared = 0, produced = 0;
  uint32_t wantCrc = 0, crc = 0;
  // deflated also records that the zlib stream was initialised, which decides whether the
  // destructor releases it.
  bool deflated = false, streamEnd = false, finished = false;
  z_stream z{};
  std::string in;

  ~State() {
    if (deflated) inflateEnd(&z);
  }
  std::unexpected<Error> damaged(const char* what) const {
    return fail("The zip entry " + name + " can't be read (" + what + ").");
  }
  // Reads the next piece of the entry's stored bytes.
  Result<size_t> fill(char* buf, size_t n) {
    // With nothing left this returns 0 without touching the file; only missing bytes that were
    // promised are an error.
    size_t want = size_t(std::min<uint64_t>(n, inLeft));
    if (want && !readAt(*file, pos, buf, want)) return damaged("the file ends early");
    pos += want, inLeft -= want;
    return want;
  }
  Status finish() {
    if (produced != declared) return damaged("its size differs from the size recorded");
    if (crc != wantCrc) return damaged("its checksum doesn't match");
    finished = true;
    return {};
  }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipEntryReader::~ZipEntryReader() = default;
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;

Result<size_t> ZipEntryReader::read(char* buf, size_t n) {
  State& s = *s_;
  // A call with n of 0 returns 0 as well, which says nothing about the end of the entry.
  if (s.finished || n == 0) return 0;
  if (!s.deflated) {
    // Stored data is copied straight into the caller's buffer. Once all of it is out, fill returns
    // 0 and the checks in finish run.
    auto got = s.fill(buf, std::min<uint64_t>(n, s.declared - s.produced));
    if (!got) return got;
    s.produced += *got;
    s.crc = uint32_t(crc32(s.crc, reinterpret_cast<const Bytef*>(buf), uInt(*got)));
    if (*got == 0)
      if (Status f = s.finish(); !f) return std::unexpected(f.error());
    return *got;
  }
  while (true) {
    // The last bytes are handed out before this point, so a wrong size or checksum shows up in the
    // following call.
    if (s.streamEnd) {
      if (Status f = s.finish(); !f) return std::unexpected(f.error());
      return 0;
    }
    // Refills only when zlib has used up its input, since the buffer is overwritten from the
    // start.
    if (s.z.avail_in == 0 && s.inLeft > 0) {
      auto got = s.fill(s.in.data(), s.in.size());
      if (!got) return got;
      s.z.next_in = reinterpret_cast<Bytef*>(s.in.data());
      s.z.avail_in = uInt(*got);
    }
    // Room for one byte beyond the declared size at most: a bomb or a lying size shows up
    // after a single surplus byte instead of after gigabytes.
    uint64_t room = std::min<uint64_t>(n, s.declared - s.produced + 1);
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    s.z.avail_out = uInt(room);
    int rc = inflate(&s.z, Z_NO_FLUSH);
    size_t out = size_t(room - s.z.avail_out);
    s.produced += out;
    // With 100 bytes declared and 100 produced, room is 1, and a single further byte ends the read
    // here before it is handed out.
    if (s.produced > s.declared) return s.damaged("it holds more data than recorded");
    s.crc = uint32_t(crc32(s.crc, reinterpret_cast<const Bytef*>(buf), uInt(out)));
    // Z_BUF_ERROR means only that no progress was possible; it is fatal when no input remains in
    // the buffer or the file.
    if (rc == Z_STREAM_END) s.streamEnd = true;
    else if (rc == Z_BUF_ERROR && s.z.avail_in == 0 && s.inLeft == 0) return s.damaged("the data ends early");
    else if (rc != Z_OK && rc != Z_BUF_ERROR) return s.damaged("its compressed data is damaged");
    // Returning 0 here would look like the end of the entry, so the loop goes on until there is
    // output.
    if (out > 0) return out;
  }
}

Result<ZipEntryReader> ZipReader::openEntry(size_t index) const {
  // at() throws for an index out of range; the other failures come back as a Result.
  const ZipEntry& e = entries_.at(index);
  auto s = std::make_unique<ZipEntryReader::State>();
  s->file = file_;
  s->name = e.name;
  if (e.flags & 1) return s->damaged("it is encrypted");
  if (e.method != 0 && e.method != 8) return s->damaged("its compression method is not supported");
  if (e.method == 0 && e.compressedSize != e.size) return s->damaged("its sizes don't agree");
  char local[kLocalSize];
  uint64_t at = shift_ + e.localOffset;
  if (!readAt(*file_, at, local, kLocalSize) || le32(local) != kLocalSig) return s->damaged("its header is missing");
  // The name and extra lengths come from the local header, since its extra field may differ from
  // the directory's. A header at 500 with lengths 5 and 20 puts the data at 555.
  s->pos = at + kLocalSize + le16(local + 26) + le16(local + 28);
  if (s->pos + e.compressedSize > fileSize_) return s->damaged("the file ends early");
  s->inLeft = e.compressedSize;
  s->declared = e.size;
  s->wantCrc = e.crc;
  if (e.method == 8) {
    // Negative window bits select raw deflate data, as zip entries carry no zlib header or
    // trailer.
    if (inflateInit2(&s->z, -MAX_WBITS) != Z_OK) return s->damaged("out of memory");
    // Set only after the initialisation succeeded, so the destructor does not end a stream that
    // was never set up.
    s->deflated = true;
    s->in.resize(kChunk);
  }
  return ZipEntryReader(std::move(s));
}

// Returns at most limit bytes. A result of exactly that length may be just the beginning, and its
// size and checksum were not compared, because the loop stops before read reports the end.
Result<std::string> ZipReader::readEntry(size_t index, size_t limit) const {
  auto r = openEntry(index);
  if (!r) return std::unexpected(r.error());
  std::string out;
  char buf[kChunk];
  while (out.size() < limit) {
    auto got = r->read(buf, std::min(sizeof buf, limit - out.size()));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}
