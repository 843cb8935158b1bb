// ChaCha8-Poly1305 and XChaCha8-Poly1305 against vectors computed with npm
// @noble/ciphers 2.5.0 (testdata/chacha8_vectors.mjs): key 00..1f, nonce
// 40..4b (X form: 50..67), associated data "ss", plaintext 80, 81, ...

#include "platform/crypto/chacha8.h"

#include <gtest/gtest.h>

#include "platform/crypto/test_hex.h"

#include <string>
#include <vector>

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The cast wraps past 0xff, so the bytes count modulo 256; the longest plaintext, 100 bytes from
// 0x80, ends at 0xe3.
Bytes c8seq(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}


const Bytes kKey = c8seq(32, 0);
const Bytes kAad{'s', 's'};

// x selects the 24-byte-nonce form, and n is the plaintext length. sealed is the hex of n
// ciphertext bytes followed by the 16-byte tag, so it has 2 * (n + 16) digits.
struct C8Vector {
  bool x;
  std::size_t n;
  const char* sealed;
};

// The lengths cover a bare tag (0), a partial block (1), exactly one 64-byte ChaCha block, and a
// payload running into a second block (100).
const C8Vector kC8Vectors[] = {
    {false, 0, "28bb4344aec144d47562b82265bdc79b"},
    {false, 1, "3111da23446dfb54e510aec04772c130b7"},
    {false, 64,
     "31679e1d31da9ee3afac73c926ed047fecbc82230e4c11a3849940c541b5c8aed60f98c7d2149c71e29a9b647822cee415120b9276737ac63e"
     "a2ed9926fb7ed5c56ba439b079bd73b57356eab66337cf"},
    {false, 100,
     "31679e1d31da9ee3afac73c926ed047fecbc82230e4c11a3849940c541b5c8aed60f98c7d2149c71e29a9b647822cee415120b9276737ac63e"
     "a2ed9926fb7ed5d2bab84bd3fe0798316230e4c28e046f5bd9f1eac164f6fdb55f2c82911db629549ef68391eafc6395690526db4327b48a"
     "f9e72f"},
    {true, 0, "32eae0a5f5dabd5b04cae28cd5b5378b"},
    {true, 100,
     "709ba0e5360b5cfb077d3bf5aa0dfb4df6ca271da581dc3afd01a482b81f226aa0879cd78e65a9de5f0b4ce1e1ccbb11895a92be5690e4a1"
     "97a6b88bca3f4a65934c67f64f808eebcaf168009d00bb6c57d463a2e18ab9071e786ef396eae117728ce405e525f3b6af463ac1f8715c80"
     "f46062c7"},
};

// Sealing gives the vector, in a separate buffer and in place; opening
// gives the plaintext back; any flipped bit of ciphertext or tag, or other
// associated data, is refused with the output untouched.
TEST(Chacha8Poly1305, MatchesNobleAndRefusesTampering) {
  for (const auto& v : kC8Vectors) {
    SCOPED_TRACE(std::string(v.x ? "x" : "") + std::to_string(v.n));
    const Bytes nonce = v.x ? c8seq(24, 0x50) : c8seq(12, 0x40);
    const auto seal = v.x ? XChacha8Poly1305Seal : Chacha8Poly1305Seal;
    const auto open = v.x ? XChacha8Poly1305Open : Chacha8Poly1305Open;
    const Bytes pt = c8seq(v.n, 0x80);
    Bytes out(v.n + kChacha8TagSize);
    seal(kKey, nonce, kAad, pt, out.data());
    EXPECT_EQ(TestHex(out), v.sealed);
    Bytes inplace = pt;
    inplace.resize(v.n + kChacha8TagSize);
    // Only the first n bytes are input; the 16 that resize added are room for the tag and must not
    // be sealed.
    seal(kKey, nonce, kAad, std::span(inplace).first(v.n), inplace.data());
    EXPECT_EQ(inplace, out);

    // 0xee is above the highest plaintext byte, 0xe3, so a byte left unwritten cannot pass for
    // plaintext.
    Bytes back(v.n, 0xee);
    ASSERT_TRUE(open(kKey, nonce, kAad, out, back.data()));
    EXPECT_EQ(back, pt);
    // First, middle and last byte: for n = 100 these are 0, 58 and 115, two in the ciphertext and
    // one in the tag. For n = 0 all three fall in the tag.
    for (std::size_t at : {std::size_t{0}, out.size() / 2, out.size() - 1}) {
      Bytes bad = out;
      bad[at] ^= 1;
      Bytes untouched(v.n, 0xee);
      EXPECT_FALSE(open(kKey, nonce, kAad, bad, untouched.data())) << at;
      EXPECT_EQ(untouched, Bytes(v.n, 0xee));
    }
    EXPECT_FALSE(open(kKey, nonce, Bytes{'s', 't'}, out, back.data()));
  }
  // The null output means the length has to be refused before anything is written.
  EXPECT_FALSE(Chacha8Poly1305Open(kKey, c8seq(12, 0x40), kAad, Bytes(15), nullptr)) << "shorter than a tag";
  // These 16 bytes are also the start of the X form's nonce above, so this check tells a wrong
  // subkey from a fault later in that form.
  EXPECT_EQ(TestHex(HChacha8(kKey, c8seq(16, 0x50))), "904290619841993cee2280cafe2440fc442be17de9dde63c82987cd76aac02c0");
}

}  // namespace
}  // namespace platform::crypto
