/*
 * Turns round-trip samples into a smoothed estimate and probe timeout, and sizes a byte window
 * from acknowledgements and losses. The window side tells time by packet numbers: sends raise
 * largest_sent_, a loss copies it into recovery_start_, and growth stops until a later packet is
 * acknowledged or a timeout clears the mark. Sends must therefore be reported before their losses.
 */
#include "platform/quic/congestion.h"

#include <algorithm>
#include <cstdlib>

namespace platform::quic {

Duration RttStats::PTO(bool include_max_ack_delay) const {
  // Zero means no sample yet: with the defaults this gives 2 x 333 ms, plus 25 ms when asked.
  if (smoothed_ == 0) return 2 * initial_ + (include_max_ack_delay ? max_ack_delay_ : 0);
  return smoothed_ + std::max(4 * rttvar_, kMillisecond) + (include_max_ack_delay ? max_ack_delay_ : 0);
}

void RttStats::UpdateRTT(Duration send_delta, Duration ack_delay) {
  if (send_delta <= 0) return;
  latest_ = send_delta;
  if (min_ == 0 || send_delta < min_) min_ = send_delta;
  if (smoothed_ == 0) {
    smoothed_ = send_delta;
    rttvar_ = send_delta / 2;
    return;
  }
  Duration adjusted = send_delta;
  ack_delay = std::min(ack_delay, max_ack_delay_);
  // The delay comes off only if the result stays at or above min_: with min 40 ms and delay 25 ms,
  // a 50 ms sample is kept whole, while 70 ms becomes 45.
  if (adjusted >= min_ + ack_delay) adjusted -= ack_delay;
  // Uses the old smoothed_, so it must run before the next line.
  rttvar_ = (3 * rttvar_ + std::abs(smoothed_ - adjusted)) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

namespace {

class NewRenoSender final : public CongestionControlEx {
 public:
  bool CanSend(ByteCount in_flight) override { return in_flight < cwnd_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }
  bool HasPacingBudget(MonoTime) override { return true; }
  bool InRecovery() override { return recovery_start_ != -1 && largest_acked_ <= recovery_start_; }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) override {
    // One reduction per window: losses of packets sent before the last
    // reduction belong to it.
    if (recovery_start_ != -1 && pn <= recovery_start_) return;
    recovery_start_ = largest_sent_;
    // 12000 bytes become 6000, but never less than two datagrams.
    cwnd_ = std::max(cwnd_ / 2, kMinWindow * datagram_);
    ssthresh_ = cwnd_;
    acked_in_ca_ = 0;
  }
  void OnPacketAcked(PacketNumber pn, ByteCount bytes, ByteCount prior_in_flight, MonoTime) override {
    // Raised before the recovery check, so the acknowledgement that ends recovery can already grow
    // the window.
    largest_acked_ = std::max(largest_acked_, pn);
    if (InRecovery()) return;
    // Not limited by the window: no growth (RFC 9002 section 7.8).
    const bool limited = prior_in_flight + 3 * datagram_ >= cwnd_ || (InSlowStart() && prior_in_flight > cwnd_ / 2);
    if (!limited) return;
    if (InSlowStart()) {
      cwnd_ = std::min(cwnd_ + bytes, kMaxWindow * datagram_);
      return;
    }
    acked_in_ca_ += bytes;
    if (acked_in_ca_ >= cwnd_) {
      // The excess carries over to the next step.
      acked_in_ca_ -= cwnd_;
      cwnd_ = std::min(cwnd_ + datagram_, kMaxWindow * datagram_);
    }
  }
  void OnPacketSent(MonoTime, ByteCount, PacketNumber pn, ByteCount, bool retransmittable) override {
    if (retransmittable) largest_sent_ = std::max(largest_sent_, pn);
  }
  void OnRetransmissionTimeout(bool retransmitted) override {
    if (!retransmitted) return;
    cwnd_ = kMinWindow * datagram_;
    // With the mark cleared, growth resumes at once, in slow start while below ssthresh_.
    recovery_start_ = -1;
  }
  void SetMaxDatagramSize(ByteCount size) override {
    if (size > datagram_) datagram_ = size;
  }
  void SetRTTStatsProvider(RTTStatsProvider* p) override { rtt_ = p; }
  MonoTime TimeUntilSend(ByteCount) override { return 0; }
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

 private:
  static constexpr ByteCount kMinWindow = 2;
  static constexpr ByteCount kMaxWindow = 20000;
  ByteCount datagram_ = kInitialPacketSize;
  ByteCount cwnd_ = 10 * kInitialPacketSize;
  ByteCount ssthresh_ = (ByteCount{1} << 62) - 1;
  ByteCount acked_in_ca_ = 0;
  PacketNumber recovery_start_ = -1, largest_sent_ = -1, largest_acked_ = -1;
  RTTStatsProvider* rtt_ = nullptr;
};

}  // namespace

std::unique_ptr<CongestionControlEx> NewReno() { return std::make_unique<NewRenoSender>(); }

}  // namespace platform::quic
