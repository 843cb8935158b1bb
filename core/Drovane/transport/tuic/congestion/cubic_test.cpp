#include "transport/tuic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

#include "testing/congestion_trace.h"
#include "testing/log_capture.h"

namespace drovane::transport::tuic::congestion {
namespace cubic_test {

using kalvento::testing::CongestionTrace;
using kalvento::testing::SimLink;
constexpr quic::ByteCount P = 1280;
constexpr std::int64_t kMs = 1'000'000;

std::unique_ptr<cubicSender> Sender(bool reno) { return newCubicSender(reno, P, 32 * P, 20000 * P); }

TEST(CubicSender, StartsAtThirtyTwoPacketsWithAnUnlimitedThreshold) {
  auto s = Sender(false);
  EXPECT_EQ(s->GetCongestionWindow(), 40'960);
  EXPECT_EQ(s->slowStartThreshold, (std::int64_t{1} << 62) - 1);
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_FALSE(s->InRecovery());
  EXPECT_EQ(s->BandwidthEstimate(), ~std::uint64_t{0});  // no provider yet
  EXPECT_FALSE(s->CanSend(40'960));
  EXPECT_TRUE(s->CanSend(40'959));
}

TEST(CubicSender, LossCutsTheWindowByItsFactor) {
  struct Case {
    const char* name;
    bool reno;
    quic::ByteCount window, last_max;
    quic::ByteCount after, last_max_after;
  };
  // CUBIC's factors are single precision: 40,960 x 0.7f is 28,672, not 28,671.
  for (Case c : {Case{"new reno", true, 100'000, 0, 70'000, 0}, Case{"cubic", false, 100'000, 0, 70'000, 100'000},
                 Case{"cubic 40960", false, 40'960, 0, 28'672, 40'960},
                 Case{"cubic 40064", false, 40'064, 0, 28'044, 40'064},
                 Case{"cubic below its last maximum", false, 100'000, 150'000, 70'000, 85'000},
                 Case{"cubic within a datagram of it", false, 100'000, 101'280, 70'000, 100'000},
                 Case{"floor of two datagrams", true, 3000, 0, 2 * P, 0}}) {
    auto s = Sender(c.reno);
    s->congestionWindow = c.window;
    s->cubic.lastMaxCongestionWindow = c.last_max;
    s->OnPacketSent(1, 0, 7, P, true);
    s->OnCongestionEvent(7, P, c.window);
    EXPECT_EQ(s->congestionWindow, c.after) << c.name;
    EXPECT_EQ(s->slowStartThreshold, c.after) << c.name;
    if (!c.reno) {
      EXPECT_EQ(s->cubic.lastMaxCongestionWindow, c.last_max_after) << c.name;
    }
  }
}

TEST(CubicSender, OneCutbackPerWindowOfData) {
  auto s = Sender(false);
  CongestionTrace tr(*s);
  tr.SendN(10);
  tr.Advance(20 * kMs);
  tr.Ack({5}, {0, 1, 2});  // three losses from before one cutback
  EXPECT_EQ(s->congestionWindow, 28'672);
  EXPECT_TRUE(s->InRecovery());
  EXPECT_EQ(s->largestSentAtLastCutback, 9);
  tr.LossTimer({3, 4});  // still sent before it
  EXPECT_EQ(s->congestionWindow, 28'672);
  // Acknowledgements in recovery do not grow the window.
  tr.Ack({6, 7});
  EXPECT_EQ(s->congestionWindow, 28'672);
  tr.Ack({9});
  EXPECT_TRUE(s->InRecovery());  // 9 was sent before the cutback
  const auto after = tr.Send();
  const auto later = tr.Send();
  tr.Advance(20 * kMs);
  tr.Ack({after});
  EXPECT_FALSE(s->InRecovery());
  tr.LossTimer({later});  // sent after the cutback: a second one
  EXPECT_LT(s->congestionWindow, 28'672);
}

TEST(CubicSender, SlowStartGrowsOnlyWhileTheWindowIsUsed) {
  auto s = Sender(true);
  // Half the window in flight and more than 3 datagrams free: no growth.
  s->OnPacketAcked(1, P, 20'480, 1);
  EXPECT_EQ(s->congestionWindow, 40'960);
  // More than half: growth by one datagram.
  s->OnPacketAcked(2, P, 20'481, 1);
  EXPECT_EQ(s->congestionWindow, 40'960 + P);
  // Exactly three datagrams free also counts as using it.
  s->slowStartThreshold = 0;  // congestion avoidance
  s->OnPacketAcked(3, P, s->congestionWindow - 3 * P, 1);
  EXPECT_EQ(s->numAckedPackets, 1u);
}

TEST(CubicSender, NewRenoGrowsOneDatagramPerWindow) {
  auto s = Sender(true);
  s->congestionWindow = 10 * P;
  s->slowStartThreshold = 10 * P;
  for (int i = 0; i < 9; ++i) s->OnPacketAcked(i, P, 10 * P, 1);
  EXPECT_EQ(s->congestionWindow, 10 * P);
  s->OnPacketAcked(9, P, 10 * P, 1);
  EXPECT_EQ(s->congestionWindow, 11 * P);
  EXPECT_EQ(s->numAckedPackets, 0u);
  // Never beyond 20,000 datagrams.
  s->congestionWindow = 20000 * P;
  s->numAckedPackets = 1'000'000;
  s->OnPacketAcked(10, P, 20000 * P, 1);
  EXPECT_EQ(s->congestionWindow, 20000 * P);
}

TEST(CubicSender, CubicGrowthFollowsTheCurveBackToItsLastMaximum) {
  Cubic c;
  c.lastMaxCongestionWindow = 100'000;
  const std::int64_t t0 = 10'000 * kMs;
  // Time to the origin: cbrt(2,095,105 x 30,000) = 3,975 units of 1/1,024 s.
  const auto w0 = c.CongestionWindowAfterAck(P, 70'000, 50 * kMs, t0);
  EXPECT_EQ(c.timeToOriginPoint, 3975u);
  EXPECT_EQ(c.originPointCongestionWindow, 100'000);
  EXPECT_GE(w0, 70'000);
  EXPECT_LT(w0, 72'000);
  // Past the origin point the window rises above the old maximum: 6,195
  // units elapsed, an offset of 2,220, a delta of 5,222 bytes.
  const auto w1 = c.CongestionWindowAfterAck(P * 100, 100'000, 50 * kMs, t0 + 6000 * kMs);
  EXPECT_EQ(c.lastTargetCongestionWindow, 105'222);
  EXPECT_EQ(w1, 105'222);
  // The target is capped at w + acked / 2.
  EXPECT_EQ(c.CongestionWindowAfterAck(P, 100'000, 50 * kMs, t0 + 6001 * kMs), 100'000 + P / 2);
  // A huge offset wraps the cube instead of trapping.
  Cubic far;
  far.CongestionWindowAfterAck(P, 70'000, 0, 1);
  EXPECT_NO_FATAL_FAILURE(far.CongestionWindowAfterAck(P, 70'000, 0, std::int64_t{1} << 61));
}

TEST(CubicSender, HybridSlowStartThresholdsAndSampleCount) {
  struct Case {
    quic::Duration min_rtt, current;
    std::int64_t window;
    bool exits;
  };
  // Threshold: min / 8, clamped to 4..16 ms.
  for (Case c : {Case{20 * kMs, 24 * kMs, 100, false}, Case{20 * kMs, 24 * kMs + 1, 100, true},
                 Case{200 * kMs, 216 * kMs, 100, false}, Case{200 * kMs, 216 * kMs + 1, 100, true},
                 Case{64 * kMs, 72 * kMs + 1, 100, true}, Case{20 * kMs, 40 * kMs, 15, false}}) {
    HybridSlowStart h;
    h.OnPacketSent(10);
    bool exit = false;
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(h.ShouldExitSlowStart(c.current, c.min_rtt, c.window));
    exit = h.ShouldExitSlowStart(c.current, c.min_rtt, c.window);
    EXPECT_EQ(exit, c.exits) << c.min_rtt << " " << c.current << " " << c.window;
    EXPECT_EQ(h.hystartFound, c.current > c.min_rtt + std::clamp<quic::Duration>(c.min_rtt / 8, 4 * kMs, 16 * kMs));
  }
}

// A rising RTT in slow start ends it before any loss.
TEST(CubicSender, HyStartLeavesSlowStartOnAQueueBuildingLink) {
  auto s = Sender(false);
  SimLink::Config cfg;
  cfg.rate = 2'500'000;
  cfg.rtt = 40 * kMs;
  cfg.queue = 1'000'000;  // deep: no loss before the RTT has risen
  SimLink link(*s, cfg);
  quic::ByteCount window_at_exit = 0;
  link.RunFor(3000 * kMs, [&] {
    if (!window_at_exit && !s->InSlowStart()) window_at_exit = s->congestionWindow;
  });
  EXPECT_EQ(link.dropped, 0);
  ASSERT_GT(window_at_exit, 0);
  EXPECT_TRUE(s->hybridSlowStart.hystartFound);
  EXPECT_NEAR(s->slowStartThreshold, window_at_exit, P);
  EXPECT_LT(window_at_exit, 1'000'000 + 100'000);  // before the queue filled
}

TEST(CubicSender, RetransmissionTimeoutWithAndWithoutRetransmissions) {
  auto s = Sender(false);
  s->congestionWindow = 100'000;
  s->largestSentAtLastCutback = 50;
  s->OnRetransmissionTimeout(false);
  EXPECT_EQ(s->largestSentAtLastCutback, -1);
  EXPECT_EQ(s->congestionWindow, 100'000);
  s->cubic.epoch = 5;
  s->hybridSlowStart.hystartFound = true;
  s->OnRetransmissionTimeout(true);
  EXPECT_EQ(s->congestionWindow, 2 * P);
  EXPECT_EQ(s->slowStartThreshold, 50'000);
  EXPECT_EQ(s->cubic.epoch, 0);
  EXPECT_FALSE(s->hybridSlowStart.hystartFound);
  s->OnConnectionMigration();
  EXPECT_EQ(s->congestionWindow, 40'960);
  EXPECT_EQ(s->slowStartThreshold, 20000 * P);
}

TEST(CubicSender, DatagramSizeOnlyGrowsAndAShrinkIsLoggedOnce) {
  kalvento::testing::LogCapture logs;
  auto s = Sender(false);
  s->SetMaxDatagramSize(P);
  EXPECT_EQ(s->congestionWindow, 40'960);
  s->congestionWindow = 2 * P;
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->congestionWindow, 2800);
  EXPECT_EQ(s->pacer_.maxDatagramSize, 1400);
  s->congestionWindow = 50'000;
  s->SetMaxDatagramSize(1500);
  EXPECT_EQ(s->congestionWindow, 50'000);
  s->SetMaxDatagramSize(1200);
  s->SetMaxDatagramSize(1100);
  EXPECT_EQ(s->maxDatagramSize, 1500);
  EXPECT_EQ(logs.Count("congestion BUG: decreased max datagram size from 1500 to 1200"), 1);
  EXPECT_EQ(logs.Count("congestion BUG"), 1);
}

// Congestion avoidance over a lossy link keeps most of the bottleneck busy.
TEST(CubicSender, CubicAndNewRenoFillACleanLink) {
  for (bool reno : {false, true}) {
    auto s = Sender(reno);
    SimLink::Config cfg;
    cfg.rate = 1'250'000;
    cfg.rtt = 20 * kMs;
    SimLink link(*s, cfg);
    link.RunFor(10'000 * kMs);
    EXPECT_GT(static_cast<double>(link.delivered) / (1'250'000.0 * 10), 0.8) << reno;
    EXPECT_GT(link.dropped, 0) << reno;  // it probed beyond the queue
  }
}

}  // namespace cubic_test
}  // namespace drovane::transport::tuic::congestion
