/*
 * Holds the sender's state and answers the send-side questions inline, while the event handling
 * that changes mode and window is defined out of line. CanSend checks the window and
 * HasPacingBudget checks the pacer, so a sender has two separate limits to respect.
 * Acknowledgements and losses must arrive together through OnCongestionEventEx, because the
 * single-packet callbacks do nothing here. The fields carry over from one event to the next and
 * have no lock of their own.
 */
#pragma once

// The BBR v1 sender: BBR's mode machine with a recovery state machine and
// an acknowledgement-aggregation estimate; its bandwidth estimate is its own
// window per smoothed RTT. Windows and expected bytes are bandwidth x time
// converted to bytes, the floor is the initial window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/quic/congestion.h"
#include "transport/tuic/congestion/bandwidth_sampler.h"
#include "transport/tuic/congestion/pacer.h"
#include "transport/tuic/congestion/windowed_filter.h"
#include "transport/tuic/congestion_v2/bbr_modes.h"

namespace drovane::transport::tuic::congestion {

using congestion_v2::bbrMode;
using congestion_v2::bbrRecovery;
using congestion_v2::bbrRecoveryState;

// A uniform 64-bit draw from the process-wide generator.
std::uint64_t ProcessRandom64();

class bbrSender final : public quic::CongestionControlEx {
 public:
  bbrSender(quic::ByteCount max_datagram_size, quic::ByteCount initial_window, quic::ByteCount max_window);

  // Also stores the caller's figure: bytesInFlight is refreshed here, in TimeUntilSend and in
  // OnPacketSent, while an acknowledgement event does not change it.
  bool CanSend(quic::ByteCount bytes_in_flight) override {
    bytesInFlight = bytes_in_flight;
    return bytes_in_flight < GetCongestionWindow();
  }
  quic::ByteCount GetCongestionWindow() override { return currentWindow(); }
  // Requires room for one full datagram, even when the next packet is smaller.
  bool HasPacingBudget(quic::MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override { return recovery.state != bbrRecoveryState::NotInRecovery; }
  bool InSlowStart() override { return mode == bbrMode::Startup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::MonoTime) override {}
  void OnPacketSent(quic::MonoTime sent_time, quic::ByteCount bytes_in_flight, quic::PacketNumber number,
                    quic::ByteCount bytes, bool retransmittable) override;
  // A timeout leaves the model as it is; the window reacts only to OnCongestionEventEx.
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  // Kept as a raw pointer and not owned, so the provider must outlive its use here.
  void SetRTTStatsProvider(quic::RTTStatsProvider* provider) override { rttStats = provider; }
  quic::MonoTime TimeUntilSend(quic::ByteCount bytes_in_flight) override {
    bytesInFlight = bytes_in_flight;
    return pacer_.TimeUntilSend();
  }
  void OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::MonoTime event_time,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  quic::CongestionInfo Info() override;

  Bandwidth BandwidthEstimate() const;
  quic::ByteCount GetTargetCongestionWindow(double gain) const;
  // Still in bytes of the first datagram size if the window had already moved when the size grew.
  quic::ByteCount floorWindow() const { return initialCongestionWindow; }
  // 12,800,000 bytes at a datagram size of 1,280.
  quic::ByteCount ceilingWindow() const { return 10000 * maxDatagramSize; }
  // Replaces the draw that picks the starting phase of ProbeBW, which makes a run repeatable.
  void SetRandom(std::function<std::uint64_t()> draw) { random_ = std::move(draw); }

  quic::RTTStatsProvider* rttStats = nullptr;
  bbrMode mode = bbrMode::Startup;
  quic::ByteCount bytesInFlight = 0;
  BandwidthSampler sampler;
  std::int64_t roundTripCount = 0;
  quic::PacketNumber lastSendPacket = 0;
  // Highest acknowledged number that has opened a round; a later one above it opens the next.
  quic::PacketNumber currentRoundTripEnd = 0;
  // Both filters are windowed by roundTripCount, so 10 means rounds, not time.
  WindowedFilter maxBandwidth{10, MaxFilter};
  WindowedFilter maxAckHeight{10, MaxFilter};
  quic::MonoTime aggregationEpochStartTime = 0;
  quic::ByteCount aggregationEpochBytes = 0;
  // 0 means no sample yet, in which case the target is computed with 100 ms.
  quic::Duration minRtt = 0;
  quic::MonoTime minRttTimestamp = 0;
  quic::ByteCount congestionWindow, initialCongestionWindow;
  double highGain = 2.77, highCwndGain = 2.77, drainGain = 1 / 2.77;
  double pacingGain = 1.0, congestionWindowGain = 1.0;
  static constexpr double congestionWindowGainConst = 2.0;
  // Rounds in a row without 25 percent growth that end Startup; a round with growth sets the count
  // back to 0.
  std::int64_t numStartupRtts = 3;
  int cycleCurrentOffset = 0;
  quic::MonoTime lastCycleStart = 0;
  // Not cleared again by the sender, so ProbeRTT returns to ProbeBW once it is set and to Startup
  // before that.
  bool isAtFullBandwidth = false;
  std::int64_t roundsWithoutBandwidthGain = 0;
  Bandwidth bandwidthAtLastRound = 0;
  bool exitingQuiescence = false, probeRttRoundPassed = false, lastSampleIsAppLimited = false;
  // 0 while ProbeRTT still waits for the data in flight to fall; after that, the earliest time at
  // which it may end.
  quic::MonoTime exitProbeRttAt = 0;
  bbrRecovery recovery;
  // Its callback reads rttStats, mode, recovery and the window. Members are built in declaration
  // order, so keep it after these.
  pacer pacer_;
  quic::ByteCount maxDatagramSize;

 private:
  quic::ByteCount currentWindow() const;
  quic::Duration minRttOrDefault() const;
  bool updateBandwidthAndMinRtt(quic::MonoTime now, std::span<const quic::AckedPacketInfo> acked);
  quic::ByteCount updateAckAggregationBytes(quic::MonoTime now, quic::ByteCount newly_acked);
  void updateGainCyclePhase(quic::MonoTime now, quic::ByteCount prior_in_flight, bool has_losses);
  void checkIfFullBandwidthReached();
  void maybeExitStartupOrDrain(quic::MonoTime now);
  void enterProbeBandwidthMode(quic::MonoTime now);
  void maybeEnterOrExitProbeRtt(quic::MonoTime now, bool is_round_start, bool min_rtt_expired);
  void calculateCongestionWindow(quic::ByteCount bytes_acked, quic::ByteCount excess);

  std::function<std::uint64_t()> random_ = ProcessRandom64;
  // Lets only the first refused shrink be logged for each sender.
  bool warned_shrink_ = false;
};

// initial_window: bytes (the selection passes W x 1,280); max_window: the recovery window's start.
std::unique_ptr<bbrSender> NewBBRSender(quic::ByteCount max_datagram_size, quic::ByteCount initial_window,
                                        quic::ByteCount max_window);

}  // namespace drovane::transport::tuic::congestion
