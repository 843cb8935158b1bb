/*
 * Checks the primitives against fixed vectors and against libsodium, then the timestamp, key text
 * and replay window helpers from device.h. Hex and FromHex convert between bytes and the literals,
 * and Seq supplies predictable input. The encryption tests pair each successful open with opens
 * that must fail after one input has changed. The replay test feeds one window a sequence of
 * counters, so each expectation there depends on the calls before it.
 */
#include "platform/wireguard/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/wireguard/device.h"

namespace kalvento::wireguard {
namespace {

// High nibble first and lower case, so strings of equal length sort in the same order as their
// bytes. The timestamp test relies on that.
std::string Hex(Bytes b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Bytes count up from 0 and would wrap to 0 after 255.
std::vector<std::uint8_t> Seq(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

// Takes two digits at a time, so "f333" gives f3 and 33. The i + 1 bound drops an odd last digit
// and also handles an empty string; std::stoi throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> FromHex(const std::string& h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// Expected values from python3's hashlib and hmac modules.
TEST(WireguardCrypto, Blake2sFormsMatchHashlib) {
  // One row gives a message length and the expected result of each of the four hash forms over
  // Seq(len).
  struct Case {
    std::size_t len;
    const char* hash;
    const char* mac16;   // key bytes 0..31, digest 16
    const char* keyed32; // key bytes 0..15, digest 32
    const char* hmac;    // key bytes 0..31
  };
  // Length 0 covers a message without data. Length 200 is three 64-byte blocks and 8 bytes more,
  // so full blocks and a partial one are both hashed.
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
    // Only the first 16 key bytes are used here, so keyed BLAKE2s is tested with a key shorter
    // than its 32-byte maximum.
    EXPECT_EQ(Hex(KeyedHash(Bytes(key.data(), 16), m)), c.keyed32) << c.len;
    EXPECT_EQ(Hex(Hmac(key, m)), c.hmac) << c.len;
  }
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  // Two parts hash as their concatenation.
  EXPECT_EQ(Hex(Hash(Bytes(abc, 1), Bytes(abc + 1, 2))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // A non-empty second part takes the extra MAC update that the loop above skips, since input2 is
  // empty there.
  EXPECT_EQ(Hex(KeyedMac(key, Bytes(abc, 2), Bytes(abc + 2, 1))), "61ba5f165c194692e09d12520cc4c74a");
  Key t1, t2, t3;
  // Asking for all three outputs runs the whole chain, in which each later key depends on the one
  // before it.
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
  // Each side combines its own private key with the other's public key, and both must reach the
  // same published secret.
  ASSERT_TRUE(Dh(a, PublicKey(b), &s1));
  ASSERT_TRUE(Dh(b, PublicKey(a), &s2));
  EXPECT_EQ(Hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  Key zero{};
  EXPECT_FALSE(Dh(a, zero, &s1)) << "a low-order point gives no shared secret";

  // 37 bytes is not a multiple of the 16-byte MAC block or the 64-byte cipher block, so the
  // partial-block handling runs.
  auto msg = Seq(37);
  std::vector<std::uint8_t> sealed(msg.size() + kTagSize), opened(msg.size());
  Seal(s1, 7, msg, Bytes(msg.data(), 3), sealed.data());
  EXPECT_TRUE(Open(s1, 7, sealed, Bytes(msg.data(), 3), opened.data()));
  EXPECT_EQ(opened, msg);
  EXPECT_FALSE(Open(s1, 8, sealed, Bytes(msg.data(), 3), opened.data())) << "other counter";
  // Index 5 lies within the 37 bytes of ciphertext, so this is damage to the text and not to the
  // tag.
  sealed[5] ^= 1;
  EXPECT_FALSE(Open(s1, 7, sealed, Bytes(msg.data(), 3), opened.data())) << "flipped bit";

  std::vector<std::uint8_t> nonce(24, 9), xs(16 + kTagSize), xo(16);
  XSeal(s1, nonce, Bytes(msg.data(), 16), Bytes(msg.data(), 16), xs.data());
  EXPECT_TRUE(XOpen(s1, nonce, xs, Bytes(msg.data(), 16), xo.data()));
  EXPECT_TRUE(std::equal(xo.begin(), xo.end(), msg.begin()));
  // The associated data has the same length but starts one byte later, so the refusal comes from
  // its content and not its size.
  EXPECT_FALSE(XOpen(s1, nonce, xs, Bytes(msg.data() + 1, 16), xo.data())) << "other associated data";
}

// RFC 7539's worked AEAD decryption (appendix A.5): its nonce's first four
// bytes are zero, so it is a WireGuard counter nonce.
TEST(WireguardCrypto, AeadMatchesTheRfcVector) {
  Key key;
  const auto k = FromHex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  std::copy(k.begin(), k.end(), key.begin());
  // Written low byte first, this counter gives the nonce bytes 01 02 up to 08 after the four
  // zeros.
  const std::uint64_t counter = 0x0807060504030201;
  const auto ad = FromHex("f33388860000000000004e91");
  const std::string text =
      "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
      "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference material "
      "or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d";
  const std::vector<std::uint8_t> plain(text.begin(), text.end());
  // The count is in bytes: each curly quote takes three in UTF-8.
  ASSERT_EQ(plain.size(), 265u);
  // The ciphertext comes first, and the last literal is the 16-byte tag: 265 + 16 = 281 bytes, or
  // 562 hex digits.
  const std::string want =
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b"
      "0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e"
      "2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf45"
      "34d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a10"
      "73a6727627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38";
  std::vector<std::uint8_t> sealed(plain.size() + kTagSize);
  Seal(key, counter, plain, ad, sealed.data());
  EXPECT_EQ(Hex(sealed), want);
  std::vector<std::uint8_t> opened(plain.size());
  EXPECT_TRUE(Open(key, counter, sealed, ad, opened.data()));
  EXPECT_EQ(opened, plain);
  // In place, as the transport seals and opens its packets.
  std::vector<std::uint8_t> buf = plain;
  // Makes room for the tag behind the text. Seal is still given only the first 265 bytes as input,
  // and after Open the tag remains at the end, which is why only the plaintext range is compared.
  buf.resize(plain.size() + kTagSize);
  Seal(key, counter, Bytes(buf.data(), plain.size()), ad, buf.data());
  EXPECT_EQ(Hex(buf), want);
  EXPECT_TRUE(Open(key, counter, buf, ad, buf.data()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
}

// Against libsodium's one-shot AEAD at lengths around the cipher's blocks and
// the lanes of wide kernels, with and without associated data: every sealed
// packet must open, in place or not, and must not open once a bit of its
// ciphertext, tag or associated data flips, or under another counter.
TEST(WireguardCrypto, AeadMatchesAReferenceAtEveryLength) {
  // The reference cipher is called directly, so libsodium has to be initialised here. A return of
  // 1 means it already was.
  ASSERT_GE(sodium_init(), 0);
  const std::size_t lengths[] = {0,   1,   15,  16,  17,  31,  63,  64,   65,   127,  128,  129,  255, 256,
                                 257, 383, 511, 512, 513, 767, 1023, 1024, 1025, 1419, 1420, 1440, 4095, 9000};
  // Poly1305 pads associated data to 16 bytes, so these sizes cover none, a partial block, one and
  // two full blocks, and one byte past: 33 needs 15 bytes of padding.
  const std::size_t ads[] = {0, 3, 16, 32, 33};
  Key key;
  // The cast keeps the low byte: 0x5a is 90, so index 12 gives 246 and index 13 gives 259, stored
  // as 3.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5a + 13 * i);
  std::uint64_t counter = 1;
  for (const std::size_t len : lengths)
    for (const std::size_t adlen : ads) {
      // Unsigned arithmetic wraps modulo 2^64 by definition, so each run goes through the same
      // counters and a traced failure can be repeated.
      counter = counter * 6364136223846793005u + 1442695040888963407u;  // low and high nonce bytes both move
      SCOPED_TRACE(testing::Message() << "len " << len << " ad " << adlen << " counter " << counter);
      std::vector<std::uint8_t> plain(len), ad(adlen);
      for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + len);
      for (std::size_t i = 0; i < adlen; ++i) ad[i] = static_cast<std::uint8_t>(0xa0 + i);
      // The nonce is built here separately from Seal, so a wrong byte order or offset there would
      // show up as a mismatch with the reference.
      std::uint8_t nonce[12] = {};
      for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
      std::vector<std::uint8_t> want(len + kTagSize);
      unsigned long long wlen = 0;
      ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &wlen, plain.data(), len, ad.data(), adlen,
                                                          nullptr, nonce, key.data()),
                0);

      // The 0xee fill makes bytes that Seal failed to write stand out in the comparison.
      std::vector<std::uint8_t> sealed(len + kTagSize, 0xee);
      Seal(key, counter, plain, ad, sealed.data());
      EXPECT_EQ(Hex(sealed), Hex(want));
      std::vector<std::uint8_t> inplace = plain;
      inplace.resize(len + kTagSize);
      Seal(key, counter, Bytes(inplace.data(), len), ad, inplace.data());
      EXPECT_EQ(Hex(inplace), Hex(want));

      std::vector<std::uint8_t> opened(len, 0xee);
      EXPECT_TRUE(Open(key, counter, sealed, ad, opened.data()));
      EXPECT_EQ(opened, plain);
      EXPECT_TRUE(Open(key, counter, inplace, ad, inplace.data()));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inplace.begin()));

      EXPECT_FALSE(Open(key, counter + 1, sealed, ad, opened.data())) << "other counter";
      // Flipping bit 63 changes only the last nonce byte, nonce[11], whereas adding 1 starts at
      // nonce[4]. Together they show that both ends of the counter count.
      EXPECT_FALSE(Open(key, counter ^ (std::uint64_t{1} << 63), sealed, ad, opened.data())) << "other high byte";
      // First byte, middle and last tag byte. With an empty message the first two are both index
      // 0, which is then part of the tag.
      for (const std::size_t at : {std::size_t{0}, len / 2, len + kTagSize - 1}) {
        if (at >= sealed.size()) continue;
        auto bad = sealed;
        bad[at] ^= 0x10;
        EXPECT_FALSE(Open(key, counter, bad, ad, opened.data())) << "bit flipped at " << at;
      }
      // back() needs a non-empty vector, so the case is left out when there is no associated data.
      if (adlen > 0) {
        auto other = ad;
        other.back() ^= 1;
        EXPECT_FALSE(Open(key, counter, sealed, other, opened.data())) << "other associated data";
      }
      // 15 bytes cannot hold a tag, so Open has to refuse before it subtracts the tag size.
      EXPECT_FALSE(Open(key, counter, Bytes(sealed.data(), kTagSize - 1), ad, opened.data())) << "shorter than a tag";
    }
}

TEST(WireguardCrypto, Tai64nAndKeyEncodings) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  auto l = Tai64n(t);
  // The seconds are 2^62 plus 1700000000 plus 10: 0x6553f100 becomes 0x6553f10a. The nanoseconds
  // 123456789 are 0x075bcd15, and the expected 07000000 has the low 24 bits cleared.
  EXPECT_EQ(Hex(l), "400000006553f10a" "07000000");
  // Clearing 24 bits leaves steps of about 16.8 ms, so a time 20 ms later must already give a
  // larger stamp.
  EXPECT_LT(Hex(Tai64n(t)), Hex(Tai64n(t + std::chrono::milliseconds(20))));
  Key k = *KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(KeyFromBase64(KeyToBase64(k)), k);
  // A digit that is not hex, one byte instead of 32, and malformed base64 must each give no key.
  EXPECT_FALSE(KeyFromHex("zz076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_FALSE(KeyFromHex("77"));
  EXPECT_FALSE(KeyFromBase64("short="));
}

TEST(WireguardReplay, WindowOf8128) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0));
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(2));
  // Counter 1 arrives after 2: late but not seen before, so it is accepted once and refused the
  // second time.
  EXPECT_TRUE(w.Accept(1));
  EXPECT_FALSE(w.Accept(1));
  EXPECT_TRUE(w.Accept(10000));
  // The bound is inclusive: a counter exactly kWindowSize behind the newest is still accepted, and
  // one further back is not.
  EXPECT_TRUE(w.Accept(10000 - ReplayWindow::kWindowSize)) << "oldest counter inside the window";
  EXPECT_FALSE(w.Accept(10000 - ReplayWindow::kWindowSize - 1)) << "just outside";
  EXPECT_FALSE(w.Accept(2));
  // Refusing old counters must not disturb the window: 9999 is just behind the newest and still
  // unseen.
  EXPECT_TRUE(w.Accept(9999));
  // A jump far ahead clears every block.
  EXPECT_TRUE(w.Accept(1000000));
  // Being accepted shows that the jump left no stale mark at this position, and the refusal that
  // follows shows that the new mark was recorded.
  EXPECT_TRUE(w.Accept(1000000 - 64));
  EXPECT_FALSE(w.Accept(1000000 - 64));
  // This counter was not offered before, so the refusal comes from the message limit and not from
  // a replay.
  EXPECT_FALSE(w.Accept(kRejectAfterMessages));
}

}  // namespace
}  // namespace kalvento::wireguard
