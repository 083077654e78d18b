#include "util/crypto.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <mutex>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#include <ntsecapi.h>
#else
#include <sys/random.h>

#include <cerrno>
#endif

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

namespace {
// The system's own random source rather than libgcrypt's pool: on Windows the pool gathers
// its entropy through window-station and display calls (under Wine they start the display
// driver, a tenth of a second before the server can answer) and, once it exists, every hash
// opened polls it again. The pool is what is left should the system's source fail.
// On Windows the source is advapi32's RtlGenRandom, the C runtime's rand_s source: advapi32
// is loaded with the program, where bcrypt.dll would first have to be found and loaded (under
// Wine about 9 ms of every server start).
bool systemRandom(char* out, size_t n) {
#ifdef _WIN32
  for (size_t got = 0; got < n;) {
    ULONG chunk = ULONG(std::min<size_t>(n - got, 1u << 30));
    if (!RtlGenRandom(out + got, chunk)) return false;
    got += chunk;
  }
  return true;
#else
  for (size_t got = 0; got < n;) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
#endif
}
}  // namespace

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && !systemRandom(out.data(), n)) {
    initGcrypt();
    gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
  }
  return out;
}

std::string randHex(size_t n) { return hexEncode(randomBytes(n)); }

struct Sha256::State {
  gcry_md_hd_t h = nullptr;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  initGcrypt();
  gcry_md_open(&s_->h, GCRY_MD_SHA256, 0);
}

Sha256::~Sha256() {
  if (s_->h) gcry_md_close(s_->h);
}

void Sha256::update(const void* data, size_t n) {
  if (s_->h && n) gcry_md_write(s_->h, data, n);
}

std::string Sha256::hex() {
  if (!s_->h) return {};
  const unsigned char* d = gcry_md_read(s_->h, GCRY_MD_SHA256);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d), 32));
}

namespace {
// A little-endian byte string as a number.
gcry_mpi_t leNumber(std::string_view le) {
  std::string be(le.rbegin(), le.rend());
  gcry_mpi_t n = nullptr;
  if (gcry_mpi_scan(&n, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr)) return nullptr;
  return n;
}

// The 32-byte encoding of a point: y little-endian, the top bit holding x's low bit.
std::optional<std::string> encodePoint(gcry_mpi_point_t p, gcry_ctx_t ctx) {
  gcry_mpi_t x = gcry_mpi_new(0), y = gcry_mpi_new(0);
  std::optional<std::string> out;
  unsigned char be[32];
  size_t n = 0;
  if (gcry_mpi_ec_get_affine(x, y, p, ctx) == 0 && gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, y) == 0) {
    std::string le(32, '\0');
    for (size_t i = 0; i < n; ++i) le[i] = char(be[n - 1 - i]);
    if (gcry_mpi_test_bit(x, 0)) le[31] = char(le[31] | 0x80);
    out = le;
  }
  gcry_mpi_release(x);
  gcry_mpi_release(y);
  return out;
}

// Decodes a point as RFC 8032 (5.1.3) does, refusing the encodings that are not canonical:
// y (the low 255 bits) at or above the field prime, and x = 0 with the sign bit set (x is 0
// exactly for y = 1 and y = p - 1).
bool decodeCanonical(std::string_view enc, gcry_mpi_point_t out, gcry_ctx_t ctx) {
  std::string yBytes(enc);
  yBytes[31] = char(yBytes[31] & 0x7f);
  bool negative = (static_cast<unsigned char>(enc[31]) & 0x80) != 0;
  gcry_mpi_t y = leNumber(yBytes), prime = gcry_mpi_ec_get_mpi("p", ctx, 1), yPlusOne = gcry_mpi_new(0);
  gcry_mpi_t raw = gcry_mpi_set_opaque_copy(nullptr, enc.data(), 256);
  bool ok = y && prime && raw && gcry_mpi_cmp(y, prime) < 0;
  if (ok && negative) {
    gcry_mpi_add_ui(yPlusOne, y, 1);
    ok = gcry_mpi_cmp_ui(y, 1) != 0 && gcry_mpi_cmp(yPlusOne, prime) != 0;
  }
  ok = ok && gcry_mpi_ec_decode_point(out, raw, ctx) == 0;
  gcry_mpi_release(raw);
  gcry_mpi_release(yPlusOne);
  gcry_mpi_release(prime);
  gcry_mpi_release(y);
  return ok;
}
}  // namespace

