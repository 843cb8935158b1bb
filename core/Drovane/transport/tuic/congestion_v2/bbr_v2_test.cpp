#include <gtest/gtest.h>

#include <random>
#include <set>

#include "testing/congestion_trace.h"
#include "testing/log_capture.h"
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace drovane::transport::tuic::congestion_v2 {
namespace bbr_v2_test {

using kalvento::testing::CongestionTrace;
using kalvento::testing::SimLink;
constexpr quic::ByteCount P = 1280;
constexpr std::int64_t kMs = 1'000'000;

std::unique_ptr<bbrSender> Sender(std::string_view profile = "standard") {
  auto s = newBbrSender(P, 32 * P, 20000 * P, profile);
  s->SetRandom([] { return 0; });  // ProbeBW starts in phase 0 (the 1.25 phase)
  return s;
}

TEST(BbrV2, AFreshSendersWindowsAndRates) {
  auto s = Sender();
  EXPECT_EQ(s->GetCongestionWindow(), 40'960);
  EXPECT_EQ(s->minCongestionWindow, 5'120);
  EXPECT_EQ(s->maxCongestionWindow, 25'600'000);
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_EQ(s->getMinRtt(), 100 * kMs);  // nothing known yet
  EXPECT_EQ(s->PacingRate(), static_cast<Bandwidth>(2.885 * (40'960ull * 1'000'000'000 / (100 * kMs) * 8)));
  EXPECT_EQ(s->bandwidthForPacer(), static_cast<std::int64_t>(s->PacingRate() * 0.125));
  EXPECT_FALSE(s->CanSend(40'960));
  EXPECT_TRUE(s->CanSend(40'959));
  EXPECT_DOUBLE_EQ(s->drainGain, 0.3466204506065858);
}

TEST(BbrV2, TargetWindowAndPacingRateFromTheModel) {
  auto s = Sender();
  EXPECT_EQ(s->getTargetCongestionWindow(2.0), 81'920);  // no bandwidth: the initial window x gain
  EXPECT_EQ(s->getTargetCongestionWindow(0.01), 5'120);  // never below the minimum
  s->minRtt = 50 * kMs;
  s->maxBandwidth.Update(80'000'000, 1);
  EXPECT_EQ(s->getTargetCongestionWindow(2.0), 1'000'000);
  // At full bandwidth in the 1.25 phase.
  s->isAtFullBandwidth = true;
  s->mode = bbrMode::ProbeBW;
  s->pacingGain = 1.25;
  CongestionTrace tr(*s);
  tr.Send();
  tr.Advance(50 * kMs);
  tr.Ack({0});
  EXPECT_EQ(s->pacingRate, 100'000'000u);
  EXPECT_EQ(s->bandwidthForPacer(), 12'500'000);
  // The pacer's floor.
  auto z = Sender();
  z->pacingRate = 1;
  EXPECT_EQ(z->bandwidthForPacer(), 65'536);
}

TEST(BbrV2, ProbeRttWindowIsTheMinimumEvenInRecovery) {
  auto s = Sender();
  s->recovery.state = bbrRecoveryState::Conservation;
  s->recovery.window = 20'000;
  EXPECT_EQ(s->GetCongestionWindow(), 20'000);
  s->mode = bbrMode::ProbeRTT;
  EXPECT_EQ(s->GetCongestionWindow(), 5'120);
}

TEST(BbrV2, ProfilesAreMatchedExactly) {
  struct Case {
    const char* profile;
    double high_gain, high_cwnd_gain, cwnd_gain;
    std::int64_t startup_rtts;
    bool drain_to_target, overshoot, avoidance;
    std::uint8_t multiplier;
  };
  for (Case c : {Case{"standard", 2.885, 2.0, 2.0, 3, false, false, false, 2},
                 Case{"", 2.885, 2.0, 2.0, 3, false, false, false, 2},
                 Case{"Aggressive", 2.885, 2.0, 2.0, 3, false, false, false, 2},
                 Case{"aggressive", 3.0, 2.25, 2.5, 4, false, false, false, 2},
                 Case{"conservative", 2.25, 1.75, 1.75, 2, true, true, true, 1}}) {
    auto s = Sender(c.profile);
    EXPECT_DOUBLE_EQ(s->highGain, c.high_gain) << c.profile;
    EXPECT_DOUBLE_EQ(s->pacingGain, c.high_gain) << c.profile;
    EXPECT_DOUBLE_EQ(s->drainGain, 1 / c.high_gain) << c.profile;
    EXPECT_DOUBLE_EQ(s->highCwndGain, c.high_cwnd_gain) << c.profile;
    EXPECT_DOUBLE_EQ(s->congestionWindowGain, c.high_cwnd_gain) << c.profile;
    EXPECT_DOUBLE_EQ(s->congestionWindowGainConstant, c.cwnd_gain) << c.profile;
    EXPECT_EQ(s->numStartupRtts, c.startup_rtts) << c.profile;
    EXPECT_EQ(s->drainToTarget, c.drain_to_target) << c.profile;
    EXPECT_EQ(s->detectOvershooting, c.overshoot) << c.profile;
    EXPECT_EQ(s->sampler.overestimateAvoidance, c.avoidance) << c.profile;
    EXPECT_EQ(s->sampler.tracker.reduceExtraAckedOnBandwidthIncrease, c.avoidance) << c.profile;
    EXPECT_DOUBLE_EQ(s->sampler.tracker.ackAggregationBandwidthThreshold, c.avoidance ? 2.0 : 1.0) << c.profile;
    EXPECT_EQ(s->bytesLostMultiplierWhileDetectingOvershooting, c.multiplier) << c.profile;
    EXPECT_EQ(s->enableAckAggregationDuringStartup, std::string_view(c.profile) == "aggressive") << c.profile;
  }
}

TEST(BbrV2, DatagramSizeRescalesPacketSizedWindows) {
  struct Case {
    quic::ByteCount window, after;
  };
  for (Case c : {Case{40'960, 44'800}, Case{5'120, 5'600}, Case{100'000, 100'000}, Case{5'300, 5'600}}) {
    auto s = Sender();
    s->congestionWindow = c.window;
    s->SetMaxDatagramSize(1400);
    EXPECT_EQ(s->congestionWindow, c.after) << c.window;
    EXPECT_EQ(s->minCongestionWindow, 5'600);
    EXPECT_EQ(s->maxCongestionWindow, 28'000'000);
    EXPECT_EQ(s->pacer_.maxDatagramSize, 1400);
  }
  kalvento::testing::LogCapture logs;
  auto s = Sender();
  s->SetMaxDatagramSize(1200);
  s->SetMaxDatagramSize(1000);
  EXPECT_EQ(s->maxDatagramSize, P);
  EXPECT_EQ(logs.Count("congestion BUG: decreased max datagram size from 1280 to 1200"), 1);
  EXPECT_EQ(logs.Count("congestion BUG"), 1);
}

TEST(BbrV2, ALossOnlyEventCountsTheLossButNoRound) {
  auto s = Sender();
  CongestionTrace tr(*s);
  tr.SendN(10);
  tr.Advance(30 * kMs);
  tr.Ack({0});
  const auto rounds = s->roundTripCount;
  s->isAtFullBandwidth = true;  // recovery would be possible now
  tr.LossTimer({1, 2});
  EXPECT_EQ(s->roundTripCount, rounds);
  EXPECT_EQ(s->recovery.state, bbrRecoveryState::NotInRecovery);
  EXPECT_EQ(s->numLossEventsInRound, 1u);
  EXPECT_EQ(s->bytesLostInRound, 2400);
  EXPECT_EQ(s->sampler.connectionStateMap.FirstPacket(), 3);  // pruned up to the last lost + 1
}

TEST(BbrV2, RecoveryGoesConservationGrowthThenEnds) {
  auto s = Sender();
  CongestionTrace tr(*s);
  s->isAtFullBandwidth = true;
  tr.SendN(20);
  tr.Advance(40 * kMs);
  tr.Ack({0, 1, 2});
  EXPECT_EQ(s->recovery.state, bbrRecoveryState::NotInRecovery);
  tr.Ack({4, 5, 6, 7}, {3});
  EXPECT_EQ(s->recovery.state, bbrRecoveryState::Conservation);
  EXPECT_TRUE(s->InRecovery());
  EXPECT_EQ(s->GetCongestionWindow(), std::min(s->congestionWindow, s->recovery.window));
  EXPECT_EQ(s->currentRoundTripEnd, 19);  // a whole round from now
  EXPECT_EQ(s->recovery.endRecoveryAt, 19);
  tr.SendN(5);  // 20..24
  tr.Ack({8, 9, 10});
  EXPECT_EQ(s->recovery.state, bbrRecoveryState::Conservation);
  tr.AckUpTo(20);  // beyond the round's end and after the last loss: the exit
  EXPECT_EQ(s->recovery.state, bbrRecoveryState::NotInRecovery);

  // Growth in between: a round starts while the losses go on.
  auto g = Sender();
  CongestionTrace t2(*g);
  g->isAtFullBandwidth = true;
  t2.SendN(10);
  t2.Advance(40 * kMs);
  t2.Ack({0}, {});
  t2.Ack({2}, {1});
  EXPECT_EQ(g->recovery.state, bbrRecoveryState::Conservation);
  t2.SendN(4);  // 10..13
  t2.Ack({11}, {3});  // past the round's end (9): Growth; still losing
  EXPECT_EQ(g->recovery.state, bbrRecoveryState::Growth);
  t2.Ack({13});  // sent before that loss event
  EXPECT_EQ(g->recovery.state, bbrRecoveryState::Growth);
  const auto p14 = t2.Send();
  t2.Ack({p14});  // sent after it
  EXPECT_EQ(g->recovery.state, bbrRecoveryState::NotInRecovery);
}

// Startup fills the pipe, Drain empties the queue, ProbeBW cycles.
TEST(BbrV2, StartupDrainProbeBwOnACleanLink) {
  auto s = Sender();
  SimLink::Config cfg;
  cfg.rate = 2'500'000;  // 20 Mbit/s
  cfg.rtt = 40 * kMs;
  SimLink link(*s, cfg);
  std::vector<bbrMode> modes{s->mode};
  link.RunFor(3000 * kMs, [&] {
    if (modes.back() != s->mode) modes.push_back(s->mode);
  });
  ASSERT_GE(modes.size(), 3u);
  EXPECT_EQ(modes[0], bbrMode::Startup);
  EXPECT_EQ(modes[1], bbrMode::Drain);
  EXPECT_EQ(modes[2], bbrMode::ProbeBW);
  EXPECT_EQ(s->mode, bbrMode::ProbeBW);
  // The model: the bottleneck and the base RTT.
  EXPECT_NEAR(static_cast<double>(s->BestBandwidth()), 20e6, 20e6 * 0.1);
  EXPECT_NEAR(static_cast<double>(s->minRtt), 40e6, 2e6);
  const auto before = link.delivered;
  link.RunFor(5000 * kMs);
  EXPECT_GT(static_cast<double>(link.delivered - before) / (2'500'000.0 * 5), 0.9);
  EXPECT_LT(link.max_queue_delay, 80 * kMs);
  // Records are pruned as acknowledgements pass: about a window's worth.
  EXPECT_LT(s->sampler.RecordSlots(), 1000u);
}

// A sender starved of CPU (it runs every 30 ms on a 20 ms path, as on a
// loaded machine) sends a pacer's burst per wake-up, never uses its window
// and so counts every round as application-limited: it stays in Startup,
// however long, with an estimate far below the link. Once it runs freely
// again it leaves Startup and reaches ProbeBW within a few round trips.
TEST(BbrV2, AStarvedSenderStaysInStartupUntilItRunsAgain) {
  auto s = Sender();
  SimLink::Config cfg;
  cfg.rate = 2'500'000;  // 20 Mbit/s
  cfg.rtt = 20 * kMs;
  cfg.loss = 0.01;
  cfg.queue = 100'000;
  cfg.wake = 30 * kMs;
  SimLink link(*s, cfg);
  std::uint64_t rounds = 0, limited = 0, last = 0;
  link.RunFor(3000 * kMs, [&] {
    if (s->roundTripCount == last) return;
    last = s->roundTripCount;
    ++rounds;
    limited += s->lastSampleIsAppLimited;
  });
  EXPECT_EQ(s->mode, bbrMode::Startup);
  EXPECT_FALSE(s->isAtFullBandwidth);
  EXPECT_GT(rounds, 50u);
  EXPECT_GE(limited, rounds - 2);  // all but the first
  EXPECT_LT(static_cast<double>(s->BestBandwidth()), 20e6 / 2);
  link.config().wake = 0;
  const quic::MonoTime free = link.trace.now;
  quic::MonoTime probe_bw = 0;
  link.RunFor(3000 * kMs, [&] {
    if (!probe_bw && s->mode == bbrMode::ProbeBW) probe_bw = link.trace.now;
  });
  ASSERT_GT(probe_bw, 0);
  EXPECT_LT(probe_bw - free, 500 * kMs);
  EXPECT_NEAR(static_cast<double>(s->BestBandwidth()), 20e6, 20e6 * 0.15);
}

// A sender that runs only every 5 ms handles the acknowledgements that
// waited as frames all at once. Told when each frame arrived, its samples
// keep the link's spacing and its estimate stays at the link; timed by the
// handling, the waited frames look as if they came together, a delivery
// rate above the link's, which the maximum filter keeps.
TEST(BbrV2, LateHandledAcknowledgementsTimedByTheirArrivalKeepTheEstimateAtTheLink) {
  struct Row {
    bool arrival_times;
    double most_over;   // the highest estimate over the link, at most
    double least_over;  // and at least
  };
  for (const Row& row : {Row{true, 1.002, 0.99}, Row{false, 10.0, 1.01}}) {
    SCOPED_TRACE(row.arrival_times ? "arrival times" : "handling times");
    auto s = Sender();
    SimLink::Config cfg;
    cfg.rate = 2'500'000;  // 20 Mbit/s
    cfg.rtt = 20 * kMs;
    cfg.queue = 250'000;
    cfg.wake = 5 * kMs;
    cfg.arrival_times = row.arrival_times;
    SimLink link(*s, cfg);
    double most = 0;
    link.RunFor(6000 * kMs, [&] {
      if (s->mode == bbrMode::ProbeBW) most = std::max(most, static_cast<double>(s->BestBandwidth()));
    });
    EXPECT_EQ(s->mode, bbrMode::ProbeBW);
    EXPECT_LE(most / 20e6, row.most_over);
    EXPECT_GE(most / 20e6, row.least_over);
  }
}

// A receiver that reads packets in batches of up to 32 and acknowledges
// each read (as our QUIC endpoint does), 50 us to wake when idle, on a
// path of 20 us as on loopback. The model's window (twice the bandwidth
// over the minimum RTT) is then a few of those batches or less: with a slow
// reader, under two. Between two real threads that left the sender waiting
// on its window for much of a transfer, so the window keeps room for three
// batches beyond the model. On a path of milliseconds that room is a few
// packets and the queue stays short.
TEST(BbrV2, OnAShortPathTheWindowKeepsRoomForBatchedReadsAndOnALongOneLittle) {
  constexpr quic::Duration kUs = 1'000;
  struct Row {
    const char* name;
    std::uint64_t rate;  // the link's
    quic::Duration rtt, run, read_cost;
    double least_used;  // of the slower of link and receiver
    quic::Duration most_queue_delay;
    quic::ByteCount least_window;  // in ProbeBW, after every acknowledgement
  };
  for (const Row& row :
       {Row{"loopback", 4'000'000'000, 20 * kUs, 300 * kMs, 1500, 0.8, 1 * kMs, 3 * 32 * P},
        Row{"loopback, a slow reader", 4'000'000'000, 20 * kUs, 300 * kMs, 12 * kUs, 0.8, 1 * kMs, 3 * 32 * P},
        Row{"20 Mbit/s, 40 ms", 2'500'000, 40 * kMs, 4000 * kMs, 1500, 0.9, 60 * kMs, 0}}) {
    SCOPED_TRACE(row.name);
    auto s = Sender();
    SimLink::Config cfg;
    cfg.rate = row.rate;
    cfg.rtt = row.rtt;
    cfg.packet = P;
    cfg.queue = 4 << 20;
    cfg.read_batch = 32;
    cfg.read_wake = 50 * kUs;
    cfg.read_cost = row.read_cost;
    SimLink link(*s, cfg);
    link.RunFor(row.run);
    EXPECT_EQ(s->mode, bbrMode::ProbeBW);
    const auto before = link.delivered;
    quic::ByteCount least = s->GetCongestionWindow();
    link.RunFor(row.run, [&] {
      if (s->mode == bbrMode::ProbeBW) least = std::min(least, s->GetCongestionWindow());
    });
    EXPECT_GE(least, row.least_window);
    const double most = std::min(static_cast<double>(row.rate), P * 1e9 / static_cast<double>(row.read_cost));
    const double used = static_cast<double>(link.delivered - before) / (most * static_cast<double>(row.run) / 1e9);
    EXPECT_GT(used, row.least_used);
    EXPECT_LT(link.max_queue_delay, row.most_queue_delay);
  }
}

// A minimum RTT older than 10 s sends the sender to ProbeRTT, which it
// leaves after 200 ms at a small window and one round trip.
TEST(BbrV2, ProbeRttAfterTheMinimumRttExpires) {
  auto s = Sender();
  SimLink::Config cfg;
  cfg.rate = 2'500'000;
  cfg.rtt = 40 * kMs;
  SimLink link(*s, cfg);
  const quic::MonoTime start = link.trace.now;
  quic::MonoTime entered = 0, left = 0, low = 0;
  link.RunFor(12'000 * kMs, [&] {
    if (!entered && s->mode == bbrMode::ProbeRTT) entered = link.trace.now;
    if (entered && !low && s->exitProbeRttAt) low = s->exitProbeRttAt - 200 * kMs;
    if (entered && !left && s->mode != bbrMode::ProbeRTT) left = link.trace.now;
  });
  ASSERT_GT(entered, 0);
  EXPECT_GT(entered - start, 10'000 * kMs);  // not before 10 s
  EXPECT_LT(entered - start, 11'000 * kMs);
  ASSERT_GT(left, 0);
  EXPECT_GE(left - low, 200 * kMs);
  EXPECT_LT(left - low, 200 * kMs + 3 * cfg.rtt);
  EXPECT_EQ(s->mode, bbrMode::ProbeBW);  // at full bandwidth: back to ProbeBW
}

// Heavy loss in Startup: 8 loss events and over 2 % of the in-flight bytes
// in one round end it at the round's end, though the bandwidth stopped
// growing for one round only; 7 do not.
TEST(BbrV2, LossEndsStartup) {
  for (int losses : {8, 7}) {
    auto s = Sender();
    CongestionTrace tr(*s);
    tr.SendN(100);
    tr.Advance(40 * kMs);
    tr.Ack({0});  // the first round
    tr.SendN(100);
    s->bandwidthAtLastRound = 1'000'000'000'000;  // no growth in the next round
    for (int i = 0; i < losses - 1; ++i) tr.Ack({2 + 10 * i}, {1 + 10 * i});
    EXPECT_EQ(s->numLossEventsInRound, static_cast<std::uint64_t>(losses - 1));
    tr.Advance(10 * kMs);
    if (losses == 8) {
      tr.Ack({150}, {100});
    } else {
      tr.Ack({150});
    }
    EXPECT_EQ(s->roundsWithoutBandwidthGain, 1);
    EXPECT_EQ(s->isAtFullBandwidth, losses == 8) << losses;
    EXPECT_EQ(s->mode != bbrMode::Startup, losses == 8) << losses;
    EXPECT_EQ(s->numLossEventsInRound, 0u);  // counted per round
    // Startup never entered recovery despite the losses.
    EXPECT_EQ(s->recovery.state, bbrRecoveryState::NotInRecovery);
  }
}

// In "conservative" an overshooting Startup lowers the pacing rate once.
TEST(BbrV2, OvershootDetectedOncePerConnection) {
  auto s = Sender("conservative");
  CongestionTrace tr(*s);
  tr.SendN(40);
  tr.Advance(20 * kMs);
  tr.Ack({0});
  tr.SendN(40);
  tr.Advance(20 * kMs);
  tr.AckUpTo(9);
  tr.AckUpTo(45);
  ASSERT_GT(s->pacingRate, 0u);  // from the initial window and the first RTT
  const auto start_rate = s->pacingRate;
  s->pacingRate = 50'000'000'000ull;  // far above what the model gives
  tr.Ack({48}, {46, 47});
  EXPECT_FALSE(s->detectOvershooting);
  EXPECT_LT(s->pacingRate, 50'000'000'000ull);
  EXPECT_GE(s->pacingRate, start_rate);  // at least the initial window's rate
  const auto lowered = s->pacingRate;
  s->pacingRate = 50'000'000'000ull;
  tr.Ack({51}, {49, 50});  // no second time
  EXPECT_EQ(s->pacingRate, 50'000'000'000ull);
  EXPECT_NE(lowered, 0u);
}

// The sender keeps its pacer's rate and burst between acknowledgements
// instead of working them out around every packet. Its pacer must pace as
// one that asks the sender at every use: a reference pacer, fed the same
// sends, is compared with it wherever the link asks for a budget or a wait.
class ComparedPacing final : public quic::CongestionControlEx {
 public:
  explicit ComparedPacing(bbrSender& s) : s_(s), ref_([&s] { return static_cast<std::uint64_t>(s.bandwidthForPacer()); }) {}

  bool CanSend(quic::ByteCount f) override { return s_.CanSend(f); }
  quic::ByteCount GetCongestionWindow() override { return s_.GetCongestionWindow(); }
  bool HasPacingBudget(quic::MonoTime now) override {
    const std::int64_t mine = s_.pacer_.Budget(now), ref = ref_.Budget(now);
    Compare(mine == ref);
    const bool ok = s_.HasPacingBudget(now);
    if (!ok) ++held;
    return ok;
  }
  bool InRecovery() override { return s_.InRecovery(); }
  bool InSlowStart() override { return s_.InSlowStart(); }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::MonoTime) override {}
  void OnPacketSent(quic::MonoTime t, quic::ByteCount f, quic::PacketNumber n, quic::ByteCount b, bool r) override {
    ref_.SentPacket(t, b);
    s_.OnPacketSent(t, f, n, b, r);
    Compare(s_.pacer_.budgetAtLastSent == ref_.budgetAtLastSent);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount b) override {
    s_.SetMaxDatagramSize(b);
    ref_.SetMaxDatagramSize(b);
  }
  void SetRTTStatsProvider(quic::RTTStatsProvider* p) override { s_.SetRTTStatsProvider(p); }
  quic::MonoTime TimeUntilSend(quic::ByteCount f) override {
    const quic::MonoTime at = s_.TimeUntilSend(f);
    Compare(at == ref_.TimeUntilSend());
    return at;
  }
  void OnCongestionEventEx(quic::ByteCount prior, quic::MonoTime t, std::span<const quic::AckedPacketInfo> a,
                           std::span<const quic::LostPacketInfo> l) override {
    s_.OnCongestionEventEx(prior, t, a, l);
  }

  std::uint64_t compared = 0, differed = 0, held = 0;

 private:
  void Compare(bool same) {
    ++compared;
    if (!same) ++differed;
  }
  bbrSender& s_;
  Pacer ref_;
};

TEST(BbrV2, ThePacersKeptRateAndBurstPaceAsAskingTheSenderEveryTime) {
  struct Case {
    const char* name;
    std::string_view profile;
    std::uint64_t rate;  // bytes per second
    double loss;
    quic::Duration wake;  // a sender that runs only at multiples of this
  };
  // The slow link's burst is ten datagrams, not 4 ms of sending.
  for (const Case& c : {Case{"clean", "standard", 5'000'000, 0, 0}, Case{"lossy", "standard", 5'000'000, 0.02, 0},
                        Case{"slow", "standard", 500'000, 0, 0},
                        Case{"aggressive, lossy", "aggressive", 5'000'000, 0.01, 0},
                        Case{"conservative, lossy", "conservative", 5'000'000, 0.02, 0},
                        Case{"starved", "standard", 5'000'000, 0, 3 * kMs}}) {
    auto s = Sender(c.profile);
    ComparedPacing cc(*s);
    SimLink::Config cfg;
    cfg.rate = c.rate;
    cfg.rtt = 20 * kMs;
    cfg.loss = c.loss;
    cfg.wake = c.wake;
    SimLink link(cc, cfg);
    std::set<bbrMode> modes;
    link.RunFor(1500 * kMs, [&] { modes.insert(s->mode); });
    // Larger datagrams: the burst follows the new size.
    cc.SetMaxDatagramSize(1400);
    link.config().packet = 1400;
    link.RunFor(1500 * kMs, [&] { modes.insert(s->mode); });
    EXPECT_EQ(cc.differed, 0u) << c.name << ", of " << cc.compared;
    EXPECT_GT(cc.compared, 2'000u) << c.name;
    EXPECT_GT(cc.held, 100u) << c.name << ": the pacer never held a packet back";
    EXPECT_TRUE(modes.contains(bbrMode::ProbeBW)) << c.name;
  }
}

// Bandwidth sampler.

TEST(BbrV2Sampler, SamplesFromSendAndAckRates) {
  bandwidthSampler b(10);
  // As the connection calls it, bytes in flight include the packet, so the
  // first packets hold no acknowledged point: empty samples.
  b.OnPacketSent(1000, 0, 1000, 1000, true);
  b.OnPacketSent(1000, 1, 1000, 2000, true);
  auto s0 = b.onPacketAcknowledged(10'000'000, 0);
  EXPECT_EQ(s0.bandwidth, 0u);
  EXPECT_EQ(s0.rtt, 0);
  EXPECT_EQ(s0.sendRate, kInfiniteBandwidth);
  EXPECT_FALSE(s0.stateAtSend.isValid);
  EXPECT_EQ(b.totalBytesAcked, 1000);
  b.OnPacketSent(10'000'000, 2, 1000, 2000, true);
  b.OnPacketSent(10'000'000, 3, 1000, 3000, true);
  auto s2 = b.onPacketAcknowledged(20'000'000, 2);
  ASSERT_TRUE(s2.stateAtSend.isValid);
  // Send rate: 2,000 bytes (1 and 2) over 9.999 ms; ack rate: 1,000 bytes over 10 ms, the smaller.
  EXPECT_EQ(s2.sendRate, 2000ull * 1'000'000'000 / (10'000'000 - 1000) * 8);
  EXPECT_EQ(s2.bandwidth, 800'000u);
  EXPECT_EQ(s2.rtt, 10'000'000);
  // Sent from idle in the nanosecond the starting point was taken: an
  // infinite send rate, so the acknowledgement rate is the sample.
  b.OnPacketSent(30'000'000, 4, 1000, 0, true);
  auto s4 = b.onPacketAcknowledged(40'000'000, 4);
  EXPECT_EQ(s4.sendRate, kInfiniteBandwidth);
  EXPECT_EQ(s4.bandwidth, 800'000u);
  // Acknowledgements bunched together: the send rate is the smaller.
  bandwidthSampler c(10);
  c.OnPacketSent(1000, 0, 1000, 1000, true);
  c.onPacketAcknowledged(10'000'000, 0);
  c.OnPacketSent(10'000'000, 1, 1000, 1000, true);
  auto s1 = c.onPacketAcknowledged(10'100'000, 1);
  EXPECT_EQ(s1.sendRate, 800'080u);
  EXPECT_EQ(s1.bandwidth, 800'080u);
  // An acknowledgement not after the starting point: empty.
  b.OnPacketSent(50'000'000, 5, 1000, 1000, true);
  auto s5 = b.onPacketAcknowledged(40'000'000, 5);
  EXPECT_EQ(s5.bandwidth, 0u);
  EXPECT_FALSE(s5.stateAtSend.isValid);
}

// An event's sample is what its packets' own samples give one by one: the
// first of the largest bandwidths with its application-limited flag, and the
// smallest RTT; here with tiny packets and nanosecond gaps, so that rates
// often share their whole part.
TEST(BbrV2Sampler, AnEventsSampleIsTheBestOfItsPacketsSamples) {
  std::mt19937_64 gen(7);
  bandwidthSampler ev(10), one(10);
  quic::MonoTime now = 1000;
  quic::PacketNumber next = 0, oldest = 0;
  quic::ByteCount in_flight = 0;
  int flagged = 0, events = 0;
  for (int round = 0; round < 20'000; ++round) {
    const int sends = 1 + static_cast<int>(gen() % 6);
    for (int i = 0; i < sends; ++i) {
      if (gen() % 4 == 0) {
        ev.OnAppLimited();
        one.OnAppLimited();
      }
      const quic::ByteCount size = 1 + static_cast<quic::ByteCount>(gen() % 3);
      now += static_cast<quic::MonoTime>(gen() % 3);
      ev.OnPacketSent(now, next, size, in_flight, true);
      one.OnPacketSent(now, next, size, in_flight, true);
      in_flight += size;
      ++next;
    }
    now += 1 + static_cast<quic::MonoTime>(gen() % 5);
    std::vector<quic::AckedPacketInfo> acked;
    std::vector<quic::LostPacketInfo> lost;
    for (; oldest < next; ++oldest) {
      if (gen() % 8 == 0) {
        lost.push_back({oldest, 1});
      } else if (gen() % 5 != 0 || oldest + 1 == next) {
        acked.push_back({oldest, 1, 0});
      }
    }
    in_flight = 0;
    const auto got = ev.OnCongestionEvent(now, acked, lost, 0, kInfiniteBandwidth, static_cast<std::uint64_t>(round));
    for (const auto& l : lost) one.OnPacketLost(l.packet_number, l.bytes_lost);
    Bandwidth best = 0;
    bool limited = false;
    quic::Duration rtt = INT64_MAX;
    for (const auto& a : acked) {
      const bandwidthSample p = one.onPacketAcknowledged(now, a.packet_number);
      if (!p.stateAtSend.isValid) continue;
      if (p.rtt != 0) rtt = std::min(rtt, p.rtt);
      if (p.bandwidth > best) {
        best = p.bandwidth;
        limited = p.stateAtSend.isAppLimited;
      }
    }
    ASSERT_EQ(got.sampleMaxBandwidth, best) << round;
    ASSERT_EQ(got.sampleIsAppLimited, limited) << round;
    ASSERT_EQ(got.sampleRtt, rtt) << round;
    flagged += limited;
    events += best != 0;
    ev.RemoveObsoletePackets(next - 2);
    one.RemoveObsoletePackets(next - 2);
  }
  // Both kinds of sample were met.
  EXPECT_GT(flagged, 1000);
  EXPECT_GT(events - flagged, 1000);
}

TEST(BbrV2Sampler, LossStatesAndTheEventsLastState) {
  bandwidthSampler b(10);
  for (int i = 0; i < 6; ++i) b.OnPacketSent(1000 + i, i, 1000, 1000 * (i + 1), true);
  // A lost packet without a record still counts, with an invalid state.
  auto none = b.OnPacketLost(99, 500);
  EXPECT_FALSE(none.isValid);
  EXPECT_EQ(b.totalBytesLost, 500);
  // Loss only: the last recorded lost state, no extra acked, no epoch.
  std::vector<quic::LostPacketInfo> lost{{1, 1000}, {2, 1000}};
  auto e = b.OnCongestionEvent(5'000'000, {}, lost, 0, kInfiniteBandwidth, 1);
  EXPECT_TRUE(e.lastPacketSendState.isValid);
  EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 3000);
  EXPECT_EQ(e.extraAcked, 0);
  EXPECT_EQ(b.tracker.aggregationEpochStartTime, 0);
  // Equal last numbers: the acknowledged state is the event's.
  std::vector<quic::AckedPacketInfo> acked{{4, 1000, 0}};
  std::vector<quic::LostPacketInfo> lost4{{4, 1000}};
  auto eq = b.OnCongestionEvent(6'000'000, acked, lost4, 0, kInfiniteBandwidth, 1);
  EXPECT_TRUE(eq.lastPacketSendState.isValid);
  EXPECT_EQ(eq.lastPacketSendState.totalBytesSent, 5000);
}

TEST(BbrV2Sampler, AggregationEpochAtTheThreshold) {
  maxAckHeightTracker t(10);
  // 8,000,000 bit/s = 1,000 bytes per ms.
  EXPECT_EQ(t.Update(8'000'000, false, 1, 1'000'000, 1000), 0);  // first epoch
  // 10 ms later exactly the expected 10,000 bytes: a new epoch, 0.
  t.aggregationEpochBytes = 10'000;
  EXPECT_EQ(t.Update(8'000'000, false, 1, 11'000'000, 500), 0);
  EXPECT_EQ(t.aggregationEpochStartTime, 11'000'000);
  // More than explained: the excess, remembered by the filter.
  t.aggregationEpochBytes = 3000;
  EXPECT_EQ(t.Update(8'000'000, false, 2, 12'000'000, 1000), 3000);
  EXPECT_EQ(t.Get(), 3000);
}

TEST(BbrV2Sampler, AnAcknowledgementAfterALongIdleStartsANewEpoch) {
  // bits/s x ns passes 2^63 here: at 5.27 Gbit/s after 1.8 s, and far
  // beyond at the highest rate over an hour.
  struct Case {
    quic::Bandwidth rate;
    quic::Duration idle;
  };
  for (const Case c : {Case{5'270'000'000, 1'800'000'000}, Case{5'270'000'000, 3'200'000'000},
                       Case{kInfiniteBandwidth / 2, 3'600'000'000'000}}) {
    maxAckHeightTracker t(10);
    EXPECT_EQ(t.Update(c.rate, false, 1, 1'000'000, 65'000), 0);
    // A few hundred KB after the idle is far less than the rate explains.
    EXPECT_EQ(t.Update(c.rate, false, 2, 1'000'000 + c.idle, 300'000), 0) << c.rate << " " << c.idle;
    EXPECT_EQ(t.aggregationEpochStartTime, 1'000'000 + c.idle);
    EXPECT_EQ(t.Get(), 0);
  }
}

TEST(BbrV2Sampler, A0CandidatesChosenByBytesAcked) {
  struct Case {
    quic::ByteCount x;
    quic::ByteCount chosen;
    std::vector<quic::ByteCount> left;
  };
  for (const Case& c : {Case{2500, 2000, {2000, 3000}}, Case{5000, 3000, {3000}}, Case{1500, 1000, {1000, 2000, 3000}},
                        Case{500, 1000, {1000, 2000, 3000}}}) {
    bandwidthSampler b(10);
    for (quic::ByteCount v : {1000, 2000, 3000}) b.a0Candidates.PushBack({v, v});
    ackPoint p;
    ASSERT_TRUE(b.chooseA0Point(c.x, p));
    EXPECT_EQ(p.totalBytesAcked, c.chosen) << c.x;
    std::vector<quic::ByteCount> left;
    for (std::size_t i = 0; i < b.a0Candidates.Len(); ++i) left.push_back(b.a0Candidates.Offset(i).totalBytesAcked);
    EXPECT_EQ(left, c.left) << c.x;
  }
  bandwidthSampler b(10);
  ackPoint p;
  EXPECT_FALSE(b.chooseA0Point(10, p));
  b.a0Candidates.PushBack({7, 7});
  ASSERT_TRUE(b.chooseA0Point(10, p));
  EXPECT_EQ(p.totalBytesAcked, 7);
}

}  // namespace bbr_v2_test
}  // namespace drovane::transport::tuic::congestion_v2
