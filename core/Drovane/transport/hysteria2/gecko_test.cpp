// Gecko's frames against a hand-made one, the split and its sizes for a
// table of settings, and the receiver's bounds.

#include "transport/hysteria2/gecko.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "transport/hysteria2/limits.h"
#include "transport/hysteria2/salamander.h"

namespace drovane::transport::hysteria2 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = GeckoReassembler::Clock;

Bytes Frame(std::uint8_t id, std::uint8_t idx, std::uint8_t total, Bytes pad, Bytes chunk) {
  Bytes f{0x80, id, static_cast<std::uint8_t>(idx << 4 | total), static_cast<std::uint8_t>(pad.size() >> 8),
          static_cast<std::uint8_t>(pad.size())};
  f.insert(f.end(), pad.begin(), pad.end());
  f.insert(f.end(), chunk.begin(), chunk.end());
  return f;
}

TEST(Gecko, SizesAfterTheirDefaults) {
  struct Row {
    int min, max;
    bool ok;
    std::size_t lo, hi;
  } rows[] = {{0, 0, true, 512, 1200}, {600, 500, false, 0, 0}, {0, 4000, false, 0, 0}, {1, 1, true, 1, 1},
              {2048, 2048, true, 2048, 2048}, {-1, 100, false, 0, 0}, {0, 511, false, 0, 0}, {700, 0, true, 700, 1200}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.min << "/" << r.max);
    auto s = NewGeckoSizes(r.min, r.max);
    ASSERT_EQ(s.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(s.error().text(), "gecko: invalid packet size range");
      continue;
    }
    EXPECT_EQ(s->min, r.lo);
    EXPECT_EQ(s->max, r.hi);
  }
}

TEST(Gecko, HandMadeFramesComeTogetherInAnyOrder) {
  // 80 | id 07 | chunk 1 of 2 | 2 bytes of padding | the chunk.
  const Bytes second = {0x80, 0x07, 0x12, 0x00, 0x02, 0xee, 0xee, 0x04, 0x05};
  EXPECT_EQ(second, Frame(7, 1, 2, {0xee, 0xee}, {4, 5}));
  GeckoReassembler r;
  const auto now = Clock::now();
  EXPECT_FALSE(r.Add("a", second, now));
  auto whole = r.Add("a", Frame(7, 0, 2, {}, {0xc0, 2, 3}), now);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (Bytes{0xc0, 2, 3, 4, 5}));
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(Gecko, SplitsWithinTheSizesAndBack) {
  struct Row {
    std::size_t min, max, len;
  } rows[] = {{512, 1200, 1200}, {512, 1200, 1452}, {512, 1200, 40}, {100, 150, 1200},
              {1, 1, 1200},      {2048, 2048, 1200}, {1, 2048, 2}};
  std::mt19937 rng(7);
  for (const auto& row : rows) {
    for (int rep = 0; rep < 20; ++rep) {
      SCOPED_TRACE(testing::Message() << row.min << "/" << row.max << " len " << row.len);
      Bytes packet(row.len);
      for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
      packet[0] |= 0xc0;
      auto frames = GeckoFragment(packet, 9, GeckoSizes{row.min, row.max}, kSalamanderSaltLen);
      ASSERT_GE(frames.size(), std::min<std::size_t>(2, row.len));
      ASSERT_LE(frames.size(), kGeckoMaxChunks);
      // Each frame's datagram within the sizes, where its chunk leaves room.
      const std::size_t room = row.max > 13 ? row.max - 13 : 1;
      const bool fits = row.len <= kGeckoMaxChunks * room;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        EXPECT_EQ(f[0], 0x80);
        EXPECT_EQ(f[1], 9);
        EXPECT_EQ(f[2] >> 4, i);
        EXPECT_EQ(f[2] & 0x0f, frames.size());
        if (fits) {
          EXPECT_LE(f.size() + kSalamanderSaltLen, row.max);
          EXPECT_GE(f.size() + kSalamanderSaltLen, row.min);
        }
      }
      std::shuffle(frames.begin(), frames.end(), rng);
      GeckoReassembler r;
      std::optional<Bytes> whole;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        whole = r.Add("peer", frames[i], Clock::now());
        EXPECT_EQ(whole.has_value(), i + 1 == frames.size());
      }
      ASSERT_TRUE(whole);
      EXPECT_EQ(*whole, packet);
    }
  }
}

