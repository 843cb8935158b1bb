/*
 * Checks the key derivation, header sealing, SHAKE128 stream and FNV-1a hash against fixed values
 * or OpenSSL, then the request header the client builds on top of them. Keys flow from a user ID
 * through CmdKey into KDF, and sealing and opening must both start from that same command key.
 * Times, random bytes and nonces are mostly passed in, so sealed output repeats from run to run
 * and can be cut apart at known offsets. The client tests then compare option bits and header
 * bytes position by position.
 */
#include "transport/vmess/header.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/vmess/client.h"

namespace drovane::transport::vmess {
namespace {

// Writes the high nibble first, so 0xb5 becomes "b5" and the result compares directly with the
// expected hex strings.
std::string hexOf(std::span<const std::uint8_t> p) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : p) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Gives a view, not a copy, so the text must outlive the span; the string literals passed here
// last for the whole program.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The same ID that the client tests pass as the text b831381d-6324-4d53-ad4f-8cda48b30811;
// user_id() is compared with these bytes, so the two must change together.
const Key16 kUser = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

// Vectors from testdata/vmess_vectors.py (Python's hmac nested by hand).
TEST(VmessHeader, KeyDerivationMatchesAnIndependentNesting) {
  const auto cmd = CmdKey(kUser);
  EXPECT_EQ(hexOf(cmd), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(hexOf(KDF(bytesOf("key"), {})), "385e28ac08671660f62ac976f5e64a31827aea172eff77cb2b046c52de9c08b0");
  EXPECT_EQ(hexOf(KDF(cmd, {"AES Auth ID Encryption"})),
            "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7");
  // A nested path: a label followed by a 16-character and an 8-character string, the sizes of the
  // auth ID and nonce that the sealing test below puts in the same places.
  EXPECT_EQ(hexOf(KDF(cmd, {"VMess Header AEAD Key", "0123456789abcdef", "nonce123"})),
            "1110e46db2482d93ed3e913b0f3851248200a2cfb5e3fb333e06507ee85c0cbc");
  // Both the time and the random bytes are arguments, which makes the auth ID reproducible and
  // lets it be compared with a fixed vector.
  const std::array<std::uint8_t, 4> r{1, 2, 3, 4};
  EXPECT_EQ(hexOf(CreateAuthID(cmd, 1700000000, r)), "4774fe5cc901ea4f81f2159909767a36");
}

// The sealed header opens with the keys derived from its own auth ID and
// nonce, and a changed auth ID no longer opens it.
TEST(VmessHeader, SealedHeaderOpensUnderItsDerivedKeys) {
  const auto cmd = CmdKey(kUser);
  const std::vector<std::uint8_t> header = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::array<std::uint8_t, 4> r{9, 9, 9, 9};
  const std::array<std::uint8_t, 8> nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const auto sealed = SealAEADHeaderWith(cmd, header, 1700000000, r, nonce);
  // 16 bytes of auth ID, 18 for the sealed length (2 bytes and a 16-byte tag), 8 of nonce, then 9
  // header bytes and their tag: 67 in all.
  ASSERT_EQ(sealed.size(), 16 + 18 + 8 + header.size() + 16);
  const auto aid = std::span(sealed).first(16);
  // The auth ID and nonce enter the derivation as raw bytes. The views carry explicit lengths
  // because the bytes may include zeros, and they point into sealed and nonce, which must stay
  // alive and unmoved while they are used.
  const std::string_view aids(reinterpret_cast<const char*>(aid.data()), 16);
  const std::string_view cn(reinterpret_cast<const char*>(nonce.data()), 8);
  std::array<std::uint8_t, 2> len{};
  const auto lk = KDF16(cmd, {"VMess Header AEAD Key_Length", aids, cn});
  const auto li = KDF(cmd, {"VMess Header AEAD Nonce_Length", aids, cn});
  // KDF yields 32 bytes, of which GCM takes the first 12 as its nonce. The auth ID goes in as
  // additional data, so it is authenticated along with the length.
  ASSERT_TRUE(AESGCMOpen(lk, std::span(li).first(12), std::span(sealed).subspan(16, 18), aid, len.data()));
  // The length is big-endian: bytes 0 and 9 give 0 << 8 | 9 = 9. It counts the plain header
  // without its tag.
  EXPECT_EQ(len[0] << 8 | len[1], static_cast<int>(header.size()));
  std::vector<std::uint8_t> plain(header.size());
  const auto k = KDF16(cmd, {"VMess Header AEAD Key", aids, cn});
  const auto i = KDF(cmd, {"VMess Header AEAD Nonce", aids, cn});
  // Offset 42 is 16 + 18 + 8, just past the nonce; the 25 bytes left are the 9 header bytes and
  // the 16-byte tag.
  ASSERT_TRUE(AESGCMOpen(k, std::span(i).first(12), std::span(sealed).subspan(42), aid, plain.data()));
  EXPECT_EQ(plain, header);
  auto other = std::vector<std::uint8_t>(aid.begin(), aid.end());
  other[0] ^= 1;
  // Key, nonce and ciphertext are the ones that just opened; only the additional data differs by
  // one bit, so the refusal comes from the tag check alone.
  EXPECT_FALSE(AESGCMOpen(k, std::span(i).first(12), std::span(sealed).subspan(42), other, plain.data()));
}

// The squeezed stream equals OpenSSL's one-shot SHAKE128 of any length,
// whatever the pieces it is squeezed in, across block boundaries.
// The server's half opens what the client's half seals, step by step as a
// server reads it; a header under another user, or with any sealed byte
// changed, is refused.
TEST(VmessHeader, ServerHalfOpensTheSealedHeader) {
  const auto cmd = CmdKey(kUser);
  const std::vector<std::uint8_t> header{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const std::array<std::uint8_t, 4> r{9, 8, 7, 6};
  const std::array<std::uint8_t, 8> nonce{1, 1, 2, 3, 5, 8, 13, 21};
  const auto sealed = SealAEADHeaderWith(cmd, header, 1700000123, r, nonce);
  ASSERT_EQ(sealed.size(), kAEADHeaderHead + header.size() + 16);
  // The auth ID is opened first and on its own, giving back the time it was made with before any
  // other part of the header is looked at.
  auto id = OpenAuthID(cmd, std::span(sealed).first<16>());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->UnixSeconds, 1700000123);
  // The head is enough to learn the length, so a reader can find out how many more bytes to wait
  // for: here 13 and a 16-byte tag.
  auto len = OpenAEADHeaderLength(cmd, std::span(sealed).first(kAEADHeaderHead));
  ASSERT_TRUE(len) << len.error().text();
  EXPECT_EQ(*len, header.size());
  auto opened = OpenAEADHeader(cmd, sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, header);
  // The random form too, with an empty header.
  auto empty = OpenAEADHeader(cmd, SealAEADHeader(cmd, {}, 5));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // One changed bit in the user ID gives another command key, so opening already stops at the auth
  // ID, which is why that error is expected rather than one about the length or header.
  Key16 other = kUser;
  other[0] ^= 1;
  auto foreign = OpenAEADHeader(CmdKey(other), sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "vmess: invalid auth id");
  // Walks through all four parts: auth ID, sealed length, nonce and sealed header. The nonce
  // travels in the clear, but the keys depend on it, so changing it is refused too. Each round
  // starts from a fresh copy, so exactly one byte differs.
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    auto bad = sealed;
    bad[at] ^= 0x40;
    EXPECT_FALSE(OpenAEADHeader(cmd, bad)) << "byte " << at;
  }
  // Truncated input must give an error too: first a header missing the last byte of its tag, then
  // a head one byte too short to hold its parts.
  EXPECT_FALSE(OpenAEADHeader(cmd, std::span(sealed).first(sealed.size() - 1)));
  EXPECT_FALSE(OpenAEADHeaderLength(cmd, std::span(sealed).first(kAEADHeaderHead - 1)));
}

// The response header both ways: the server's sealing opens on the
// client's side under the same key and IV, and under no other.
TEST(VmessHeader, ResponseHeaderRoundTrip) {
  // Key and IV differ at each position, so mixing them up on one side only would make the opening
  // fail.
  const Key16 key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Key16 iv = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const std::vector<std::uint8_t> header{0x5a, 0, 0, 0};
  const auto sealed = SealAEADResponseHeader(key, iv, header);
  ASSERT_EQ(sealed.size(), kAEADResponseHead + header.size() + 16);
  auto len = OpenAEADResponseLength(key, iv, sealed);
  ASSERT_TRUE(len) << len.error().text();
  EXPECT_EQ(*len, header.size());
  // The header part is opened separately and begins right after the sealed length, so the caller
  // has to skip kAEADResponseHead bytes itself.
  auto opened = OpenAEADResponseHeader(key, iv, std::span(sealed).subspan(kAEADResponseHead));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, header);
  Key16 wrong = iv;
  wrong[15] ^= 1;
  auto refused = OpenAEADResponseLength(key, wrong, sealed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "vmess: unexpected response header");
  // Only the last tag byte of the header part changes. The length in front of it is untouched, so
  // this checks the header's own tag.
  auto tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(OpenAEADResponseHeader(key, iv, std::span(tampered).subspan(kAEADResponseHead)));
}

