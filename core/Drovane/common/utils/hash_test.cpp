/*
 * Checks MD5 digests against known values, then the text and binary forms of HashType and the hex
 * functions beneath them. The failure cases matter as much as the round trips: a refused input
 * must give the right kind of error and leave the hash as it was.
 */
#include <gtest/gtest.h>

#include "common/utils/hash.h"
#include "common/utils/hex.h"

namespace drovane::utils {
namespace {

TEST(HashType, DigestOfKnownInputs) {
  EXPECT_EQ(MakeHash(std::string_view()).String(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MakeHash(std::string_view("abc")).MarshalText(), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 1321's longest: 80 bytes, past one 64-byte block.
  EXPECT_EQ(MakeHash(std::string_view("1234567890123456789012345678901234567890"
                                      "1234567890123456789012345678901234567890"))
                .String(),
            "57edf4a22be3c955ac49da2e2107b67a");
  // A large input, against openssl dgst -md5 of the same bytes.
  EXPECT_EQ(MakeHash(std::string(1'000'000, 'a')).String(), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_TRUE(MakeHash(std::string_view("abc")).Equal(MakeHash(std::string_view("abc"))));
  EXPECT_FALSE(MakeHash(std::string_view("abc")).Equal(MakeHash(std::string_view("abd"))));
}

// All zeros stands for no hash, while the digest of empty input is an ordinary non-zero value and
// so counts as valid.
TEST(HashType, ZeroValueIsNotValid) {
  HashType zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), std::string(32, '0'));
  EXPECT_TRUE(MakeHash(std::string_view()).IsValid());
  EXPECT_EQ(HashType::Len(), 16u);
}

TEST(HashType, BytesAreAFreshCopy) {
  HashType h = MakeHash(std::string_view("abc"));
  auto b = h.Bytes();
  ASSERT_EQ(b.size(), 16u);
  // Changing the returned vector must not reach the digest inside h.
  b[0] ^= 0xff;
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(h.MarshalBinary(), h.Bytes());
}

TEST(HashType, UnmarshalText) {
  // kLength expects the length check's own error; kDecoder expects a different one, raised by the
  // hex decoder after that check has passed.
  enum Outcome { kOk, kLength, kDecoder };
  struct Case {
    std::string text;
    Outcome outcome;
  };
  // The check halves the length, rounding down: 31 gives 15 and 34 gives 17, both refused, while
  // 33 gives 16 and goes on to the decoder.
  const Case cases[] = {
      {"900150983cd24fb0d6963f7d28e17f72", kOk},
      {"900150983CD24FB0D6963F7D28E17F72", kOk},
      {"900150983cd24fb0d6963f7d28e17f7", kLength},     // 31 characters
      {"900150983cd24fb0d6963f7d28e17f72a", kDecoder},  // 33 pass the length check
      {"900150983cd24fb0d6963f7d28e17f7g", kDecoder},
      {"", kLength},
      {std::string(34, '0'), kLength},
  };
  for (const auto& c : cases) {
    HashType h;
    auto st = h.UnmarshalText(c.text);
    if (c.outcome == kOk) {
      ASSERT_TRUE(st) << c.text;
      EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
      continue;
    }
    ASSERT_FALSE(st) << c.text;
    // UnmarshalText decodes into a temporary and assigns it only on success, so h keeps its
    // initial zeros even when the bad digit comes last.
    EXPECT_FALSE(h.IsValid()) << "a failed decode leaves the hash unchanged";
    if (c.outcome == kLength)
      EXPECT_EQ(st.error().text(), "invalid hash length") << c.text;
    else
      EXPECT_NE(st.error().text(), "invalid hash length") << c.text;
  }
}

TEST(HashType, UnmarshalBinary) {
  HashType h;
  // One byte below, exactly at and one byte above the required size.
  std::vector<std::uint8_t> fifteen(15, 1), sixteen(16, 2), seventeen(17, 3);
  auto st = h.UnmarshalBinary(fifteen);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid hash length");
  EXPECT_FALSE(h.UnmarshalBinary(seventeen));
  EXPECT_FALSE(h.IsValid());
  ASSERT_TRUE(h.UnmarshalBinary(sixteen));
  EXPECT_EQ(h.Bytes(), sixteen);
  HashType round;
  ASSERT_TRUE(round.UnmarshalText(h.MarshalText()));
  EXPECT_EQ(round, h);
}

// Covers both nibble extremes and mixed-case input. "abc" fails for its odd length, "zz" for its
// digits, and an empty text decodes successfully to no bytes.
TEST(Hex, EncodeDecodeRoundTripAndErrors) {
  std::vector<std::uint8_t> bytes{0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(HexEncode(bytes), "007f80ff");
  auto back = HexDecode("007F80fF");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_TRUE(HexDecode("") && HexDecode("")->empty());
}

}  // namespace
}  // namespace drovane::utils