// Plain Ed25519 verification (RFC 8032, the cofactorless equation [S]B - [k]A == R, R
// compared in its encoding). Built from libgcrypt's curve arithmetic rather than its
// S-expression interface, which limits a data item to 65535 bytes: a release manifest is
// often longer. k = SHA-512(R || A || M) is computed over the message as it stands. S must
// be below the group order and A canonically encoded; a non-canonical R never equals the
// encoding computed.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  initGcrypt();
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519")) return false;
  gcry_mpi_t order = gcry_mpi_ec_get_mpi("n", ctx, 1);
  gcry_mpi_point_t base = gcry_mpi_ec_get_point("g", ctx, 1);
  gcry_mpi_point_t a = gcry_mpi_point_new(0), sb = gcry_mpi_point_new(0), ka = gcry_mpi_point_new(0);
  gcry_mpi_t s = leNumber(signature.substr(32)), k = nullptr;
  gcry_md_hd_t md = nullptr;
  bool ok = false;
  if (order && base && s && gcry_mpi_cmp(s, order) < 0 && decodeCanonical(publicKey, a, ctx) &&
      gcry_md_open(&md, GCRY_MD_SHA512, 0) == 0) {
    gcry_md_write(md, signature.data(), 32);
    gcry_md_write(md, publicKey.data(), 32);
    gcry_md_write(md, message.data(), message.size());
    const unsigned char* h = gcry_md_read(md, GCRY_MD_SHA512);
    k = leNumber(std::string_view(reinterpret_cast<const char*>(h), 64));
    if (k) {
      gcry_mpi_mod(k, k, order);
      gcry_mpi_ec_mul(sb, s, base, ctx);
      gcry_mpi_ec_mul(ka, k, a, ctx);
      gcry_mpi_ec_sub(sb, sb, ka, ctx);
      auto r = encodePoint(sb, ctx);
      ok = r && *r == signature.substr(0, 32);
    }
  }
  gcry_md_close(md);
  gcry_mpi_release(k);
  gcry_mpi_release(s);
  gcry_mpi_point_release(a);
  gcry_mpi_point_release(sb);
  gcry_mpi_point_release(ka);
  gcry_mpi_point_release(base);
  gcry_mpi_release(order);
  gcry_ctx_release(ctx);
  return ok;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  initGcrypt();
  std::string out(32, '\0');
  gcry_mac_hd_t h = nullptr;
  if (gcry_mac_open(&h, GCRY_MAC_HMAC_SHA256, 0, nullptr)) return std::string();
  size_t len = out.size();
  bool ok = !gcry_mac_setkey(h, key.data(), key.size()) && !gcry_mac_write(h, message.data(), message.size()) &&
            !gcry_mac_read(h, out.data(), &len) && len == 32;
  gcry_mac_close(h);
  return ok ? out : std::string();
}

namespace {
constexpr size_t kGcmTag = 16;

// A GCM cipher keyed, with its nonce and additional data given; null on any failure.
gcry_cipher_hd_t gcmStart(std::string_view key, std::string_view nonce, std::string_view aad) {
  initGcrypt();
  if (key.size() != 32 || nonce.size() != 12) return nullptr;
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) return nullptr;
  if (gcry_cipher_setkey(h, key.data(), key.size()) || gcry_cipher_setiv(h, nonce.data(), nonce.size()) ||
      gcry_cipher_authenticate(h, aad.data(), aad.size())) {
    gcry_cipher_close(h);
    return nullptr;
  }
  return h;
}
}  // namespace

std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain) {
  gcry_cipher_hd_t h = gcmStart(key, nonce, aad);
  if (!h) return std::string();
  std::string out(plain.size() + kGcmTag, '\0');
  gcry_cipher_final(h);
  bool ok = !gcry_cipher_encrypt(h, out.data(), plain.size(), plain.data(), plain.size()) &&
            !gcry_cipher_gettag(h, out.data() + plain.size(), kGcmTag);
  gcry_cipher_close(h);
  return ok ? out : std::string();
}

std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                                      std::string_view sealed) {
  if (sealed.size() < kGcmTag) return std::nullopt;
  gcry_cipher_hd_t h = gcmStart(key, nonce, aad);
  if (!h) return std::nullopt;
  size_t n = sealed.size() - kGcmTag;
  std::string out(n, '\0');
  gcry_cipher_final(h);
  bool ok = !gcry_cipher_decrypt(h, out.data(), n, sealed.data(), n) &&
            !gcry_cipher_checktag(h, sealed.data() + n, kGcmTag);
  gcry_cipher_close(h);
  if (!ok) return std::nullopt;
  return out;
}
