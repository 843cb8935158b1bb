/*
 * Decides how many bytes may be in flight and when the next packet may leave. Sends,
 * acknowledgements and losses come in through the On... callbacks and move congestionWindow and
 * slowStartThreshold. CanSend checks the window, while HasPacingBudget and TimeUntilSend ask the
 * pacer, so a sender has to satisfy both. Recovery is judged by comparing packet numbers, with -1
 * standing for none yet.
 */
#pragma once

// The loss-based sender: CUBIC or NewReno growth, hybrid slow start, one
// reduction per window of data, paced at 1.25 times window per smoothed RTT.

#include <cstdint>
#include <memory>

#include "platform/quic/congestion.h"
#include "transport/tuic/congestion/cubic.h"
#include "transport/tuic/congestion/hybrid_slow_start.h"
#include "transport/tuic/congestion/pacer.h"

namespace drovane::transport::tuic::congestion {

namespace quic = platform::quic;

class cubicSender final : public quic::CongestionControlEx {
 public:
  cubicSender(bool reno, quic::ByteCount max_datagram_size, quic::ByteCount initial_window,
              quic::ByteCount initial_max_window);

  bool CanSend(quic::ByteCount bytes_in_flight) override { return bytes_in_flight < congestionWindow; }
  quic::ByteCount GetCongestionWindow() override { return congestionWindow; }
  // Asks for a full datagram of budget, even when the packet about to be sent is smaller.
  bool HasPacingBudget(quic::MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  // A cutback at packet 9 keeps the sender in recovery while the largest acknowledged number is 9
  // or less; acknowledging 10 ends it. Without the -1 check a fresh sender, where both numbers are
  // -1, would report recovery.
  bool InRecovery() override {
    return largestAckedPacketNumber != -1 && largestAckedPacketNumber <= largestSentAtLastCutback;
  }
  // The comparison is strict, so a loss that sets the threshold equal to the reduced window also
  // ends slow start.
  bool InSlowStart() override { return congestionWindow < slowStartThreshold; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(quic::PacketNumber number, quic::ByteCount lost_bytes,
                         quic::ByteCount prior_in_flight) override;
  void OnPacketAcked(quic::PacketNumber number, quic::ByteCount acked_bytes, quic::ByteCount prior_in_flight,
                     quic::MonoTime event_time) override;
  void OnPacketSent(quic::MonoTime sent_time, quic::ByteCount bytes_in_flight, quic::PacketNumber number,
                    quic::ByteCount bytes, bool retransmittable) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(quic::RTTStatsProvider* provider) override { rttStats = provider; }
  quic::MonoTime TimeUntilSend(quic::ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(quic::ByteCount, quic::MonoTime, std::span<const quic::AckedPacketInfo>,
                           std::span<const quic::LostPacketInfo>) override {}
  quic::CongestionInfo Info() override;

  // Bits per second: the window per smoothed RTT; unlimited before a sample.
  std::uint64_t BandwidthEstimate() const;
  void OnConnectionMigration();

  HybridSlowStart hybridSlowStart;
  quic::RTTStatsProvider* rttStats = nullptr;
  Cubic cubic;
  // The pacer's constructor calls its bandwidth callback at once, so members that the callback
  // reads must be declared above this one.
  pacer pacer_;
  bool reno;
  quic::PacketNumber largestSentPacketNumber = -1;
  quic::PacketNumber largestAckedPacketNumber = -1;
  quic::PacketNumber largestSentAtLastCutback = -1;
  bool lastCutbackExitedSlowstart = false;
  quic::ByteCount congestionWindow;
  quic::ByteCount slowStartThreshold;
  // Counts towards the next NewReno step: with a window of 10 datagrams the tenth acknowledgement
  // adds one datagram and resets this to 0.
  std::uint64_t numAckedPackets = 0;
  quic::ByteCount initialCongestionWindow;
  quic::ByteCount initialMaxCongestionWindow;
  quic::ByteCount maxDatagramSize;

 private:
  bool isCwndLimited(quic::ByteCount bytes_in_flight);
  void maybeIncreaseCwnd(quic::ByteCount acked_bytes, quic::ByteCount prior_in_flight, quic::MonoTime event_time);
  // The floor after a loss: with 1,280-byte datagrams a window of 3,000 would fall to 2,100 but
  // stays at 2,560.
  quic::ByteCount minCongestionWindow() const { return 2 * maxDatagramSize; }
  quic::ByteCount maxCongestionWindow() const { return 20000 * maxDatagramSize; }
  bool warned_shrink_ = false;
};

std::unique_ptr<cubicSender> newCubicSender(bool reno, quic::ByteCount max_datagram_size,
                                            quic::ByteCount initial_window, quic::ByteCount initial_max_window);

// The text a sender logs, once, when asked to shrink its datagram size; it keeps the size.
void LogDecreasedDatagramSize(bool& warned, quic::ByteCount from, quic::ByteCount to);

}  // namespace drovane::transport::tuic::congestion
