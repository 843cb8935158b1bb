/*
 * Pins the wire bytes of both header formats against values written out by hand, then runs the
 * validity rules over a table of headers. The byte comparisons matter because a round trip alone
 * would still pass if Put and Parse shared the same wrong byte order.
 */
#include "transport/mux/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace drovane::transport::mux {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MuxFrame, HandChecksOfBothHeaders) {
  std::array<std::uint8_t, smux::kHeaderSize> s{};
  smux::Put(s, {1, smux::kSYN, 0, 3});
  EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  // Every byte of the length and the id differs, so a swapped or dropped byte shows.
  smux::Put(s, {2, smux::kPSH, 0x1234, 0x0A0B0C0D});
  EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{0x02, 0x02, 0x34, 0x12, 0x0D, 0x0C, 0x0B, 0x0A}));
  const auto back = smux::Parse(s);
  EXPECT_EQ(back.length, 0x1234);
  EXPECT_EQ(back.sid, 0x0A0B0C0Du);

  std::array<std::uint8_t, yamux::kHeaderSize> y{};
  yamux::Put(y, {0, yamux::kWindowUpdate, yamux::kSYN, 1, 0});
  EXPECT_EQ(Bytes(y.begin(), y.end()), (Bytes{0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  // Two flags at once show that they are combined as bits, here 0x6.
  yamux::Put(y, {0, yamux::kData, yamux::kFIN | yamux::kACK, 0x01020304, 0x00040000});
  const auto yb = yamux::Parse(y);
  EXPECT_EQ(yb.flags, yamux::kFIN | yamux::kACK);
  EXPECT_EQ(yb.sid, 0x01020304u);
  EXPECT_EQ(yb.length, 0x00040000u);
}

TEST(MuxFrame, SmuxHeaderRules) {
  // A header, the version of the session that receives it, and whether Check accepts it.
  struct Case {
    smux::Header h;
    std::uint8_t version;
    bool ok;
  };
  const Case cases[] = {
      {{1, smux::kSYN, 0, 3}, 1, true},       {{1, smux::kSYN, 1, 3}, 1, false},
      {{2, smux::kSYN, 0, 3}, 1, false},      {{1, smux::kFIN, 4, 3}, 1, false},
      {{1, smux::kNOP, 0, 0}, 1, true},       {{1, smux::kPSH, 65535, 3}, 1, true},
      {{1, smux::kUPD, 8, 3}, 1, false},      {{2, smux::kUPD, 8, 3}, 2, true},
      {{2, smux::kUPD, 4, 3}, 2, false},      {{1, 5, 0, 3}, 1, false},
  };
  for (const auto& c : cases) {
    // An Error converts to true when it is set, hence the negation.
    EXPECT_EQ(!smux::Check(c.h, c.version), c.ok) << int(c.h.version) << " cmd " << int(c.h.cmd) << " len " << c.h.length;
  }
  EXPECT_FALSE(yamux::Check({0, yamux::kGoAway, 0, 0, 0}));
  EXPECT_TRUE(yamux::Check({1, yamux::kData, 0, 1, 0}));
  // Type 4 is the first value past kGoAway.
  EXPECT_TRUE(yamux::Check({0, 4, 0, 1, 0}));
}

}  // namespace
}  // namespace drovane::transport::mux
