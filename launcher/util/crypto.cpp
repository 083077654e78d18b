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

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  initGcrypt();
  gcry_sexp_t key = nullptr, sig = nullptr, data = nullptr;
  bool ok = !gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                             int(publicKey.size()), publicKey.data()) &&
            !gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                             signature.data() + 32) &&
            !gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                             int(message.size()), message.data()) &&
            gcry_pk_verify(sig, data, key) == 0;
  gcry_sexp_release(key);
  gcry_sexp_release(sig);
  gcry_sexp_release(data);
  return ok;
}
