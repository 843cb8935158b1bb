#pragma once

// The Brutal sender: a fixed target rate that does not back off on loss.
// Window and pacing rate follow from the rate and the round-trip time and
// grow with the share of packets lost over the last five seconds, so what
// arrives stays near the target.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/quic/congestion.h"
#include "transport/hysteria/congestion/pacer.h"

namespace drovane::transport::hysteria::congestion {

namespace quic = platform::quic;

struct pktInfo {
  std::int64_t Timestamp = 0;  // whole seconds of the monotonic clock
  std::uint64_t AckCount = 0;
  std::uint64_t LossCount = 0;
};

class BrutalSender final : public quic::CongestionControlEx {
 public:
  // bps: the target rate in bytes per second. A rate of 0 sends nothing but
  // never divides by zero; callers refuse such a grant before building one.
  explicit BrutalSender(std::uint64_t bps);

  bool CanSend(quic::ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  quic::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(quic::MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::MonoTime) override {}
  void OnPacketSent(quic::MonoTime sent_time, quic::ByteCount, quic::PacketNumber, quic::ByteCount bytes,
                    bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(quic::RTTStatsProvider* provider) override { rttStats = provider; }
  quic::MonoTime TimeUntilSend(quic::ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::MonoTime event_time,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  quic::CongestionInfo Info() override;

  // The pacing rate: bps / ackRate, in bytes per second.
  std::int64_t getBandwidth() const;

  quic::RTTStatsProvider* rttStats = nullptr;
  std::uint64_t bps;
  quic::ByteCount maxDatagramSize = 1252;
  std::array<pktInfo, 5> pktInfoSlots{};
  double ackRate = 1;
  pacer pacer_;
};

std::unique_ptr<BrutalSender> NewBrutalSender(std::uint64_t bps);

}  // namespace drovane::transport::hysteria::congestion
