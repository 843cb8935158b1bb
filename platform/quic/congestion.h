#pragma once

// The congestion controller contract the connection drives, its units and
// the round-trip-time statistics it shares with the controller, and the
// default controller: RFC 9002's NewReno.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform::quic {

using ByteCount = std::int64_t;     // bytes
using PacketNumber = std::int64_t;  // -1: none
using MonoTime = std::int64_t;      // monotonic nanoseconds; 0: not set
using Duration = std::int64_t;      // nanoseconds

inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr ByteCount kInitialPacketSize = 1200;

struct AckedPacketInfo {
  PacketNumber packet_number = -1;
  ByteCount bytes_acked = 0;
  MonoTime received_time = 0;  // always 0
};
struct LostPacketInfo {
  PacketNumber packet_number = -1;
  ByteCount bytes_lost = 0;
};

class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual Duration LatestRTT() const = 0;
  virtual Duration MaxAckDelay() const = 0;
  virtual Duration MeanDeviation() const = 0;
  virtual Duration MinRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
  virtual Duration PTO(bool include_max_ack_delay) const = 0;
  virtual void SetInitialRTT(Duration t) = 0;
  virtual void SetMaxAckDelay(Duration t) = 0;
  virtual void UpdateRTT(Duration send_delta, Duration ack_delay) = 0;
};

// The connection's estimator (RFC 9002 section 5).
class RttStats final : public RTTStatsProvider {
 public:
  Duration LatestRTT() const override { return latest_; }
  Duration MaxAckDelay() const override { return max_ack_delay_; }
  Duration MeanDeviation() const override { return rttvar_; }
  Duration MinRTT() const override { return min_; }
  Duration SmoothedRTT() const override { return smoothed_; }
  Duration PTO(bool include_max_ack_delay) const override;
  void SetInitialRTT(Duration t) override { initial_ = t; }
  void SetMaxAckDelay(Duration t) override { max_ack_delay_ = t; }
  void UpdateRTT(Duration send_delta, Duration ack_delay) override;
  bool HasSample() const { return smoothed_ != 0; }

 private:
  Duration initial_ = 333 * kMillisecond;
  Duration latest_ = 0, smoothed_ = 0, rttvar_ = 0, min_ = 0;
  Duration max_ack_delay_ = 25 * kMillisecond;
};

// What a connection's statistics show of its controller.
struct CongestionInfo {
  std::string name;  // the configured name; "default" for the built-in controller
  std::string mode;  // the controller's own state, such as "startup" or "congestion_avoidance"
  ByteCount window = 0;
  std::uint64_t pacing_rate = 0;  // bytes per second; 0: not paced
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  // For reporting only; not part of what the connection relies on.
  virtual CongestionInfo Info() {
    return {"default", InRecovery() ? "recovery" : InSlowStart() ? "slow_start" : "congestion_avoidance",
            GetCongestionWindow(), 0};
  }
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual bool HasPacingBudget(MonoTime now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             MonoTime event_time) = 0;
  virtual void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                            bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual void SetRTTStatsProvider(RTTStatsProvider* provider) = 0;
  virtual MonoTime TimeUntilSend(ByteCount bytes_in_flight) = 0;
};

// A controller that also takes each acknowledgement frame's or loss timer's
// outcome at once.
class CongestionControlEx : public CongestionControl {
 public:
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
};

// RFC 9002 section 7 and appendix B: slow start, congestion avoidance of one
// datagram per window, one reduction per recovery period, the window
// collapsed to its minimum on persistent congestion (reported as a
// retransmission timeout with packets retransmitted). No pacing beyond a
// burst of ten datagrams.
std::unique_ptr<CongestionControlEx> NewReno();

}  // namespace platform::quic
