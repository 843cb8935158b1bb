// BLAKE3 against b3sum 1.2 (Debian): input bytes i % 251, the hash read to
// 72 bytes (past one output block) and derive-key with the Shadowsocks
// session context to 32; the lengths cross block, chunk and tree edges.

#include "platform/crypto/blake3.h"

#include <gtest/gtest.h>

#include "platform/crypto/test_hex.h"

#include <string>
#include <vector>

namespace platform::crypto {
namespace {


// One input length with the expected results in lowercase hex: 144 digits for the 72-byte hash and
// 64 for the 32-byte derived key.
struct Blake3Vector {
  std::size_t len;
  const char* hash;
  const char* derived;
};

// Length 0 leaves an empty block as the root, and 1023 stops one byte short of a full chunk. 1025
// puts a single byte in a second chunk, which needs the first parent node. 3072 is three full
// chunks, an uneven tree with the last one still open at the end, and 5000 is four full chunks
// plus 904 bytes.
const Blake3Vector kBlake3Vectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc8"
     "69ca98b206c08243a26f5487789e8f660",
     "afb6139d93ec751ab7bd04bf0a2a396e1bf7dce0a45ee37a5e98d7cb8154f3e1"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3b"
     "ce1d31f60adfa137b358ad4d79f97b47c",
     "b92e64e510df6fdb41518b1e98c37c9bc073bb7e459669bfacfeadc075f55791"},
    {1023,
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e8dd56bc6c7fc063715"
     "b7a1d737df5bad3339c56778957d870eb",
     "50f11dd38e188b022c691bacca02cdd53791523ef62c27ef1339f428eba1025a"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd"
     "08ac275a1b51cc6bfe332b0ef84b40910",
     "92d6af7c0fb8066b201aece1fe7c1411f7eb0a4cc9771b062dbd73fadfc8231b"},
    {3072,
     "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc94ccf682f9951cdfc501bfe"
     "47b9c9189a6fc7b404d120258506341a6",
     "134c65685395e6ef21ec6948e52b145b7a98e59c5feb1f19a44f431f86e8325a"},
    {5000,
     "ee78d92070de3df1c57c37002abf0a6b1a6589acdeef4d8ffac7cf3d9e8f2836a995bc68ef4294ff70100b1695e727c159488a2b4d11500"
     "44d2525c4b297a23518b7a361552c546c",
     "277a99a6dab68f7a49a433fe7d06633a85b31edb637396c57bd6264230528a21"},
};

TEST(Blake3, MatchesB3sum) {
  for (const auto& v : kBlake3Vectors) {
    std::vector<std::uint8_t> in(v.len);
    // The period of 251 doesn't divide the block or chunk size, so neighbouring chunks differ:
    // chunk 1 starts with 1024 % 251 = 20, not 0. Swapped or repeated chunks would therefore
    // change the hash.
    for (std::size_t i = 0; i < v.len; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
    std::vector<std::uint8_t> hash(72), derived(32);
    Blake3(in, hash);
    Blake3DeriveKey("shadowsocks 2022 session subkey", in, derived);
    // The length is printed on failure to show which vector broke.
    EXPECT_EQ(TestHex(hash), v.hash) << v.len;
    EXPECT_EQ(TestHex(derived), v.derived) << v.len;
  }
}

}  // namespace
}  // namespace platform::crypto
