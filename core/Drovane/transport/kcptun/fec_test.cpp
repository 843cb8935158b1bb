#include "transport/kcptun/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace drovane::transport::kcptun {
namespace {

std::vector<std::uint8_t> payload(std::size_t n, std::uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(r());
  return v;
}

// Any ps of the ds+ps shards may go missing.
TEST(KcpFec, ReedSolomonRebuildsAnyMissingDataShards) {
  for (auto [ds, ps] : {std::pair{10, 3}, std::pair{1, 1}, std::pair{3, 7}, std::pair{200, 55}}) {
    SCOPED_TRACE(testing::Message() << ds << "/" << ps);
    ReedSolomon rs(ds, ps);
    std::vector<std::vector<std::uint8_t>> shards;
    for (int i = 0; i < ds; ++i) shards.push_back(payload(64, static_cast<std::uint32_t>(i)));
    for (int i = 0; i < ps; ++i) shards.emplace_back(64);
    std::vector<std::span<const std::uint8_t>> in(shards.begin(), shards.begin() + ds);
    std::vector<std::span<std::uint8_t>> out(shards.begin() + ds, shards.end());
    rs.Encode(in, out);
    const auto want = shards;
    std::mt19937 r(static_cast<std::uint32_t>(ds));
    for (int round = 0; round < 20; ++round) {
      auto got = want;
      std::vector<int> idx(static_cast<std::size_t>(ds + ps));
      std::iota(idx.begin(), idx.end(), 0);
      std::shuffle(idx.begin(), idx.end(), r);
      for (int k = 0; k < ps; ++k) got[idx[k]].clear();
      ASSERT_TRUE(rs.ReconstructData(got));
      for (int i = 0; i < ds; ++i) EXPECT_EQ(got[i], want[i]);
    }
    auto too_few = want;
    for (int k = 0; k <= ps; ++k) too_few[k].clear();
    EXPECT_FALSE(rs.ReconstructData(too_few));
  }
}

// Packets through encoder and decoder with losses: the decoder learns the
// sender's 10/3 from the shard pattern and hands over every KCP payload
// it received or rebuilt, each once.
TEST(KcpFec, DecoderLearnsTheShardCountsAndRecoversLostPackets) {
  FecEncoder enc(10, 3);
  FecDecoder dec;
  std::mt19937 r(5);
  std::set<std::vector<std::uint8_t>> sent, got;
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t lost_data = 0;
  for (int i = 0; i < 1300; ++i) {
    auto body = payload(20 + static_cast<std::size_t>(r() % 1300), static_cast<std::uint32_t>(i));
    sent.insert(body);
    // 4 bytes of a crypto header in front.
    std::vector<std::uint8_t> pkt(4 + kFecHeaderPlus2 + body.size());
    std::copy(body.begin(), body.end(), pkt.begin() + 4 + kFecHeaderPlus2);
    std::vector<std::vector<std::uint8_t>> parity;
    enc.Encode(pkt, 4, static_cast<std::uint32_t>(i), parity);
    std::vector<std::vector<std::uint8_t>> wire{std::vector<std::uint8_t>(pkt.begin() + 4, pkt.end())};
    for (auto& p : parity) wire.push_back(std::move(p));
    for (auto& w : wire) {
      // One loss in a group at most, after the pattern is learnt.
      if (i > 100 && r() % 13 == 0) {
        if (w[4] == 0xF1) ++lost_data;
        continue;
      }
      dec.Decode(w, out);
    }
  }
  for (auto& o : out) EXPECT_TRUE(got.insert(o).second) << "handed over twice";
  EXPECT_EQ(dec.DataShards(), 10);
  EXPECT_EQ(dec.ParityShards(), 3);
  EXPECT_GT(lost_data, 50u);
  EXPECT_GT(dec.Recovered(), lost_data * 8 / 10);
  for (auto& g : got) EXPECT_TRUE(sent.contains(g));
  EXPECT_LE(dec.Groups(), FecDecoder::kGroupsBehind + 1);
}

// A group that trickled out (over 500 ms) is sent without parity; with the
// next group it looks like 23 data and 3 parity shards starting at a
// multiple of 26. The decoder keeps 10/3: under 23/3 each loss would be
// "rebuilt" from shards of two groups, garbage that can carry a plausible
// KCP header.
TEST(KcpFec, DecoderKeepsItsCountsAcrossGroupsWithoutParity) {
  FecEncoder enc(10, 3);
  FecDecoder dec;
  std::mt19937 r(9);
  std::set<std::vector<std::uint8_t>> sent;
  std::vector<std::vector<std::uint8_t>> out;
  std::uint32_t now = 0;
  int parityless = 0;
  for (int i = 0; i < 1300; ++i) {
    const int group = i / 10;
    // Every fourth group stalls before its last packet.
    now += (group % 4 == 2 && i % 10 == 9) ? 600 : 1;
    auto body = payload(20 + static_cast<std::size_t>(r() % 1300), static_cast<std::uint32_t>(i));
    sent.insert(body);
    std::vector<std::uint8_t> pkt(kFecHeaderPlus2 + body.size());
    std::copy(body.begin(), body.end(), pkt.begin() + kFecHeaderPlus2);
    std::vector<std::vector<std::uint8_t>> parity;
    enc.Encode(pkt, 0, now, parity);
    if (i % 10 == 9 && parity.empty()) ++parityless;
    std::vector<std::vector<std::uint8_t>> wire{pkt};
    for (auto& p : parity) wire.push_back(std::move(p));
    for (auto& w : wire) {
      if (i > 100 && r() % 13 == 0) continue;
      dec.Decode(w, out);
    }
    if (i > 100) {
      ASSERT_EQ(std::pair(dec.DataShards(), dec.ParityShards()), std::pair(10, 3)) << "packet " << i;
    }
  }
  EXPECT_GT(parityless, 20);
  EXPECT_GT(dec.Recovered(), 50u);
  for (auto& o : out) EXPECT_TRUE(sent.contains(o)) << "a packet that was never sent";
}

// Sizes from the wire are checked before they are used.
TEST(KcpFec, DecoderDropsMalformedShards) {
  FecDecoder dec;
  std::vector<std::vector<std::uint8_t>> out;
  auto shard = [](std::uint32_t seq, std::uint16_t type, std::uint16_t size, std::size_t body) {
    std::vector<std::uint8_t> p(8 + body);
    std::memcpy(p.data(), &seq, 4);
    std::memcpy(p.data() + 4, &type, 2);
    std::memcpy(p.data() + 6, &size, 2);
    return p;
  };
  dec.Decode(shard(0, kTypeData, 0xFFFF, 10), out);  // size past the packet
  dec.Decode(shard(1, kTypeData, 1, 10), out);       // size below its own field
  dec.Decode(shard(2, 0x1234, 12, 10), out);         // not a shard
  dec.Decode(std::vector<std::uint8_t>(5), out);
  EXPECT_TRUE(out.empty());
  dec.Decode(shard(3, kTypeData, 12, 10), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 10u);
}

}  // namespace
}  // namespace drovane::transport::kcptun
