#include "transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/congestion_trace.h"

namespace drovane::transport::hysteria::congestion {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// An RTT provider that answers what the test sets.
struct FixedRtt final : quic::RTTStatsProvider {
  quic::Duration latest = 0, smoothed = 0;
  quic::Duration LatestRTT() const override { return latest; }
  quic::Duration MaxAckDelay() const override { return 0; }
  quic::Duration MeanDeviation() const override { return 0; }
  quic::Duration MinRTT() const override { return latest; }
  quic::Duration SmoothedRTT() const override { return smoothed; }
  quic::Duration PTO(bool) const override { return 0; }
  void SetInitialRTT(quic::Duration) override {}
  void SetMaxAckDelay(quic::Duration) override {}
  void UpdateRTT(quic::Duration, quic::Duration) override {}
};

// One congestion event with the given counts of acked and lost packets.
void Event(BrutalSender& s, std::int64_t t, int acked, int lost) {
  std::vector<quic::AckedPacketInfo> a(static_cast<std::size_t>(acked), {1, 1200, 0});
  std::vector<quic::LostPacketInfo> l(static_cast<std::size_t>(lost), {2, 1200});
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(Brutal, WindowFollowsRateRttAndAckRate) {
  BrutalSender s(12'500'000);
  EXPECT_EQ(s.GetCongestionWindow(), 10'240);  // no provider
  FixedRtt rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10'240);  // both RTTs 0
  rtt.latest = 100'000'000;
  rtt.smoothed = 60'000'000;  // the larger of the two counts
  EXPECT_EQ(s.GetCongestionWindow(), 1'875'000);
  EXPECT_FALSE(s.CanSend(1'875'000));
  EXPECT_TRUE(s.CanSend(1'874'999));
  s.ackRate = 0.8;
  EXPECT_EQ(s.GetCongestionWindow(), 2'343'750);
  EXPECT_EQ(s.getBandwidth(), 15'625'000);  // 1.25 x bps
  rtt.latest = 1'500'000'000;                // whole seconds plus the rest
  s.ackRate = 1;
  EXPECT_EQ(s.GetCongestionWindow(), 28'125'000);
  EXPECT_FALSE(s.InSlowStart());
  EXPECT_FALSE(s.InRecovery());
}

TEST(Brutal, AckRateOverTheLastFiveSeconds) {
  struct Case {
    const char* name;
    int acked, lost;
    double rate;
  };
  for (Case c : {Case{"49 packets are too few", 10, 39, 1.0}, Case{"half lost is raised to 0.8", 25, 25, 0.8},
                 Case{"45 of 50", 45, 5, 0.9}, Case{"none lost", 60, 0, 1.0}}) {
    BrutalSender s(1'000'000);
    Event(s, 100 * kSecond + 5, c.acked, c.lost);
    EXPECT_DOUBLE_EQ(s.ackRate, c.rate) << c.name;
  }
  BrutalSender s(1'000'000);
  // Two events in one second share a slot.
  Event(s, 100 * kSecond, 20, 0);
  Event(s, 100 * kSecond + 999'999'999, 20, 10);
  EXPECT_EQ(s.pktInfoSlots[0].AckCount, 40u);
  EXPECT_EQ(s.pktInfoSlots[0].LossCount, 10u);
  EXPECT_DOUBLE_EQ(s.ackRate, 0.8);
  // Later seconds fill other slots; the whole window counts.
  Event(s, 102 * kSecond, 50, 0);
  EXPECT_DOUBLE_EQ(s.ackRate, 90.0 / 100.0);
  // Five seconds on, slot 0 is overwritten and the old counts are gone.
  Event(s, 105 * kSecond, 1, 0);
  EXPECT_EQ(s.pktInfoSlots[0].Timestamp, 105);
  EXPECT_EQ(s.pktInfoSlots[0].AckCount, 1u);
  EXPECT_DOUBLE_EQ(s.ackRate, 1.0);  // 51 acked, none lost in the window (100..105)
  // Seven seconds later only the newest slot is within the window: too few.
  Event(s, 112 * kSecond, 10, 30);
  EXPECT_DOUBLE_EQ(s.ackRate, 1.0);
}

TEST(Brutal, PacerBurstBudgetAndWait) {
  struct Case {
    std::uint64_t bps;
    std::int64_t burst;
    std::int64_t wait;  // after an emptied budget
  };
  for (Case c : {Case{12'500'000, 25'000, 1'000'000}, Case{1'000'000, 12'520, 1'252'000}}) {
    BrutalSender s(c.bps);
    EXPECT_EQ(s.pacer_.maxBurstSize(), c.burst) << c.bps;
    EXPECT_EQ(s.pacer_.budgetAtLastSent, 12'520);
    // The first packet sees the burst whatever budgetAtLastSent held.
    s.pacer_.budgetAtLastSent = 0;
    EXPECT_TRUE(s.HasPacingBudget(5));
    const std::int64_t t0 = 3 * kSecond;
    s.OnPacketSent(t0, 0, 1, c.burst + 100, true);
    EXPECT_EQ(s.pacer_.budgetAtLastSent, 0);  // never negative
    EXPECT_FALSE(s.HasPacingBudget(t0));
    EXPECT_EQ(s.TimeUntilSend(0), t0 + c.wait) << c.bps;
    // The budget refills at the rate, up to the burst.
    EXPECT_EQ(s.pacer_.Budget(t0 + 1'000'000), std::min<std::int64_t>(c.bps / 1000, c.burst));
    EXPECT_EQ(s.pacer_.Budget(t0 + kSecond), c.burst);
  }
}

TEST(Brutal, ARateOfZeroSendsNothingAndDividesByNothing) {
  BrutalSender s(0);
  FixedRtt rtt;
  rtt.latest = rtt.smoothed = 50'000'000;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 0);
  EXPECT_FALSE(s.CanSend(0));
  s.OnPacketSent(kSecond, 0, 1, 20'000, true);
  // Waits as at one byte per second: a finite time, far away.
  EXPECT_EQ(s.TimeUntilSend(0), kSecond + 1252 * kSecond);
  s.SetMaxDatagramSize(1000);  // a smaller size is accepted
  EXPECT_EQ(s.maxDatagramSize, 1000);
  EXPECT_EQ(s.pacer_.maxDatagramSize, 1000);
}

// Over a path losing 5 %, the rate that arrives stays at the target: the
// window and pacing grow by the ack rate.
TEST(Brutal, HoldsItsRateOverALossyLinkForFiveSeconds) {
  BrutalSender s(1'000'000);
  kalvento::testing::SimLink::Config cfg;
  cfg.rate = 2'000'000;
  cfg.rtt = 50'000'000;
  cfg.loss = 0.05;
  cfg.queue = 200'000;
  kalvento::testing::SimLink link(s, cfg);
  link.RunFor(6 * kSecond);
  EXPECT_GT(s.ackRate, 0.9);
  EXPECT_LT(s.ackRate, 0.99);
  EXPECT_NEAR(s.getBandwidth(), 1'000'000 / s.ackRate, 2);
  // Delivered in 6 s: near 6 MB despite the loss.
  EXPECT_GT(link.delivered, 5'600'000);
  EXPECT_LT(link.delivered, 6'400'000);
}

}  // namespace
}  // namespace drovane::transport::hysteria::congestion
