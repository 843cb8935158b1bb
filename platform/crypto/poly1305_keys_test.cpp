// The batched Poly1305 keys against the published example (RFC 8439,
// 2.6.2) and against OpenSSL's ChaCha20 block 0 under each nonce.

#include "platform/crypto/poly1305_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace {

// Reference key from the ordinary cipher, one nonce at a time. OpenSSL's 16-byte IV is a
// little-endian block counter, left at zero here, followed by the 12-byte nonce.
std::array<std::uint8_t, 32> opensslKey(std::span<const std::uint8_t, 32> key, const std::uint8_t* nonce) {
  std::uint8_t iv[16] = {};
  std::copy(nonce, nonce + 12, iv + 4);
  std::array<std::uint8_t, 32> out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), iv), 1);
  // out is all zeros and encrypted in place, so the result is the bare key stream.
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, out.data(), static_cast<int>(out.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(Poly1305Keys, PublishedExample) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const std::uint8_t nonce[1][12] = {{0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}};
  std::uint8_t out[1][32];
  // A batch of one: the other 15 lanes are idle.
  Poly1305KeysOf(key, nonce, 1, out);
  EXPECT_EQ(TestHex(out[0]), "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646");
}

TEST(Poly1305Keys, EveryLaneMatchesOneBlockOfTheCipher) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
  // Counter nonces across a carry, and nonces differing in every word.
  std::uint8_t nonces[kPoly1305KeysBatch][12] = {};
  for (std::size_t j = 0; j < kPoly1305KeysBatch; ++j) {
    for (std::size_t b = 0; b < 12; ++b) nonces[j][b] = static_cast<std::uint8_t>(j < 8 ? 0xff : 31 * j + 17 * b);
    // The last byte runs from 0xfc to 0xff in lanes 0 to 3 and wraps to 0x00 in lane 4.
    if (j < 8) nonces[j][11] = static_cast<std::uint8_t>(0xfc + j);
  }
  // One lane, two partial batches and a full one; five is the smallest of these that takes in the
  // wrapped nonce.
  for (std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{8}, kPoly1305KeysBatch}) {
    SCOPED_TRACE(n);
    // The extra element makes a write past the end visible even for a full batch.
    std::vector<std::array<std::uint8_t, 32>> out(kPoly1305KeysBatch + 1);
    for (auto& o : out) o.fill(0xee);
    // The cast relies on each std::array of 32 bytes being laid out as a plain 32-byte array, with
    // no gaps between elements.
    Poly1305KeysOf(key, nonces, n, reinterpret_cast<std::uint8_t(*)[32]>(out.data()));
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(TestHex(out[j]), TestHex(opensslKey(key, nonces[j]))) << "lane " << j;
    // Nothing past the n asked for is written.
    for (std::size_t j = n; j < out.size(); ++j) EXPECT_EQ(out[j][0], 0xee) << "lane " << j;
  }
}

}  // namespace
}  // namespace platform::crypto
