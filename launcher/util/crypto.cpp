#include "util/crypto.hpp"

#include <gcrypt.h>

#include <mutex>

#include "util/codec.hpp"

namespace {
void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}
}  // namespace

std::string sha256(std::string_view bytes) {
  initGcrypt();
  std::string out(32, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), bytes.data(), bytes.size());
  return out;
}

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256(bytes)); }

std::string randomBytes(size_t n) {
  initGcrypt();
  std::string out(n, '\0');
  gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
  return out;
}

std::string randHex(size_t n) { return hexEncode(randomBytes(n)); }
