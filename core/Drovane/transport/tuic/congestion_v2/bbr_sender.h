#pragma once

// The BBR v2 sender: a model of the path's bottleneck bandwidth (windowed
// maximum of delivery-rate samples) and minimum RTT, from which it derives
// its pacing rate and window; Startup, Drain, ProbeBW and ProbeRTT, with a
// loss-driven recovery window and named profiles.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/quic/congestion.h"
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"
#include "transport/tuic/congestion_v2/bbr_modes.h"
#include "transport/tuic/congestion_v2/pacer.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace drovane::transport::tuic::congestion_v2 {

// A uniform draw in [0, 10,000) from the process-wide generator.
int ProcessRandom10000();

class bbrSender final : public quic::CongestionControlEx {
 public:
  bbrSender(quic::ByteCount max_datagram_size, quic::ByteCount initial_window, quic::ByteCount max_window,
            std::string_view profile);

  bool CanSend(quic::ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  quic::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(quic::MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override { return recovery.state != bbrRecoveryState::NotInRecovery; }
  bool InSlowStart() override { return mode == bbrMode::Startup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::MonoTime) override {}
  void OnPacketSent(quic::MonoTime sent_time, quic::ByteCount bytes_in_flight, quic::PacketNumber number,
                    quic::ByteCount bytes, bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(quic::RTTStatsProvider* provider) override { rttStats = provider; }
  quic::MonoTime TimeUntilSend(quic::ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::MonoTime event_time,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  quic::CongestionInfo Info() override;

  Bandwidth PacingRate() const;
  std::int64_t bandwidthForPacer() const;
  quic::Duration getMinRtt() const;
  quic::ByteCount getTargetCongestionWindow(double gain) const;
  // Room the window keeps beyond the model's target for bursts: packets
  // leave in batches and the peer reads and acknowledges them in batches,
  // so where the round trip is tens of microseconds (loopback, a LAN) the
  // model's window ran out long before a burst's acknowledgement was back,
  // and the sender sat idle for much of the transfer. Three bursts, each of
  // at most a millisecond at the estimated bandwidth and a batch of packets.
  quic::ByteCount burstAllowance() const;
  Bandwidth BestBandwidth() const { return maxBandwidth.GetBest(); }
  // Replaces the process-wide draw behind the ProbeBW start phase.
  void SetRandom(std::function<int()> draw) { random_ = std::move(draw); }

  std::string name = "bbr";  // the configured name, for statistics
  quic::RTTStatsProvider* rttStats = nullptr;
  Pacer pacer_;
  bbrMode mode = bbrMode::Startup;
  bandwidthSampler sampler{10};
  std::uint64_t roundTripCount = 0;
  quic::PacketNumber lastSentPacket = -1;
  quic::PacketNumber currentRoundTripEnd = -1;
  std::uint64_t numLossEventsInRound = 0;
  quic::ByteCount bytesLostInRound = 0;
  WindowedFilter<Bandwidth, std::uint64_t> maxBandwidth{10, MaxFilter<Bandwidth>};
  quic::Duration minRtt = 0;
  quic::MonoTime minRttTimestamp = 0;
  quic::ByteCount congestionWindow, initialCongestionWindow, maxCongestionWindow, minCongestionWindow;
  double highGain = 2.885, highCwndGain = 2.0, drainGain = 1 / 2.885;
  Bandwidth pacingRate = 0;
  double pacingGain = 1.0, congestionWindowGain = 1.0, congestionWindowGainConstant = 2.0;
  std::int64_t numStartupRtts = 3;
  int cycleCurrentOffset = 0;
  quic::MonoTime lastCycleStart = 0;
  bool isAtFullBandwidth = false;
  std::int64_t roundsWithoutBandwidthGain = 0;
  Bandwidth bandwidthAtLastRound = 0;
  bool exitingQuiescence = false;
  quic::MonoTime exitProbeRttAt = 0;
  bool probeRttRoundPassed = false;
  bool lastSampleIsAppLimited = false, hasNoAppLimitedSample = false;
  bbrRecovery recovery;
  bool enableAckAggregationDuringStartup = false, expireAckAggregationInStartup = false;
  bool drainToTarget = false, detectOvershooting = false;
  quic::ByteCount bytesLostWhileDetectingOvershooting = 0;
  std::uint8_t bytesLostMultiplierWhileDetectingOvershooting = 2;
  quic::ByteCount cwndToCalculateMinPacingRate;
  quic::ByteCount maxDatagramSize;
  quic::ByteCount bytesInFlight = 0;

 private:
  void applyProfile(std::string_view profile);
  void enterStartupMode();
  void enterProbeBandwidthMode(quic::MonoTime now);
  void updateGainCyclePhase(quic::MonoTime now, quic::ByteCount prior_in_flight, bool has_losses);
  void checkIfFullBandwidthReached(const sendTimeState& last_state);
  void maybeExitStartupOrDrain(quic::MonoTime now);
  void maybeEnterOrExitProbeRtt(quic::MonoTime now, bool is_round_start, bool min_rtt_expired);
  void calculatePacingRate(quic::ByteCount bytes_lost);
  void calculateCongestionWindow(quic::ByteCount bytes_acked, quic::ByteCount extra_acked);
  quic::Duration providerMinRtt() const { return rttStats ? rttStats->MinRTT() : 0; }

  std::function<int()> random_ = ProcessRandom10000;
  bool warned_shrink_ = false;
};

std::unique_ptr<bbrSender> newBbrSender(quic::ByteCount max_datagram_size, quic::ByteCount initial_window,
                                        quic::ByteCount max_window, std::string_view profile);

}  // namespace drovane::transport::tuic::congestion_v2
