// Signature checks and version comparison of the release manifest.
#include <gtest/gtest.h>

#include "integrity/manifest.hpp"
#include "util/codec.hpp"
#include "util/crypto.hpp"

namespace {
std::string unhex(const char* h) { return *hexDecode(h); }

// The first two test vectors of RFC 8032 (Ed25519, empty and one-byte message).
const std::string kPub1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kSig1 = unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b");
const std::string kPub2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kSig2 = unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
    "b00d291612bb0c00");
}  // namespace

TEST(Ed25519, KnownVectors) {
  EXPECT_TRUE(ed25519Verify(kPub1, "", kSig1));
  EXPECT_TRUE(ed25519Verify(kPub2, "\x72", kSig2));
  EXPECT_FALSE(ed25519Verify(kPub2, "\x73", kSig2));
  EXPECT_FALSE(ed25519Verify(kPub1, "\x72", kSig2));
  EXPECT_FALSE(ed25519Verify(kPub2.substr(1), "\x72", kSig2));
  EXPECT_FALSE(ed25519Verify(kPub2, "\x72", kSig2.substr(1)));
}

// Edge cases of the encodings and the equation [S]B = R + [k]A, as RFC 8032 checks them (no
// cofactor). The identity point I (y = 1) is of small order: with S = 0 and R = I, A = I
// meets the equation for any message.
TEST(Ed25519, EdgeCaseVectors) {
  const std::string id = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const std::string idPlusP = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // y = p + 1
  const std::string idNegZero = unhex("0100000000000000000000000000000000000000000000000000000000000080");  // x = -0
  const std::string zero(32, '\0'), one = id;  // S = 1 has the same bytes as I
  const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L
  const std::string r1 = kSig1.substr(0, 32);
  struct Case {
    const char* name;
    std::string key, sig;
    bool ok;
  } cases[] = {
      // S + kL names the same point [S]B; only S < L is accepted.
      {"S+L", kPub1, r1 + unhex("4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b"), false},
      {"S+2L", kPub1, r1 + unhex("39606ecfc469605c735828b6d9ec7295d25bf5f0595bbe24655141438e7a102b"), false},
      {"S+8L", kPub1, r1 + unhex("c75731fd62bcce6c7905f68711c8ac12d35bf5f0595bbe24655141438e7a108b"), false},
      {"S+15L", kPub1, r1 + unhex("4223ea871b724fd5554fbbfc279dc5a4d35bf5f0595bbe24655141438e7a10fb"), false},
      {"S+L in 33 bytes", kPub1, kSig1 + "\x01", false},
      {"small A and R, S = 0", id, id + zero, true},
      {"small A and R, S = L", id, id + order, false},
      {"small A and R, S = 1", id, id + one, false},
      {"non-canonical A (y = p + 1)", idPlusP, id + zero, false},
      {"non-canonical A (x = -0)", idNegZero, id + zero, false},
      {"non-canonical R (y = p + 1)", id, idPlusP + zero, false},
      {"non-canonical R (x = -0)", id, idNegZero + zero, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ed25519Verify(c.key, "any message", c.sig), c.ok) << c.name;
}

TEST(Ed25519, VerifyAnyPassesOverUnusableKeys) {
  std::string k1 = base64Encode(kPub1), k2 = base64Encode(kPub2);
  EXPECT_TRUE(verifyAny({"not base64", base64Encode("short"), k2}, "\x72", kSig2));
  EXPECT_TRUE(verifyAny({k1, k2}, "", kSig1));
  EXPECT_FALSE(verifyAny({k1}, "\x72", kSig2));
  EXPECT_FALSE(verifyAny({}, "\x72", kSig2));
  EXPECT_FALSE(verifyAny({k2}, "\x72", kSig2.substr(0, 63)));
}

TEST(Manifest, RefusesWhatNoReleaseKeySigned) {
  // The build's keys are its own; a signature by any other key, or none, fails first.
  EXPECT_EQ(parseManifestAs("{}", base64Encode(kSig1), "orvellaplus").error().text, kBadSignature);
  EXPECT_EQ(parseManifestAs("{}", "", "orvellaplus").error().text, kBadSignature);
  EXPECT_EQ(releaseKeys().size(), 2u);
  for (const auto& k : releaseKeys()) EXPECT_EQ(base64Decode(k).value_or("").size(), 32u) << k;
}

TEST(VerCmp, ComparesByValue) {
  struct Case {
    const char *a, *b;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"1.10", "1.9", 1},
                                         {"1.2", "1.2.0", 0},
                                         {"2", "10", -1},
                                         {"1.x", "1.0", 0},
                                         {"1.0.0", "1.0.1", -1},
                                         {"", "0", 0},
                                         {"007", "7", 0},
                                         {"1.99999999999999999999", "1.99999999999999999998", 1},
                                         {"18446744073709551616", "18446744073709551615", 1},
                                         {"100000000000000000000", "9", 1},
                                         {"1.-1", "1.0", 0},
                                         {"1..2", "1.0.2", 0}}) {
    EXPECT_EQ(verCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(verCmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}
