// HPKE base mode against the published test vectors for DHKEM(X25519,
// HKDF-SHA256) with HKDF-SHA256 and AES-128-GCM or ChaCha20-Poly1305.

#include "platform/tls/hpke.h"

#include <gtest/gtest.h>

namespace platform::tls::hpke {
namespace {

// Takes bare hex without spaces. A last odd digit is ignored, and an empty string gives no bytes.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Everything but name and aead is hex text, decoded at use. ikm_e and ikm_r are the inputs to
// DeriveKeyPair; the other values are expected results, of which pk_r and sk_r also set up the two
// contexts.
struct Vector {
  const char* name;
  std::uint16_t aead;
  const char *ikm_e, *sk_e, *pk_e, *ikm_r, *sk_r, *pk_r;
  const char *shared, *key, *base_nonce, *exporter_secret;
  const char *ct0, *ct1;             // "Count-0" and "Count-1"
  const char *exp_empty, *exp_zero, *exp_test;  // 32 bytes for "", 00, "TestContext"
};

const Vector kVectors[] = {
    {"Aes128Gcm", kAeadAes128Gcm,
     "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
     "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
     "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
     "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d",
     "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc",
     "4531685d41d65f03dc48f6b8302c05b0",
     "56d890e5accaaf011cff4b7d",
     "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a",
     "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84",
     "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee",
     "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5",
     "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
    {"ChaCha20Poly1305", kAeadChaCha20Poly1305,
     "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
     "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
     "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7",
     "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91",
     "5c4d98150661b848853b547f",
     "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28",
     "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c",
     "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e",
     "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69",
     "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
};

const Bytes kInfo = unhex("4f6465206f6e2061204772656369616e2055726e");  // "Ode on a Grecian Urn"
// 29 bytes long, so each expected ciphertext is 29 + 16 = 45 bytes with its tag.
const Bytes kPlain = unhex("4265617574792069732074727574682c20747275746820626561757479");

// Holds no state; it only carries the vector into the test.
class HpkeVectors : public ::testing::TestWithParam<Vector> {};

// Checks the stages in the order they depend on each other: key pairs, the sender's context,
// ciphertexts, the recipient, exports. The first mismatch therefore points at the stage that
// broke.
TEST_P(HpkeVectors, KeysContextSealOpenAndExport) {
  const auto& v = GetParam();
  auto e = DeriveKeyPair(unhex(v.ikm_e));
  auto r = DeriveKeyPair(unhex(v.ikm_r));
  // Both results are dereferenced next, so a failure has to end the test here.
  ASSERT_TRUE(e && r);
  EXPECT_EQ(e->private_key, unhex(v.sk_e));
  EXPECT_EQ(e->public_key, unhex(v.pk_e));
  EXPECT_EQ(r->private_key, unhex(v.sk_r));
  EXPECT_EQ(r->public_key, unhex(v.pk_r));

  // Passing ikm_e fixes the ephemeral key, which is why enc can be compared with pk_e.
  auto s = Context::SetupBaseS(kKdfHkdfSha256, v.aead, unhex(v.pk_r), kInfo, unhex(v.ikm_e));
  ASSERT_TRUE(s) << s.error().text;
  // These are references into s, so s must outlive them; sealing changes the sender held there.
  auto& [enc, sender] = *s;
  EXPECT_EQ(enc, unhex(v.pk_e));
  EXPECT_EQ(sender.shared_secret(), unhex(v.shared));
  EXPECT_EQ(sender.key(), unhex(v.key));
  EXPECT_EQ(sender.base_nonce(), unhex(v.base_nonce));
  EXPECT_EQ(sender.exporter_secret(), unhex(v.exporter_secret));
  // The order matters: the first call seals under sequence 0 and the second under sequence 1.
  auto c0 = sender.Seal(AsBytes("Count-0"), kPlain);
  auto c1 = sender.Seal(AsBytes("Count-1"), kPlain);
  ASSERT_TRUE(c0 && c1);
  EXPECT_EQ(*c0, unhex(v.ct0));
  EXPECT_EQ(*c1, unhex(v.ct1));

  // The recipient gets only enc, its private key and the info, and has to arrive at the same keys.
  auto recv = Context::SetupBaseR(kKdfHkdfSha256, v.aead, enc, unhex(v.sk_r), kInfo);
  ASSERT_TRUE(recv) << recv.error().text;
  // A damaged message fails and does not move the sequence on.
  Bytes bad = *c0;
  // Byte 3 lies in the encrypted text, as the tag only starts at byte 29.
  bad[3] ^= 1;
  EXPECT_FALSE(recv->Open(AsBytes("Count-0"), bad));
  // An intact ciphertext with the wrong additional data fails too. The sequence is still 0 after
  // both failures, so the next call opens c0.
  EXPECT_FALSE(recv->Open(AsBytes("Count-1"), *c0));
  auto p0 = recv->Open(AsBytes("Count-0"), *c0);
  ASSERT_TRUE(p0);
  EXPECT_EQ(*p0, kPlain);
  // Out of order: the second message under the first's number fails.
  EXPECT_FALSE(recv->Open(AsBytes("Count-0"), *c0));
  // The failed repeat left the sequence at 1, the number c1 was sealed under.
  auto p1 = recv->Open(AsBytes("Count-1"), *c1);
  ASSERT_TRUE(p1);
  EXPECT_EQ(*p1, kPlain);

  // Exports are taken from either side after two messages: both hold the same exporter secret, and
  // the message count plays no part. An empty context and a single zero byte give different
  // outputs.
  EXPECT_EQ(sender.Export({}, 32), unhex(v.exp_empty));
  EXPECT_EQ(recv->Export(unhex("00"), 32), unhex(v.exp_zero));
  EXPECT_EQ(sender.Export(AsBytes("TestContext"), 32), unhex(v.exp_test));
}

// The vector's name becomes part of the test name, where GoogleTest wants letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rfc9180, HpkeVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hpke, WrongKeyOrInfoCannotOpenAndBadInputsFail) {
  auto r = GenerateKeyPair();
  auto other = GenerateKeyPair();
  ASSERT_TRUE(r && other);
  auto s = Context::SetupBaseS(kKdfHkdfSha256, kAeadAes128Gcm, r->public_key, AsBytes("info"));
  ASSERT_TRUE(s);
  auto ct = s->second.Seal(AsBytes("aad"), AsBytes("hello"));
  ASSERT_TRUE(ct);
  // Setup succeeds with the wrong private key because any valid key gives some agreement. Only
  // Open can notice, when the tag does not fit.
  auto wrong_key = Context::SetupBaseR(kKdfHkdfSha256, kAeadAes128Gcm, s->first, other->private_key, AsBytes("info"));
  ASSERT_TRUE(wrong_key);
  EXPECT_FALSE(wrong_key->Open(AsBytes("aad"), *ct));
  // The info differs in one character, a zero for the letter o, which changes the key and the
  // nonce but not the agreement.
  auto wrong_info = Context::SetupBaseR(kKdfHkdfSha256, kAeadAes128Gcm, s->first, r->private_key, AsBytes("inf0"));
  ASSERT_TRUE(wrong_info);
  EXPECT_FALSE(wrong_info->Open(AsBytes("aad"), *ct));
  auto right = Context::SetupBaseR(kKdfHkdfSha256, kAeadAes128Gcm, s->first, r->private_key, AsBytes("info"));
  ASSERT_TRUE(right);
  // The additional data differs only in case. The failure does not advance the sequence, so the
  // correct call after it still opens message 0.
  EXPECT_FALSE(right->Open(AsBytes("aaD"), *ct));
  EXPECT_TRUE(right->Open(AsBytes("aad"), *ct));
  // A small-order point, a short key and unknown suites are refused.
  EXPECT_FALSE(Context::SetupBaseS(kKdfHkdfSha256, kAeadAes128Gcm, Bytes(32, 0), {}));
  // 31 bytes fail the length check in x25519, before libcrypto sees the key.
  EXPECT_FALSE(Context::SetupBaseS(kKdfHkdfSha256, kAeadAes128Gcm, Bytes(31, 9), {}));
  // The public key is good in this call and the next, so the refusal comes from SupportedSuite:
  // once for the KDF, once for the AEAD.
  EXPECT_FALSE(Context::SetupBaseS(0x0002, kAeadAes128Gcm, r->public_key, {}));
  EXPECT_FALSE(Context::SetupBaseS(kKdfHkdfSha256, 0x0002, r->public_key, {}));
  // One byte short of a tag, so Open refuses it before any decryption.
  EXPECT_FALSE(right->Open({}, Bytes(15, 0)));
}

}  // namespace
}  // namespace platform::tls::hpke