TEST(VmessHeader, Shake128StreamMatchesOneShotOutput) {
  // SHAKE128 absorbs 168 bytes per block, so these seeds cover no input, a partial block, one byte
  // short of a block, exactly one block, and more than one.
  for (std::size_t seed_len : {0u, 16u, 167u, 168u, 300u}) {
    std::vector<std::uint8_t> seed(seed_len);
    for (std::size_t i = 0; i < seed_len; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<std::uint8_t> want(1000);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, seed.data(), seed.size()), 1);
    ASSERT_EQ(EVP_DigestFinalXOF(ctx, want.data(), want.size()), 1);
    EVP_MD_CTX_free(ctx);
    Shake128 s(seed);
    std::vector<std::uint8_t> got(want.size());
    std::size_t at = 0;
    // The pieces are 1, 4, 13, 40, 121 and 364 bytes, 543 together, and a last one cut to the 457
    // that remain of 1000. They start and end inside blocks as well as spanning several.
    for (std::size_t step = 1; at < got.size(); step = step * 3 + 1) {
      const std::size_t k = std::min(step, got.size() - at);
      s.Squeeze(std::span(got).subspan(at, k));
      at += k;
    }
    EXPECT_EQ(got, want) << "seed " << seed_len;
  }
}

// Next gives the stream's next two bytes big-endian, across block
// boundaries and after squeezes of odd lengths.
TEST(VmessHeader, Shake128NextFollowsTheStream) {
  const std::vector<std::uint8_t> seed(16, 0x5c);
  Shake128 ref(seed);
  std::vector<std::uint8_t> want(2000);
  ref.Squeeze(want);
  Shake128 s(seed);
  std::size_t at = 0;
  for (int i = 0; at + 2 <= want.size(); ++i) {
    // The first 96 rounds read 192 bytes, then one single byte moves the position to 193. From
    // that odd offset a later Next takes bytes 335 and 336, which lie in different 168-byte
    // blocks. The next single byte makes the offset even again.
    if (i % 97 == 96) {
      std::uint8_t one = 0;
      s.Squeeze(std::span(&one, 1));
      EXPECT_EQ(one, want[at]) << "at " << at;
      ++at;
      continue;
    }
    const std::uint16_t v = s.Next();
    // Stops at the first mismatch, since a stream that has slipped by a byte would fail nearly
    // each comparison after it.
    ASSERT_EQ(v, static_cast<std::uint16_t>(want[at] << 8 | want[at + 1])) << "at " << at;
    at += 2;
  }
}

