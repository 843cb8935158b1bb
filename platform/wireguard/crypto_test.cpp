#include "platform/wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wireguard/device.h"

namespace kalvento::wireguard {
namespace {

std::string Hex(Bytes b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::vector<std::uint8_t> Seq(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

// Expected values from python3's hashlib and hmac modules.
TEST(WireguardCrypto, Blake2sFormsMatchHashlib) {
  struct Case {
    std::size_t len;
    const char* hash;
    const char* mac16;   // key bytes 0..31, digest 16
    const char* keyed32; // key bytes 0..15, digest 32
    const char* hmac;    // key bytes 0..31
  };
  const Case cases[] = {
      {0, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9", "9536f9b267655743dee97b8a670f9f53",
       "fcfc1128807d157b01adec1ebe0a0927e5ac0ea65000fcec0852218dbb147106",
       "e2641d24dfa8dd89e8cb77f1cdc77d8c006e5bebdfc4d6a3a3a6f8d5b7586fb0"},
      {200, "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741", "42a6f8ff590af21b512e9e088257aa34",
       "27064fea2cfcbc48cff3127060c3b9d071ac4debe6b44ae60537afa6d23720f2",
       "543eec9b22646365ef782d72dae137cc761d018005f8d33d0f20bfbd01e62974"},
  };
  auto key = Seq(32);
  for (const auto& c : cases) {
    auto m = Seq(c.len);
    EXPECT_EQ(Hex(Hash(m)), c.hash) << c.len;
    EXPECT_EQ(Hex(KeyedMac(key, m)), c.mac16) << c.len;
    EXPECT_EQ(Hex(KeyedHash(Bytes(key.data(), 16), m)), c.keyed32) << c.len;
    EXPECT_EQ(Hex(Hmac(key, m)), c.hmac) << c.len;
  }
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  // Two parts hash as their concatenation.
  EXPECT_EQ(Hex(Hash(Bytes(abc, 1), Bytes(abc + 1, 2))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(Hex(KeyedMac(key, Bytes(abc, 2), Bytes(abc + 2, 1))), "61ba5f165c194692e09d12520cc4c74a");
  Key t1, t2, t3;
  Kdf(key, abc, &t1, &t2, &t3);
  EXPECT_EQ(Hex(t1), "c67e0b211ebf48c12c6d41da8fcee207d4c325a8c30f054d97401b14ed212f9f");
  EXPECT_EQ(Hex(t2), "923b032867c597d1df124053325e553b104bf3b76180a46e0c21b44001ec50f6");
  EXPECT_EQ(Hex(t3), "73e5eae9c5d230ea6becb29ab8a49f627aff1eb27586b938a71ae090d4c7a184");
}

TEST(WireguardCrypto, X25519AndAeadRoundTrip) {
  // RFC 7748 section 6.1.
  Key a = *KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key b = *KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(PublicKey(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key s1, s2;
  ASSERT_TRUE(Dh(a, PublicKey(b), &s1));
  ASSERT_TRUE(Dh(b, PublicKey(a), &s2));
  EXPECT_EQ(Hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  Key zero{};
  EXPECT_FALSE(Dh(a, zero, &s1)) << "a low-order point gives no shared secret";

  auto msg = Seq(37);
  std::vector<std::uint8_t> sealed(msg.size() + kTagSize), opened(msg.size());
  Seal(s1, 7, msg, Bytes(msg.data(), 3), sealed.data());
  EXPECT_TRUE(Open(s1, 7, sealed, Bytes(msg.data(), 3), opened.data()));
  EXPECT_EQ(opened, msg);
  EXPECT_FALSE(Open(s1, 8, sealed, Bytes(msg.data(), 3), opened.data())) << "other counter";
  sealed[5] ^= 1;
  EXPECT_FALSE(Open(s1, 7, sealed, Bytes(msg.data(), 3), opened.data())) << "flipped bit";

  std::vector<std::uint8_t> nonce(24, 9), xs(16 + kTagSize), xo(16);
  XSeal(s1, nonce, Bytes(msg.data(), 16), Bytes(msg.data(), 16), xs.data());
  EXPECT_TRUE(XOpen(s1, nonce, xs, Bytes(msg.data(), 16), xo.data()));
  EXPECT_TRUE(std::equal(xo.begin(), xo.end(), msg.begin()));
  EXPECT_FALSE(XOpen(s1, nonce, xs, Bytes(msg.data() + 1, 16), xo.data())) << "other associated data";
}

TEST(WireguardCrypto, Tai64nAndKeyEncodings) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  auto l = Tai64n(t);
  EXPECT_EQ(Hex(l), "400000006553f10a" "07000000");
  EXPECT_LT(Hex(Tai64n(t)), Hex(Tai64n(t + std::chrono::milliseconds(20))));
  Key k = *KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(KeyFromBase64(KeyToBase64(k)), k);
  EXPECT_FALSE(KeyFromHex("zz076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_FALSE(KeyFromHex("77"));
  EXPECT_FALSE(KeyFromBase64("short="));
}

TEST(WireguardReplay, WindowOf8128) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0));
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(2));
  EXPECT_TRUE(w.Accept(1));
  EXPECT_FALSE(w.Accept(1));
  EXPECT_TRUE(w.Accept(10000));
  EXPECT_TRUE(w.Accept(10000 - ReplayWindow::kWindowSize)) << "oldest counter inside the window";
  EXPECT_FALSE(w.Accept(10000 - ReplayWindow::kWindowSize - 1)) << "just outside";
  EXPECT_FALSE(w.Accept(2));
  EXPECT_TRUE(w.Accept(9999));
  // A jump far ahead clears every block.
  EXPECT_TRUE(w.Accept(1000000));
  EXPECT_TRUE(w.Accept(1000000 - 64));
  EXPECT_FALSE(w.Accept(1000000 - 64));
  EXPECT_FALSE(w.Accept(kRejectAfterMessages));
}

}  // namespace
}  // namespace kalvento::wireguard
