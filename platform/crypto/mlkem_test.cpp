// ML-KEM-768 against vectors computed with npm @noble/post-quantum 0.7.1
// (deterministic key generation from a seed, encapsulation with a fixed
// message, decapsulation of a ciphertext with one flipped bit).

#include "platform/crypto/mlkem.h"

#include <gtest/gtest.h>

#include "platform/crypto/test_hex.h"
#include <openssl/evp.h>

#include <string>

namespace platform::crypto {
namespace {


// Shortens keys and ciphertexts of 1088 to 2400 bytes to a digest that fits in the vector table.
std::string sha256_hex(std::span<const std::uint8_t> b) {
  std::uint8_t out[32];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), out, &len, EVP_sha256(), nullptr);
  return TestHex(out);
}

// Seed start and message byte are the only inputs; the other fields are expected results, hashed
// for the long values and plain hex for the two 32-byte secrets.
struct Vector {
  std::uint8_t seed_start;  // seed bytes are seed_start, seed_start+1, ...
  std::uint8_t msg_byte;    // the message is 32 of these
  const char* ek_sha256;
  const char* dk_sha256;
  const char* ct_sha256;
  const char* shared;
  const char* rejected;  // decapsulating the ciphertext with byte 5 flipped in bit 0
};

const Vector kVectors[] = {
    {0x00, 0x42, "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9",
     "dac268bde6a8dd238e9887117d6b664e7a7a9350ad6b7c08a948e504809572a5",
     "9c7b2f8d05c70575ec03ed8f93b7bb298e1506b97e54e5e885748965b1466f1c",
     "b83e7f23b33f909715c7a50b0d4b1f6684d53e1f4b9056f803b29f058ccb5566",
     "1b50706193a7aa7fd97687e1cdfe4bd50d05fc8aa8164f688a28f7b5df7b2d24"},
    {0x80, 0x07, "47922d0734559ff7695d5ae2e2d63837cd51a2c1ebc67b6f8ba2843252c030c6",
     "455bbdd27cc9fe080d2c963e89075a73782bc21ab22b5ed791f9de97ff3f311d",
     "0137c1a022ab54cd8498070cfab8bb3ea579b752951cf36dcf5bf63f5df2e40c",
     "2a8c531f09c0b9774f0b6c6b28a4cda2afc7f139bafa47c555ceabb3341e000a",
     "95189ed6b3817065f5c6e299dfa2e0d8d39d4eefa06efb0b7b09cd6bc09eacf4"},
};

TEST(MlKem768, MatchesNobleVectors) {
  for (const auto& v : kVectors) {
    std::array<std::uint8_t, 64> seed;
    // The second vector runs from 0x80 to 0xbf. The first 32 bytes feed the key derivation and the
    // last 32 become the rejection secret z.
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(v.seed_start + i);
    std::array<std::uint8_t, 32> m;
    m.fill(v.msg_byte);
    auto kp = MlKem768KeyGen(seed);
    EXPECT_EQ(sha256_hex(kp.public_key), v.ek_sha256);
    EXPECT_EQ(sha256_hex(kp.secret_key), v.dk_sha256);
    auto enc = MlKem768Encapsulate(kp.public_key, m);
    // Stops the test here on an empty result, since the lines below dereference it.
    ASSERT_TRUE(enc);
    EXPECT_EQ(sha256_hex(enc->ciphertext), v.ct_sha256);
    EXPECT_EQ(TestHex(enc->shared), v.shared);
    auto dec = MlKem768Decapsulate(kp.secret_key, enc->ciphertext);
    ASSERT_TRUE(dec);
    EXPECT_EQ(TestHex(*dec), v.shared);
    auto bad = enc->ciphertext;
    bad[5] ^= 1;
    auto rej = MlKem768Decapsulate(kp.secret_key, bad);
    // A damaged ciphertext of the right length still yields a key, not an empty result; only its
    // value shows the rejection.
    ASSERT_TRUE(rej);
    EXPECT_EQ(TestHex(*rej), v.rejected);
  }
}

TEST(MlKem768, RandomRoundTripsAndBadInputs) {
  for (int i = 0; i < 3; ++i) {
    auto kp = MlKem768KeyGen();
    auto enc = MlKem768Encapsulate(kp.public_key);
    ASSERT_TRUE(enc);
    // Random keys have no expected bytes, so the check is that both sides agree.
    EXPECT_EQ(*MlKem768Decapsulate(kp.secret_key, enc->ciphertext), enc->shared);
  }
  auto kp = MlKem768KeyGen();
  // A coefficient of q or more fails the modulus check.
  auto ek = kp.public_key;
  ek[0] = 0xff;
  // Together with the 0xff this makes the first 12-bit coefficient 0xfff = 4095. The OR leaves the
  // high four bits alone, as they belong to the second coefficient.
  ek[1] |= 0x0f;
  EXPECT_FALSE(MlKem768Encapsulate(ek));
  EXPECT_FALSE(MlKem768Encapsulate(std::span<const std::uint8_t>(kp.public_key).first(100)));
  // The public key merely supplies 1000 bytes here; a ciphertext must have 1088, so the length
  // alone is refused.
  EXPECT_FALSE(MlKem768Decapsulate(kp.secret_key, std::span<const std::uint8_t>(kp.public_key).first(1000)));
}

}  // namespace
}  // namespace platform::crypto