TEST(VmessHeader, Fnv1aKnownValues) {
  // With no input the hash is its starting value, the standard 32-bit FNV offset basis.
  EXPECT_EQ(Fnv1a32({}), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32(bytesOf("a")), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32(bytesOf("foobar")), 0xbf9cf968u);
}

TEST(VmessClient, SecurityNamesAndOptions) {
  struct Case {
    const char* name;
    Security sec;
    std::uint8_t opts;
  };
  // "auto" must resolve to the same security as "aes-128-gcm", and "none" and "zero" to one value.
  // Only "aes-128-cfb" goes without chunk masking.
  for (const auto& c : {Case{"auto", Security::kAES128GCM, kOptChunkStream | kOptChunkMasking},
                        Case{"aes-128-gcm", Security::kAES128GCM, kOptChunkStream | kOptChunkMasking},
                        Case{"chacha20-poly1305", Security::kChacha20Poly1305, kOptChunkStream | kOptChunkMasking},
                        Case{"aes-128-cfb", Security::kAES128CFB, kOptChunkStream},
                        Case{"none", Security::kNone, kOptChunkStream | kOptChunkMasking},
                        Case{"zero", Security::kNone, kOptChunkStream | kOptChunkMasking}}) {
    auto cl = Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", c.name, 0, {});
    ASSERT_TRUE(cl) << c.name;
    EXPECT_EQ((*cl)->security(), c.sec) << c.name;
    EXPECT_EQ((*cl)->Options(), c.opts) << c.name;
    EXPECT_EQ((*cl)->user_id(), kUser);
  }
  // The error concerns the security name, not the ID: "x" is not in UUID form, yet the calls below
  // succeed with it.
  auto bad = Client::New("x", "aes-256-gcm", 0, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "vmess: unsupported security type: aes-256-gcm");
  // Padding and sealed lengths apply to the AEAD securities only.
  auto padded = Client::New("x", "chacha20-poly1305", 0, {.GlobalPadding = true, .AuthenticatedLength = true, .Now = nullptr});
  ASSERT_TRUE(padded);
  EXPECT_EQ((*padded)->Options(), kOptChunkStream | kOptChunkMasking | kOptGlobalPadding | kOptAuthenticatedLength);
  // The same two settings as above, but without an AEAD security both bits are dropped silently
  // instead of making New fail.
  auto plain = Client::New("x", "none", 0, {.GlobalPadding = true, .AuthenticatedLength = true, .Now = nullptr});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Options(), kOptChunkStream | kOptChunkMasking);
}

