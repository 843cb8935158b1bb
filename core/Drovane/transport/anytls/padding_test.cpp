/*
 * Checks the padding schemes that shape a session's first writes: text is parsed into a factory,
 * which then draws record sizes for a packet number. The tests pin the default scheme, which texts
 * are refused outright, which list items are merely skipped, the key=value text underneath, and
 * the swap of a live scheme through a slot. Sizes are drawn at random, so ranges are checked by
 * bounds and fixed sizes by equality.
 */
#include "transport/anytls/padding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovane::transport::anytls {
namespace {

TEST(AnyTLSPadding, DefaultScheme) {
  EXPECT_EQ(kDefaultPaddingScheme.size(), 137u);
  auto f = DefaultPaddingFactory();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop(), 8u);
  // The digest covers the raw scheme text. A server compares it with the client's padding-md5
  // setting and sends its own scheme when the two differ.
  EXPECT_EQ(f->Md5(), Md5Hex(kDefaultPaddingScheme));
  EXPECT_EQ(f->Md5().size(), 32u);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int>{30});
  // One draw could land within the bounds by luck, so the ranges are sampled repeatedly. The upper
  // bound is exclusive: 399 is the largest size accepted for packet 1.
  for (int round = 0; round < 200; ++round) {
    auto p1 = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(p1.size(), 1u);
    EXPECT_GE(p1[0], 100);
    EXPECT_LE(p1[0], 399);
    auto p2 = f->GenerateRecordPayloadSizes(2);
    ASSERT_EQ(p2.size(), 9u);
    EXPECT_GE(p2[0], 400);
    EXPECT_LE(p2[0], 499);
    // Each check mark precedes a size, so the session's write loop can stop there once its data
    // has run out instead of sending a record of pure padding.
    for (int i = 1; i < 9; i += 2) {
      EXPECT_EQ(p2[i], kCheckMark);
      EXPECT_GE(p2[i + 1], 500);
      EXPECT_LE(p2[i + 1], 999);
    }
    auto p3 = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(p3.size(), 2u);
    EXPECT_EQ(p3[0], 9);
    EXPECT_GE(p3[1], 500);
    EXPECT_LE(p3[1], 999);
  }
  // Stop is exclusive: packet 7 is the last one the session would pad, and 8 already goes out as
  // it is.
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

TEST(AnyTLSPadding, Validity) {
  struct Case {
    const char* scheme;
    bool valid;
  } cases[] = {
      {"", false},
      {"0=30-30", false},                   // no stop
      {"stop=x\n0=30-30", false},           // stop not an integer
      {"stop=8\r\n0=30-30", false},         // the carriage return stays in the value
      {"stop=0\n0=30-30", true},            // never pads a write
      {"stop=-1", true},                    // wraps
      {"stop=+3", true},
      {"stop=+-3", false},
      {"stop=3\n1=65535-65535", true},
      {"stop=3\n1=100-65536", true},        // draws at most 65535
      {"stop=3\n1=100-65537", false},       // a frame cannot hold it
      {"stop=3\n2=c,70000-70000", false},
      {"stop=3\n0=16350-16350", true},
      {"stop=3\n0=16351-16351", false},     // beyond the record's buffer
      {"stop=3\n0=16351-16352", false},
      {"stop=3\n0=c,30-30", false},         // a check mark first
      {"stop=3\n0=30-30,c,40000-40000", true},
      {"stop=3\n0=30-30,c,70000-70000", false},
  };
  // The limit for packet 0 fits the server's first buffer: 34 bytes of key and length plus 16350
  // of padding make 16384.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(PaddingFactory::New(c.scheme)), c.valid) << c.scheme;
  }
  EXPECT_EQ(PaddingFactory::New("stop=-1")->Stop(), 0xFFFFFFFFu);
}

TEST(AnyTLSPadding, Items) {
  struct Case {
    const char* list;
    std::vector<int> want;  // fixed sizes only
  } cases[] = {
      {"50-50", {50}},
      {"60-50", {}},            // checked below: 50..59
      {"0-5", {}},              // low bound 0 skipped
      {"-5-10", {}},            // three parts
      {"x,c,7-7,1-a,8", {kCheckMark, 7}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto f = PaddingFactory::New(std::string("stop=9\n1=") + c.list);
    ASSERT_TRUE(f) << c.list;
    // Reversed bounds are swapped and the upper one stays exclusive, hence 50 to 59.
    if (std::string(c.list) == "60-50") {
      auto got = f->GenerateRecordPayloadSizes(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_GE(got[0], 50);
      EXPECT_LE(got[0], 59);
      continue;
    }
    // A malformed item is dropped without failing the scheme: of x,c,7-7,1-a,8 only the check mark
    // and 7 remain.
    EXPECT_EQ(f->GenerateRecordPayloadSizes(1), c.want) << c.list;
  }
}

TEST(AnyTLSPadding, KeyValueText) {
  // The last duplicate wins, a line without an equals sign is dropped, and only the first equals
  // sign splits.
  auto m = StringMapFromBytes("a=1\nnoequals\nb=x=y\na=2\nc=\r");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a"], "2");
  EXPECT_EQ(m["b"], "x=y");
  EXPECT_EQ(m["c"], "\r");
  EXPECT_FALSE(ParseDecimal(m["c"]));
  EXPECT_EQ(ToBytes({{"v", "2"}}), "v=2");
  EXPECT_EQ(StringMapFromBytes(ToBytes(m)), m);
}

TEST(AnyTLSPadding, UpdateKeepsTheOldSchemeOnFailure) {
  PaddingSlot slot(DefaultPaddingFactory());
  EXPECT_FALSE(UpdatePaddingScheme("stop=3\n1=1-99999", slot));
  // This compares pointers, so it also needs DefaultPaddingFactory to return the same object on
  // every call.
  EXPECT_EQ(slot.load(), DefaultPaddingFactory());
  EXPECT_TRUE(UpdatePaddingScheme("stop=2\n1=10-10", slot));
  EXPECT_EQ(slot.load()->RawScheme(), "stop=2\n1=10-10");
}

}  // namespace
}  // namespace drovane::transport::anytls
