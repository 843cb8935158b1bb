/*
 * Checks the cipher choice from the outside: Kdf against known vectors, then PickCipher by name,
 * by key size and by the warning it logs. PickCipher returns only the base type, so the tests use
 * dynamic_cast to see which concrete cipher came back and to read its key. Keys derived from a
 * password are compared with Kdf's own output, so those cases rely on the vector test for the
 * derivation itself.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "transport/shadowsocks/testutil.h"

namespace drovane::transport::shadowsocks {
namespace {

using namespace ::drovane::transport::shadowsocks::testing;

// Builds the string from a byte range, so a zero byte in a vector's password does not end it
// early.
std::string text(const char* hex) {
  auto b = unhex(hex);
  return std::string(b.begin(), b.end());
}

TEST(ShadowsocksKdf, KnownAnswers) {
  for (const auto& v : kKdfVectors) {
    SCOPED_TRACE(v.key);
    EXPECT_EQ(Kdf(text(v.password), static_cast<std::size_t>(v.n)), unhex(v.key));
  }
  EXPECT_TRUE(Kdf("password", 0).empty());
  // 24 bytes: the first digest, then the first half of the next one.
  const auto k32 = Kdf("password", 32);
  // 24 is not a multiple of the 16-byte digest, so this covers the cut in the middle of a block.
  EXPECT_EQ(Kdf("password", 24), std::vector<std::uint8_t>(k32.begin(), k32.begin() + 24));
}

TEST(ShadowsocksPickCipher, Table) {
  const struct {
    const char* name;
    // A kind that is none of the three words falls to the last branch below and is compared with
    // the error text as a whole.
    const char* kind;  // "aead", "stream", "dummy" or the error text
    std::size_t key_size;
  } cases[] = {
      {"aes-128-gcm", "aead", 16},
      {"AeS-128-gCm", "aead", 16},
      {"AEAD_AES_128_GCM", "aead", 16},
      {"aes-192-gcm", "aead", 24},
      {"aes-256-gcm", "aead", 32},
      {"aes-128-ccm", "aead", 16},
      {"aead_aes_256_ccm", "aead", 32},
      {"chacha20-ietf-poly1305", "aead", 32},
      {"xchacha20-ietf-poly1305", "aead", 32},
      {"xchacha8-ietf-poly1305", "aead", 32},
      {"chacha20-ietf", "stream", 32},
      {"chacha20", "stream", 32},
      {"xchacha20", "stream", 32},
      {"aes-128-cfb", "stream", 16},
      {"aes-256-ctr", "stream", 32},
      {"rc4-md5", "stream", 16},
      {"dummy", "dummy", 0},
      {"DUMMY", "dummy", 0},
      {"none", "cipher not supported", 0},
      {"", "cipher not supported", 0},
      {"aes-128-gcm-siv", "cipher not supported", 0},
      {"chacha8-ietf-poly1305", "aead", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty key makes PickCipher derive one from "secret", which is what the Key() checks rely
    // on.
    auto r = PickCipher(c.name, {}, "secret");
    const std::string want = c.kind;
    if (want == "aead") {
      ASSERT_TRUE(r) << r.error().text();
      auto* a = dynamic_cast<const AeadCipher*>(r->get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Key(), Kdf("secret", c.key_size));
      EXPECT_EQ(a->Aead()->KeySize(), c.key_size);
    } else if (want == "stream") {
      ASSERT_TRUE(r) << r.error().text();
      auto* s = dynamic_cast<const StreamCipher*>(r->get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Key(), Kdf("secret", c.key_size));
    } else if (want == "dummy") {
      ASSERT_TRUE(r);
      EXPECT_NE(dynamic_cast<const DummyCipher*>(r->get()), nullptr);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), want);
    }
  }
  auto ietf = PickCipher("chacha20-ietf", {}, "x");
  // "chacha20" and "chacha20-ietf" both take 32-byte keys, so the key check cannot tell them
  // apart; the 12-byte IV identifies the IETF variant.
  EXPECT_EQ(dynamic_cast<const StreamCipher&>(**ietf).IVSize(), 12u);
}

TEST(ShadowsocksPickCipher, KeysAndRefusals) {
  const std::vector<std::uint8_t> k16(16, 1), k32(32, 2);
  // A 16-byte key would suit the AES-128 rows that share these makers, so the refusal shows that
  // the size is held to the named row.
  EXPECT_EQ(PickCipher("AES-256-GCM", k16, "pw").error().text(), "key size error: need 32 bytes");
  EXPECT_EQ(PickCipher("aes-256-cfb", k16, "pw").error().text(), "key size error: need 32 bytes");
  auto given = PickCipher("AES-256-GCM", k32, "ignored");
  ASSERT_TRUE(given);
  // The stored key equals the given bytes, so the password played no part.
  EXPECT_EQ(dynamic_cast<const AeadCipher&>(**given).Key(), k32);
  // Names this build lacks are refused by name on both sides; others are not.
  EXPECT_EQ(Unavailable("aegis-256").text(), "cipher aegis-256 is not available in this build");
  EXPECT_FALSE(Unavailable("2022-blake3-aes-128-ccm"));
  EXPECT_FALSE(Unavailable("chacha8-ietf-poly1305"));
  EXPECT_FALSE(Unavailable("AEGIS-256"));
  // The 2022 methods take their keys as they are, by their exact names only.
  for (const char* m : {"2022-blake3-aes-128-gcm", "2022-BLAKE3-AES-256-GCM"}) {
    auto r = PickCipher(m, {}, "pw");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kCipherNotSupported)) << r.error().text();
  }
}

TEST(ShadowsocksPickCipher, StreamCiphersWarn) {
  // Must exist before the first PickCipher call in order to catch its output.
  kalvento::testing::LogCapture logs;
  ASSERT_TRUE(PickCipher("aes-128-gcm", {}, "pw"));
  // Checked before the stream cipher is picked, since the count below would otherwise include that
  // warning.
  EXPECT_EQ(logs.Count("no integrity protection", drovane::log::LogLevel::Warning), 0);
  ASSERT_TRUE(PickCipher("aes-128-cfb", {}, "pw"));
  EXPECT_EQ(logs.Count("stream cipher AES-128-CFB has no integrity protection", drovane::log::LogLevel::Warning), 1);
}

}  // namespace
}  // namespace drovane::transport::shadowsocks
