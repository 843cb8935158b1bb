#include "transport/kcptun/crypt.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace drovane::transport::kcptun {
namespace {

std::string hex(std::span<const std::uint8_t> p) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : p) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t from) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Vectors from `openssl enc -aes-256-cfb` and `-des-ede3-cfb` with the
// fixed IV, key 00 01 02 ..., plaintext 100..139 (a partial last block).
TEST(KcpCrypt, CfbMatchesOpenSsl) {
  struct Case {
    const char* name;
    std::size_t key;
    const char* want;
  };
  const Case cases[] = {
      {"aes", 32, "71af597468115f66d2d30ca8d60e5c5c2fd3d2fb907191f3f75cf8528886bc44ba4703edca94863d"},
      {"3des", 24, "8fbf91f438fb46422880baac5a1090adb0453fde3be2508b93816b5781d907d3f2c5dc6bcaeb7e94"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cipher = NewBlockCipher(c.name, iota_bytes(c.key, 0));
    ASSERT_TRUE(cipher);
    auto data = iota_bytes(40, 100);
    CfbEncrypt(*cipher, data);
    EXPECT_EQ(hex(data), c.want);
    CfbDecrypt(*cipher, data);
    EXPECT_EQ(data, iota_bytes(40, 100));
  }
}

TEST(KcpCrypt, Pbkdf2Sha1MatchesRfc6070) {
  EXPECT_EQ(hex(Pbkdf2Sha1("password", "salt", 4096, 20)), "4b007901b765489abead49d926f721d065a429c1");
}

// Every packet form opens what it sealed, and refuses a packet changed
// anywhere or cut short.
TEST(KcpCrypt, EveryFormOpensWhatItSealedAndRefusesChanges) {
  const auto key = iota_bytes(32, 7);
  std::vector<std::pair<std::string, BlockPtr>> blocks;
  for (const char* n : {"aes", "aes-128", "aes-192", "tea", "xtea", "3des", "cast5", "blowfish", "twofish"})
    blocks.emplace_back(n, NewCfbBlock(NewBlockCipher(n, key)));
  blocks.emplace_back("none", NewNoneBlock());
  blocks.emplace_back("salsa20", NewSalsa20Block(key));
  blocks.emplace_back("xor", NewXorBlock(Pbkdf2Sha1(key, "table", 32, 1500)));
  blocks.emplace_back("aes-128-gcm", NewAesGcmBlock(key));
  const auto body = iota_bytes(300, 1);
  for (const auto& [name, b] : blocks) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(b);
    std::vector<std::uint8_t> p(b->HeaderSize() + body.size() + b->TagSize());
    std::copy(body.begin(), body.end(), p.begin() + static_cast<std::ptrdiff_t>(b->HeaderSize()));
    b->Seal(p);
    const auto sealed = p;
    if (name != "none") {
      EXPECT_EQ(std::search(p.begin(), p.end(), body.begin(), body.begin() + 16), p.end()) << "body in clear";
    }
    auto opened = b->Open(p);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), body.begin(), body.end()));
    for (std::size_t at : {std::size_t{0}, std::size_t{17}, sealed.size() / 2, sealed.size() - 1}) {
      auto bad = sealed;
      bad[at] ^= 0x40;
      // The CRC leaves the nonce out: a change there shows only where
      // the cipher carries it into the next 16-byte block (AES in CFB),
      // or through the tag.
      if (at < 16 && name.rfind("aes", 0) != 0) continue;
      EXPECT_FALSE(b->Open(bad)) << "changed at " << at;
    }
    auto shorter = std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 10);
    EXPECT_FALSE(b->Open(shorter));
  }
}

// Two seals of one body differ: each packet has its own nonce.
TEST(KcpCrypt, SealsDifferByTheirNonce) {
  auto b = NewCfbBlock(NewBlockCipher("aes", iota_bytes(32, 0)));
  std::vector<std::uint8_t> p1(20 + 64, 0), p2(20 + 64, 0);
  b->Seal(p1);
  b->Seal(p2);
  EXPECT_NE(p1, p2);
  // Salsa20 keeps its 8-byte nonce in clear.
  auto s = NewSalsa20Block(iota_bytes(32, 0));
  std::vector<std::uint8_t> p(20 + 64, 0);
  s->Seal(p);
  auto nonce = std::vector<std::uint8_t>(p.begin(), p.begin() + 8);
  ASSERT_TRUE(s->Open(p));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), p.begin()));
}

}  // namespace
}  // namespace drovane::transport::kcptun
