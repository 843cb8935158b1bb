#include "transport/tuic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include "testing/congestion_trace.h"
#include "testing/log_capture.h"

namespace drovane::transport::tuic::congestion {
namespace bbr_v1_test {

using kalvento::testing::CongestionTrace;
using kalvento::testing::SimLink;
constexpr std::int64_t kMs = 1'000'000;

std::unique_ptr<bbrSender> Sender(quic::ByteCount m = 1280) {
  auto s = NewBBRSender(m, 32 * 1280, 12'800'000);
  s->SetRandom([] { return 0; });
  return s;
}

TEST(BbrV1, WindowsOfAFreshSender) {
  auto s = Sender();
  EXPECT_EQ(s->GetCongestionWindow(), 40'960);
  EXPECT_EQ(s->floorWindow(), 40'960);  // the initial window in bytes, not times the datagram size
  EXPECT_EQ(s->ceilingWindow(), 12'800'000);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(s->pacer_.budgetAtLastSent, 12'520);  // ten 1,252-byte datagrams
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_FALSE(s->InRecovery());
  quic::RttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);  // smoothed RTT still 0
  rtt.UpdateRTT(40 * kMs, 0);
  EXPECT_EQ(s->BandwidthEstimate(), 40'960ull * 1'000'000'000 / (40 * kMs) * 8);
  // Target: bandwidth x minimum RTT in bytes (100 ms while none is known).
  EXPECT_EQ(s->GetTargetCongestionWindow(1.0), 102'400);
  EXPECT_EQ(s->GetTargetCongestionWindow(0.1), 40'960);  // the floor
}

TEST(BbrV1, AZeroByteFirstEntryTakesNoSample) {
  auto s = Sender();
  CongestionTrace tr(*s);
  tr.SendN(50);
  tr.Advance(30 * kMs);
  tr.Ack({0});
  tr.SendN(10);
  tr.Advance(30 * kMs);
  const auto min_before = s->minRtt;
  const auto acked_before = s->sampler.totalBytesAcked;
  std::vector<quic::AckedPacketInfo> acked{{1, 0, 0}, {2, 1200, 0}};
  s->OnCongestionEventEx(tr.in_flight, tr.now, acked, {});
  EXPECT_EQ(s->minRtt, min_before);
  EXPECT_EQ(s->sampler.totalBytesAcked, acked_before);  // nothing sampled
}

TEST(BbrV1, LossesStartRecoveryInStartupAndNewPacketsEndIt) {
  auto s = Sender();
  CongestionTrace tr(*s);
  tr.SendN(40);
  tr.Advance(30 * kMs);
  tr.Ack({0, 1});
  ASSERT_EQ(s->mode, bbrMode::Startup);
  tr.Ack({3}, {2});
  EXPECT_TRUE(s->InRecovery());
  EXPECT_EQ(s->recovery.state, bbrRecoveryState::Conservation);
  EXPECT_EQ(s->GetCongestionWindow(), std::min(s->congestionWindow, s->recovery.window));
  tr.Ack({4});  // nothing sent since the loss: still in recovery
  EXPECT_TRUE(s->InRecovery());
  tr.SendN(2);
  tr.Ack({5});
  EXPECT_FALSE(s->InRecovery());
}

TEST(BbrV1, DatagramSizeScalesOnlyTheInitialWindow) {
  kalvento::testing::LogCapture logs;
  auto s = Sender();
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->congestionWindow, 32 * 1400);
  s->congestionWindow = 100'000;
  s->SetMaxDatagramSize(1500);
  EXPECT_EQ(s->congestionWindow, 100'000);
  EXPECT_EQ(s->pacer_.maxDatagramSize, 1500);
  s->SetMaxDatagramSize(1300);
  s->SetMaxDatagramSize(1200);
  EXPECT_EQ(s->maxDatagramSize, 1500);
  EXPECT_EQ(logs.Count("congestion BUG: decreased max datagram size from 1500 to 1300"), 1);
  EXPECT_EQ(logs.Count("congestion BUG"), 1);
}

// The window follows bandwidth x minimum RTT rather than sitting at the
// ceiling, and records of packets never acknowledged nor lost are pruned.
TEST(BbrV1, TheWindowFollowsTheModelOnARealLink) {
  auto s = Sender();
  SimLink::Config cfg;
  cfg.rate = 2'500'000;
  cfg.rtt = 40 * kMs;
  SimLink link(*s, cfg);
  std::vector<bbrMode> modes{s->mode};
  link.RunFor(8000 * kMs, [&] {
    if (modes.back() != s->mode) modes.push_back(s->mode);
  });
  // Drain may end in the event that entered it.
  ASSERT_GE(modes.size(), 2u);
  EXPECT_TRUE(modes[1] == bbrMode::Drain || modes[1] == bbrMode::ProbeBW);
  EXPECT_EQ(s->mode, bbrMode::ProbeBW);
  EXPECT_LT(s->congestionWindow, 2'000'000);  // far below the 12,800,000 ceiling
  EXPECT_LE(s->congestionWindow, s->GetTargetCongestionWindow(s->congestionWindowGain) + s->maxAckHeight.GetBest());
  EXPECT_GT(static_cast<double>(link.delivered) / (2'500'000.0 * 8), 0.7);
  EXPECT_LT(s->sampler.connectionStats.Slots(), 2000u);
}

TEST(BbrV1, RecordsOfUnreportedPacketsArePruned) {
  auto s = Sender();
  CongestionTrace tr(*s);
  tr.SendN(10);
  tr.Advance(30 * kMs);
  // 0 to 4 are never reported to the controller (say, lost with no event).
  for (int i = 0; i < 5; ++i) tr.outstanding.erase(i);
  tr.Ack({9});
  EXPECT_EQ(s->sampler.connectionStats.Get(3), nullptr);
  EXPECT_NE(s->sampler.connectionStats.Get(8), nullptr);  // 9 - 2 and above stay
}

}  // namespace bbr_v1_test
}  // namespace drovane::transport::tuic::congestion