TEST(Gecko, MalformedAndDuplicateFramesAreDropped) {
  const auto now = Clock::now();
  GeckoReassembler r;
  for (const Bytes& bad : {Bytes{0x80, 1, 0x02, 0}, Bytes{0x81, 1, 0x02, 0, 0, 9}, Bytes{0x80, 1, 0x22, 0, 0, 9},
                           Bytes{0x80, 1, 0x00, 0, 0, 9}, Bytes{0x80, 1, 0x02, 0, 2, 9, 9}, Bytes{0x80, 1, 0x02, 0, 0}})
    EXPECT_FALSE(r.Add("a", bad, now));
  EXPECT_EQ(r.Pending(), 0u);
  // A duplicate does not complete the packet.
  EXPECT_FALSE(r.Add("a", Frame(1, 0, 3, {}, {1}), now));
  EXPECT_FALSE(r.Add("a", Frame(1, 0, 3, {}, {1}), now));
  EXPECT_FALSE(r.Add("a", Frame(1, 1, 3, {}, {2}), now));
  // Another count for the same ID starts afresh.
  EXPECT_FALSE(r.Add("a", Frame(1, 1, 2, {}, {3}), now));
  auto whole = r.Add("a", Frame(1, 0, 2, {}, {4}), now);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (Bytes{4, 3}));
  // Frames of other senders with the same ID stay apart.
  EXPECT_FALSE(r.Add("a", Frame(2, 0, 2, {}, {1}), now));
  EXPECT_FALSE(r.Add("b", Frame(2, 1, 2, {}, {2}), now));
  EXPECT_EQ(r.Pending(), 2u);
  // Too much for one packet.
  const Bytes big(kGeckoMaxPacket / 2 + 1, 1);
  EXPECT_FALSE(r.Add("c", Frame(3, 0, 2, {}, big), now));
  EXPECT_FALSE(r.Add("c", Frame(3, 1, 2, {}, big), now));
  EXPECT_EQ(r.Pending(), 2u);
}

TEST(Gecko, ReassemblyIsBoundedPerSenderInAllAndInTime) {
  const auto now = Clock::now();
  GeckoReassembler r;
  // The 17th packet of one sender pushes out its oldest.
  for (int id = 0; id <= static_cast<int>(kGeckoMaxPerSource); ++id)
    r.Add("a", Frame(static_cast<std::uint8_t>(id), 0, 2, {}, {1}), now);
  EXPECT_EQ(r.Pending(), kGeckoMaxPerSource);
  EXPECT_TRUE(r.Add("a", Frame(1, 1, 2, {}, {2}), now));
  EXPECT_FALSE(r.Add("a", Frame(0, 1, 2, {}, {2}), now));  // its first half is gone
  // Many senders: never more than the total.
  GeckoReassembler all;
  for (std::size_t i = 0; i < kGeckoMaxTotal + 100; ++i) all.Add(std::to_string(i), Frame(1, 0, 2, {}, {1}), now);
  EXPECT_EQ(all.Pending(), kGeckoMaxTotal);
  EXPECT_FALSE(all.Add("0", Frame(1, 1, 2, {}, {2}), now));  // the oldest went
  EXPECT_TRUE(all.Add(std::to_string(kGeckoMaxTotal + 99), Frame(1, 1, 2, {}, {2}), now));
  // Past the time to live, a half is forgotten.
  GeckoReassembler aged;
  aged.Add("a", Frame(5, 0, 2, {}, {1}), now);
  EXPECT_FALSE(aged.Add("a", Frame(5, 1, 2, {}, {2}), now + kGeckoTTL));
  EXPECT_EQ(aged.Pending(), 1u);  // the late half waits on its own
  EXPECT_TRUE(aged.Add("a", Frame(5, 0, 2, {}, {1}), now + kGeckoTTL + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace drovane::transport::hysteria2