// Version, IV, key, response byte, options, padding and security, command,
// port before the address, padding, then the FNV-1a of all that.
TEST(VmessClient, RequestHeaderLayout) {
  auto cl = Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", "aes-128-gcm", 0, {});
  ASSERT_TRUE(cl);
  Key16 key{}, iv{};
  // Key bytes run from 0x00 to 0x0f and IV bytes from 0x80 to 0x8f, so the two fields cannot be
  // swapped unnoticed.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i), iv[i] = static_cast<std::uint8_t>(0x80 + i);
  struct Case {
    Destination dst;
    std::vector<std::uint8_t> addr;
  };
  // Each expected run is the port, a type byte (1 for IPv4, 2 for a name with its length, 3 for
  // IPv6) and the address. An IPv4 address given as text or in mapped IPv6 form must come out as
  // type 1 with 4 bytes.
  for (const auto& c : {Case{{"example.com", {}, 443}, {0x01, 0xbb, 2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.',
                                                        'c', 'o', 'm'}},
                        Case{{"10.1.2.3", {}, 80}, {0, 80, 1, 10, 1, 2, 3}},
                        Case{{"", netip::Addr::MustParse("::ffff:10.1.2.3"), 53}, {0, 53, 1, 10, 1, 2, 3}},
                        Case{{"", netip::Addr::MustParse("2001:db8::1"), 53},
                             {0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}) {
    const auto h = (*cl)->RequestHeader(kCommandTCP, c.dst, key, iv, 0x5a, 3);
    // The fixed fields take 38 bytes, which is why the address is compared from offset 38. With an
    // IPv4 target the total is 38 + 7 + 3 + 4 = 52.
    ASSERT_EQ(h.size(), 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1 + c.addr.size() + 3 + 4);
    EXPECT_EQ(h[0], 1);
    EXPECT_TRUE(std::equal(iv.begin(), iv.end(), h.begin() + 1));
    EXPECT_TRUE(std::equal(key.begin(), key.end(), h.begin() + 17));
    EXPECT_EQ(h[33], 0x5a);
    EXPECT_EQ(h[34], kOptChunkStream | kOptChunkMasking);
    // One byte holds two values: the padding length 3 from the call in the high nibble and the
    // security in the low one, giving 0x33.
    EXPECT_EQ(h[35], 3 << 4 | 3);
    EXPECT_EQ(h[36], 0);
    EXPECT_EQ(h[37], kCommandTCP);
    EXPECT_TRUE(std::equal(c.addr.begin(), c.addr.end(), h.begin() + 38));
    const std::uint32_t fnv = Fnv1a32(std::span(h).first(h.size() - 4));
    const std::size_t e = h.size() - 4;
    // The hash is stored big-endian. The first byte is widened before the shift because a plain
    // byte becomes a signed int, which << 24 could push into the sign bit.
    EXPECT_EQ(static_cast<std::uint32_t>(h[e]) << 24 | h[e + 1] << 16 | h[e + 2] << 8 | h[e + 3], fnv);
  }
}

}  // namespace
}  // namespace drovane::transport::vmess
