/*
 * Runs a loss-based window that grows by Reno or CUBIC rules, chosen once at construction. Sends
 * feed the pacer and the packet numbers; acknowledgements grow the window unless the sender is in
 * recovery; a loss cuts it and moves the slow-start threshold down to it. Packet numbers tie these
 * together, since the highest number sent at the last cut decides which later losses count as new.
 * The pacer reads its rate back from the window and the smoothed RTT.
 */
#include "transport/tuic/congestion/cubic_sender.h"

#include <algorithm>

#include "log/log.h"

namespace drovane::transport::tuic::congestion {

namespace {
constexpr quic::ByteCount kMaxBurstPackets = 3;
constexpr double kRenoBeta = 0.7;
// High enough that slow start goes on until a delay increase, a loss or a timeout sets a real
// threshold.
constexpr quic::ByteCount kInfiniteThreshold = (quic::ByteCount{1} << 62) - 1;
}  // namespace

// The flag belongs to the calling sender, so each logs its first refused shrink only. bbrSender
// uses this too.
void LogDecreasedDatagramSize(bool& warned, quic::ByteCount from, quic::ByteCount to) {
  if (warned) return;
  warned = true;
  log::Errorln("congestion BUG: decreased max datagram size from {} to {}", from, to);
}

// The pacer's callback captures this, so the sender must not change its address.
cubicSender::cubicSender(bool reno_growth, quic::ByteCount max_datagram_size, quic::ByteCount initial_window,
                         quic::ByteCount initial_max_window)
    : pacer_([this] { return BandwidthEstimate(); }),
      reno(reno_growth),
      congestionWindow(initial_window),
      slowStartThreshold(kInfiniteThreshold),
      initialCongestionWindow(initial_window),
      initialMaxCongestionWindow(initial_max_window),
      maxDatagramSize(max_datagram_size) {}

std::unique_ptr<cubicSender> newCubicSender(bool reno, quic::ByteCount max_datagram_size,
                                            quic::ByteCount initial_window, quic::ByteCount initial_max_window) {
  return std::make_unique<cubicSender>(reno, max_datagram_size, initial_window, initial_max_window);
}

// All ones stands for unknown until a positive smoothed RTT exists; Info turns that into 0.
std::uint64_t cubicSender::BandwidthEstimate() const {
  if (!rttStats || rttStats->SmoothedRTT() <= 0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(congestionWindow) * 1'000'000'000 /
         static_cast<std::uint64_t>(rttStats->SmoothedRTT()) * 8;
}

void cubicSender::OnPacketSent(quic::MonoTime sent_time, quic::ByteCount, quic::PacketNumber number,
                               quic::ByteCount bytes, bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  // Other packets spend pacing budget but do not move the number that marks a cut.
  if (!retransmittable) return;
  largestSentPacketNumber = number;
  hybridSlowStart.OnPacketSent(number);
}

void cubicSender::MaybeExitSlowStart() {
  if (!rttStats || !InSlowStart()) return;
  if (hybridSlowStart.ShouldExitSlowStart(rttStats->LatestRTT(), rttStats->MinRTT(),
                                          congestionWindow / maxDatagramSize)) {
    // Setting the threshold to the present window ends slow start without shrinking anything.
    slowStartThreshold = congestionWindow;
  }
}

void cubicSender::OnPacketAcked(quic::PacketNumber number, quic::ByteCount acked_bytes,
                                quic::ByteCount prior_in_flight, quic::MonoTime event_time) {
  largestAckedPacketNumber = std::max(largestAckedPacketNumber, number);
  // Acknowledgements during recovery still raise the largest number above, but do not grow the
  // window.
  if (InRecovery()) return;
  maybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStart()) hybridSlowStart.OnPacketAcked(number);
}

// With a window of 40,960 and datagrams of 1,280, the window counts as used from 37,120 bytes in
// flight, as 3,840 or less is then free. In slow start anything above 20,480 is enough, because
// the window is growing quickly.
bool cubicSender::isCwndLimited(quic::ByteCount in_flight) {
  if (in_flight >= congestionWindow) return true;
  const quic::ByteCount available = congestionWindow - in_flight;
  const bool slow_start_limited = InSlowStart() && in_flight > congestionWindow / 2;
  return slow_start_limited || available <= kMaxBurstPackets * maxDatagramSize;
}

void cubicSender::maybeIncreaseCwnd(quic::ByteCount acked_bytes, quic::ByteCount prior_in_flight,
                                    quic::MonoTime event_time) {
  // Not using the window: no growth, and CUBIC's epoch restarts later.
  if (!isCwndLimited(prior_in_flight)) {
    cubic.OnApplicationLimited();
    return;
  }
  if (congestionWindow >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    // One datagram per acknowledged packet, whatever its size.
    congestionWindow += maxDatagramSize;
    return;
  }
  if (reno) {
    ++numAckedPackets;
    // A window of 40,960 at 1,280 per datagram needs 32 acknowledged packets to grow by one
    // datagram.
    if (numAckedPackets >= static_cast<std::uint64_t>(congestionWindow / maxDatagramSize)) {
      congestionWindow += maxDatagramSize;
      numAckedPackets = 0;
    }
    return;
  }
  const quic::Duration min_rtt = rttStats ? rttStats->MinRTT() : 0;
  congestionWindow = std::min(maxCongestionWindow(),
                              cubic.CongestionWindowAfterAck(acked_bytes, congestionWindow, min_rtt, event_time));
}

void cubicSender::OnCongestionEvent(quic::PacketNumber number, quic::ByteCount, quic::ByteCount) {
  // One reduction per window: losses of packets sent before it belong to it.
  if (number <= largestSentAtLastCutback) return;
  lastCutbackExitedSlowstart = InSlowStart();
  if (reno) {
    congestionWindow = static_cast<quic::ByteCount>(static_cast<double>(congestionWindow) * kRenoBeta);
  } else {
    congestionWindow = cubic.CongestionWindowAfterPacketLoss(congestionWindow);
  }
  congestionWindow = std::max(congestionWindow, minCongestionWindow());
  // Taken after the minimum is applied, so threshold and window are equal and growth resumes
  // outside slow start.
  slowStartThreshold = congestionWindow;
  largestSentAtLastCutback = largestSentPacketNumber;
  numAckedPackets = 0;
}

void cubicSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Done even when nothing was retransmitted, so the next reported loss can cut the window again.
  largestSentAtLastCutback = -1;
  if (!packets_retransmitted) return;
  hybridSlowStart.Restart();
  cubic.Reset();
  // Must come before the window drops to its minimum, or the threshold would be half of that
  // minimum.
  slowStartThreshold = congestionWindow / 2;
  congestionWindow = minCongestionWindow();
}

