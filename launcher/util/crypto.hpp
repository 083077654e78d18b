#pragma once
// Hashes, signatures and random bytes through libgcrypt.
#include <memory>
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
