// X25519 public keys by the Edwards tables against RFC 7748's vectors and
// against libsodium's Montgomery ladder over random and edge scalars.

#include "platform/crypto/x25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace {

using Key = std::array<std::uint8_t, 32>;

Key fromHex(const std::string& h) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return k;
}

Key publicOf(const Key& priv) {
  Key pub{};
  X25519PublicKey(pub, priv);
  return pub;
}

Key ladder(const Key& priv) {
  Key pub{};
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

TEST(X25519, KnownAnswers) {
  struct Case {
    const char* priv;
    const char* pub;
  };
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) EXPECT_EQ(TestHex(publicOf(fromHex(c.priv))), c.pub) << c.priv;
}

TEST(X25519, SameAsTheLadder) {
  ASSERT_GE(sodium_init(), 0);
  // Edge scalars: all zero (libsodium's Edwards path refuses it), all
  // ones, the bits clamping clears or sets, and single bytes.
  std::vector<Key> keys;
  keys.push_back(Key{});
  Key ones;
  ones.fill(0xff);
  keys.push_back(ones);
  for (int i = 0; i < 32; ++i) {
    Key k{};
    k[i] = static_cast<std::uint8_t>(1u << (i % 8));
    keys.push_back(k);
    Key m = ones;
    m[i] = 0;
    keys.push_back(m);
  }
  for (int i = 0; i < 4000; ++i) {
    Key k;
    randombytes_buf(k.data(), k.size());
    keys.push_back(k);
  }
  int differ = 0;
  for (const auto& k : keys) {
    if (publicOf(k) != ladder(k) && ++differ <= 5) ADD_FAILURE() << "scalar " << TestHex(k);
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace platform::crypto