// Nothing learned on the old path is kept. The threshold becomes the initial maximum window rather
// than the unbounded start value.
void cubicSender::OnConnectionMigration() {
  hybridSlowStart.Restart();
  largestSentPacketNumber = largestAckedPacketNumber = largestSentAtLastCutback = -1;
  lastCutbackExitedSlowstart = false;
  cubic.Reset();
  numAckedPackets = 0;
  congestionWindow = initialCongestionWindow;
  slowStartThreshold = initialMaxCongestionWindow;
}

void cubicSender::SetMaxDatagramSize(quic::ByteCount size) {
  if (size < maxDatagramSize) {
    LogDecreasedDatagramSize(warned_shrink_, maxDatagramSize, size);
    return;
  }
  // Compared before the size changes, so that a window at the old minimum can move to the new one.
  const bool at_min = congestionWindow == minCongestionWindow();
  maxDatagramSize = size;
  if (at_min) congestionWindow = minCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

quic::CongestionInfo cubicSender::Info() {
  // Recovery is tested first and hides slow start when both hold.
  const char* mode = InRecovery() ? "recovery" : InSlowStart() ? "slow_start" : "congestion_avoidance";
  const std::uint64_t bw = BandwidthEstimate();
  // Bits become bytes per second plus a quarter: 8,192,000 is reported as 1,280,000.
  return {reno ? "new_reno" : "cubic", mode, congestionWindow, bw == ~std::uint64_t{0} ? 0 : ((bw >> 3) * 5) >> 2};
}

}  // namespace drovane::transport::tuic::congestion
