#pragma once
// Hashes, signatures, MACs and authenticated encryption through libgcrypt; random bytes from
// the system's source.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

std::string sha256(std::string_view bytes);     // 32 raw bytes
std::string sha256Hex(std::string_view bytes);  // 64 lower-case hex characters
std::string randomBytes(size_t n);              // from the strong random source
std::string randHex(size_t n);                  // n random bytes as 2n lower-case hex characters

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  std::string hex();  // the digest of everything given; ends the hash

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Plain Ed25519 (no pre-hash, no context): a 32-byte public key, a 64-byte signature.
// Wrong lengths give false.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// HMAC-SHA256 of the message under the key: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view message);
// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext. The key
// must be 32 bytes and the nonce 12. open gives nothing when the tag does not match (a
// changed text, another key, nonce or additional data) or the input is shorter than a tag.
std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain);
std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                                      std::string_view sealed);
