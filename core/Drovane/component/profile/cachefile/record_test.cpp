/*
 * Checks the record encoding byte for byte against handwritten values, then decodes it to see that
 * the fields survive. Tables of cases sit on the limits where the encoder changes form. Other
 * tests feed the decoders hand-built input: unusual but valid maps that must be accepted, and
 * damaged ones that must give an error. An Error tests true when it holds one, so ASSERT_FALSE
 * around a decoder means that it succeeded.
 */
#include "component/profile/cachefile/record.h"

#include <gtest/gtest.h>

#include <string>

namespace drovane::cachefile {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes ints so that values above 7f need no cast at each use, and builds the string byte by byte
// so that zero bytes are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TimePoint At(std::int64_t ns) { return TimePoint(nanoseconds(ns)); }

// Covers the switches between the 4-, 8- and 12-byte bodies. Nanoseconds in 64 bits reach only
// about 9.2 billion seconds, less than 2^34, so no time after the epoch needs 12 bytes; the two
// cases for that form are therefore negative.
TEST(Record, TimestampTakesTheSmallestForm) {
  // 64 bits wide, so the products below do not overflow; the largest, 2^33 seconds, is about
  // 8.6e18.
  constexpr std::int64_t kS = 1'000'000'000;
  struct Case {
    const char* what;
    std::int64_t ns;
    // In the 8-byte form the nanoseconds start two bits up in the upper word: 1 shows as 04, and
    // 500000000 becomes 2000000000, or 77 35 94 00. The two bits below them belong to the seconds,
    // so 2^32 seconds shows as 01 there.
    std::string want;
  } cases[] = {
      {"epoch", 0, Bytes({0xd6, 0xff, 0, 0, 0, 0})},
      {"32-bit seconds", 1700000000 * kS, Bytes({0xd6, 0xff, 0x65, 0x53, 0xf1, 0x00})},
      {"largest 32-bit", 0xffffffffLL * kS, Bytes({0xd6, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"nanoseconds need 64 bits", kS + 1, Bytes({0xd7, 0xff, 0, 0, 0, 0x04, 0, 0, 0, 0x01})},
      {"half a second", kS + 500000000, Bytes({0xd7, 0xff, 0x77, 0x35, 0x94, 0, 0, 0, 0, 0x01})},
      {"seconds past 32 bits", (1LL << 32) * kS, Bytes({0xd7, 0xff, 0, 0, 0, 0x01, 0, 0, 0, 0})},
      {"seconds of 34 bits", (1LL << 33) * kS, Bytes({0xd7, 0xff, 0, 0, 0, 0x02, 0, 0, 0, 0})},
      {"far before the epoch", -(1LL << 33) * kS,
       Bytes({0xc7, 0x0c, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0})},
      {"before the epoch", -1,
       Bytes({0xc7, 0x0c, 0xff, 0x3b, 0x9a, 0xc9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EncodeTimestamp(At(c.ns)), c.want);
    // Through a whole record, so the decoder reads each form back.
    StorageData back;
    ASSERT_FALSE(DecodeStorageData(EncodeStorageData("x", At(c.ns)), back));
    EXPECT_EQ(back.Time, At(c.ns));
  }
}

TEST(Record, EtagWithHashLayout) {
  std::array<std::uint8_t, 16> md5{};
  // Bytes f0 to ff all have the top bit set, so a mistake with signed chars would show.
  for (int i = 0; i < 16; ++i) md5[i] = static_cast<std::uint8_t>(0xf0 + i);
  EtagWithHash rec{utils::HashType(md5), "\"abc\"", TimePoint(seconds(1700000000))};
  // 83 opens a map of three pairs, a4 a four-byte string, and c4 10 sixteen bytes of binary data.
  std::string want = Bytes({0x83, 0xa4}) + "Hash" + Bytes({0xc4, 0x10});
  want.append(reinterpret_cast<const char*>(md5.data()), 16);
  want += Bytes({0xa4}) + "ETag" + Bytes({0xa5}) + "\"abc\"";
  want += Bytes({0xa4}) + "Time" + Bytes({0xd6, 0xff, 0x65, 0x53, 0xf1, 0x00});
  EXPECT_EQ(EncodeEtagWithHash(rec), want);

  EtagWithHash back;
  // Decodes the handwritten bytes rather than the encoder's output, so a mistake shared by both
  // sides cannot hide.
  ASSERT_FALSE(DecodeEtagWithHash(want, back));
  EXPECT_EQ(back.Hash, rec.Hash);
  EXPECT_EQ(back.ETag, rec.ETag);
  EXPECT_EQ(back.Time, rec.Time);
}

// The lengths sit on both sides of each limit. At 32 only the string header grows, since binary
// data keeps its one-byte length up to 255. The last case needs four length bytes: 70000 is 00 01
// 11 70.
TEST(Record, StringAndBinaryLengthForms) {
  struct Case {
    std::size_t len;
    std::string str_head;  // ETag
    std::string bin_head;  // Data
  } cases[] = {
      {0, Bytes({0xa0}), Bytes({0xc4, 0x00})},
      {31, Bytes({0xbf}), Bytes({0xc4, 0x1f})},
      {32, Bytes({0xd9, 0x20}), Bytes({0xc4, 0x20})},
      {255, Bytes({0xd9, 0xff}), Bytes({0xc4, 0xff})},
      {256, Bytes({0xda, 0x01, 0x00}), Bytes({0xc5, 0x01, 0x00})},
      {70000, Bytes({0xdb, 0x00, 0x01, 0x11, 0x70}), Bytes({0xc6, 0x00, 0x01, 0x11, 0x70})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string payload(c.len, 'q');
    const std::string etag = EncodeEtagWithHash({utils::HashType(), payload, TimePoint()});
    const std::string etag_prefix = Bytes({0x83, 0xa4}) + "Hash" + Bytes({0xc4, 0x10}) + std::string(16, '\0') +
                                    Bytes({0xa4}) + "ETag" + c.str_head;
    // Only the bytes up to the payload are compared; decoding below checks the payload itself.
    EXPECT_EQ(etag.substr(0, etag_prefix.size()), etag_prefix);
    EtagWithHash e;
    ASSERT_FALSE(DecodeEtagWithHash(etag, e));
    EXPECT_EQ(e.ETag, payload);

    const std::string data = EncodeStorageData(payload, TimePoint());
    const std::string data_prefix = Bytes({0x82, 0xa4}) + "Data" + c.bin_head;
    EXPECT_EQ(data.substr(0, data_prefix.size()), data_prefix);
    StorageData d;
    ASSERT_FALSE(DecodeStorageData(data, d));
    EXPECT_EQ(d.Data, payload);
    StorageHead h;
    // The head must report the same length from the same bytes, whichever header form they use.
    ASSERT_FALSE(DecodeStorageHead(data, h));
    EXPECT_EQ(h.DataLen, c.len);
  }
}

TEST(Record, DecoderIsForgivingAboutShapeButNotAboutDamage) {
  const std::string time = EncodeTimestamp(TimePoint(seconds(5)));
  // Other order, an unknown key with a nested value, nil fields, str for bin.
  const std::string reordered = Bytes({0x84, 0xa4}) + "Time" + time + Bytes({0xa5}) + "Extra" +
                                Bytes({0x92, 0x81, 0xa1, 'k', 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0xc3}) + Bytes({0xa4}) +
                                "Data" + Bytes({0xa3}) + "abc" + Bytes({0xa4}) + "More" + Bytes({0xc0});
  StorageData d;
  // To pass "Extra", Skip reads 92 as two items: the map 81 with its key "k" and a nine-byte
  // double, then c3. One byte too many or too few would lose the "Data" key that follows.
  ASSERT_FALSE(DecodeStorageData(reordered, d));
  EXPECT_EQ(d.Data, "abc");
  EXPECT_EQ(d.Time, TimePoint(seconds(5)));

  StorageData nil;
  // The c0 after each key is a nil, which must count as a known value and decode as empty text and
  // the zero time.
  ASSERT_FALSE(DecodeStorageData(Bytes({0x82, 0xa4}) + "Data" + Bytes({0xc0, 0xa4}) + "Time" + Bytes({0xc0}), nil));
  EXPECT_EQ(nil.Data, "");
  EXPECT_EQ(nil.Time, TimePoint());

  // Each entry fails at a different check. For example, the nanoseconds case has its upper 30 bits
  // set, giving 1073741823, more than a second holds. The nesting case has 200 arrays and is
  // refused at depth 33, long before its end. The huge length is compared with the bytes left, of
  // which there are none.
  struct Bad {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"empty", ""},
      {"not a map", Bytes({0x93, 1, 2, 3})},
      {"truncated data", Bytes({0x82, 0xa4}) + "Data" + Bytes({0xc4, 0x10, 'a'})},
      {"truncated time", Bytes({0x82, 0xa4}) + "Data" + Bytes({0xc4, 0x00, 0xa4}) + "Time" + Bytes({0xd6, 0xff, 0})},
      {"other ext type", Bytes({0x81, 0xa4}) + "Time" + Bytes({0xd6, 0x01, 0, 0, 0, 0})},
      {"odd ext length", Bytes({0x81, 0xa4}) + "Time" + Bytes({0xc7, 0x05, 0xff, 0, 0, 0, 0, 0})},
      {"nanoseconds too large", Bytes({0x81, 0xa4}) + "Time" + Bytes({0xd7, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
      {"time past the range", Bytes({0x81, 0xa4}) + "Time" +
                                  Bytes({0xc7, 0x0c, 0xff, 0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"data as a number", Bytes({0x81, 0xa4}) + "Data" + Bytes({0x05})},
      {"reserved code", Bytes({0x81, 0xa1, 'x', 0xc1})},
      {"deep nesting", Bytes({0x81, 0xa1, 'x'}) + std::string(200, static_cast<char>(0x91)) + Bytes({0x01})},
      {"huge claimed length", Bytes({0x81, 0xa1, 'x', 0xdb, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    StorageData out;
    EXPECT_TRUE(DecodeStorageData(b.bytes, out));
    // The head decoder copies no data but has to reject the same input.
    StorageHead head;
    EXPECT_TRUE(DecodeStorageHead(b.bytes, head));
  }
}

TEST(Record, DamagedEtagKeepsWhatDecodedBeforeTheDamage) {
  std::array<std::uint8_t, 16> md5{};
  md5[0] = 7;
  const std::string full = EncodeEtagWithHash({utils::HashType(md5), "tag", TimePoint(seconds(9))});
  // Cut inside the ETag text: the hash is kept, the rest stays zero.
  const std::size_t cut = full.find("tag") + 1;
  EtagWithHash out;
  EXPECT_TRUE(DecodeEtagWithHash(full.substr(0, cut), out));
  EXPECT_EQ(out.Hash, utils::HashType(md5));
  EXPECT_EQ(out.ETag, "");
  EXPECT_EQ(out.Time, TimePoint());

  // A hash of the wrong length is an error ("invalid hash length").
  EtagWithHash wrong;
  // The three bytes are sound MessagePack, so the reader accepts them and the error comes from the
  // hash type, passed on unchanged.
  Error e = DecodeEtagWithHash(Bytes({0x81, 0xa4}) + "Hash" + Bytes({0xc4, 0x03, 1, 2, 3}), wrong);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "invalid hash length");
  EXPECT_FALSE(wrong.Hash.IsValid());
}

}  // namespace
}  // namespace drovane::cachefile
