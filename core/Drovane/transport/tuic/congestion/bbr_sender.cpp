/*
 * Turns acknowledgements and losses into a congestion window through the modes Startup, Drain,
 * ProbeBW and ProbeRTT. OnPacketSent records a packet in the sampler; OnCongestionEventEx later
 * samples the acknowledged ones, updates the minimum RTT and the round count, lets the mode
 * change, and computes the window last, from the gain that mode chose. The bandwidth estimate
 * comes from the current window and the smoothed RTT, so window and estimate feed each other.
 * Times are in nanoseconds, bandwidth is in bits per second, and 0 marks minRtt and exitProbeRttAt
 * as not set.
 */
#include "transport/tuic/congestion/bbr_sender.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "transport/tuic/congestion/cubic_sender.h"

namespace drovane::transport::tuic::congestion {

namespace {
constexpr quic::Duration kMinRttExpiry = 10'000'000'000;
constexpr quic::Duration kDefaultMinRtt = 100'000'000;
constexpr quic::Duration kProbeRttDuration = 200'000'000;
// One phase above 1, one below, then six at 1, indexed by cycleCurrentOffset; kGainCycleLength
// must stay equal to the table's length.
constexpr double kPacingGain[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kGainCycleLength = 8;
constexpr double kStartupGrowthTarget = 1.25;

// Bytes that bw (bits per second) carries in d ns.
quic::ByteCount BytesFor(Bandwidth bw, quic::Duration d) {
  // 8,000,000 bits per second over 100 ms gives 8 x 10^14, which the two divisions bring down to
  // 100,000 bytes. Multiplying first keeps fractions that an earlier division would drop.
  return quic::WrapMulSigned(bw, static_cast<std::uint64_t>(d)) / 8 / 1'000'000'000;
}

}  // namespace

// The engine changes its state on each draw, so the lock covers the call; both statics are built
// once, on first use.
std::uint64_t ProcessRandom64() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

// The pacer's callback captures this, so the sender must stay at one address for as long as it
// lives.
bbrSender::bbrSender(quic::ByteCount m, quic::ByteCount initial_window, quic::ByteCount max_window)
    : congestionWindow(initial_window),
      initialCongestionWindow(initial_window),
      pacer_([this] { return BandwidthEstimate(); }),
      maxDatagramSize(m) {
  recovery.endRecoveryAt = 0;
  recovery.window = max_window;
}

std::unique_ptr<bbrSender> NewBBRSender(quic::ByteCount m, quic::ByteCount initial_window,
                                        quic::ByteCount max_window) {
  return std::make_unique<bbrSender>(m, initial_window, max_window);
}

// 40,960 bytes per 40 ms is 1,024,000 bytes, or 8,192,000 bits, per second. Until a positive
// smoothed RTT exists, kInfiniteBandwidth stands for unknown.
Bandwidth bbrSender::BandwidthEstimate() const {
  if (!rttStats || rttStats->SmoothedRTT() <= 0) return kInfiniteBandwidth;
  return static_cast<std::uint64_t>(currentWindow()) * 1'000'000'000 / static_cast<std::uint64_t>(rttStats->SmoothedRTT()) * 8;
}

quic::Duration bbrSender::minRttOrDefault() const { return minRtt > 0 ? minRtt : kDefaultMinRtt; }

// Bandwidth times minimum RTT, scaled by gain. With 8,192,000 bits per second and the default 100
// ms, a gain of 1 gives 102,400 bytes; a gain of 0.1 gives 10,240, which a floor of 40,960
// replaces.
quic::ByteCount bbrSender::GetTargetCongestionWindow(double gain) const {
  const quic::ByteCount bdp = BytesFor(BandwidthEstimate(), minRttOrDefault());
  quic::ByteCount target = quic::TruncToInt64(static_cast<double>(bdp) * gain);
  if (target == 0) target = quic::TruncToInt64(static_cast<double>(initialCongestionWindow) * gain);
  return std::max(target, floorWindow());
}

// ProbeRTT and recovery only limit the value reported here; congestionWindow itself is kept, so it
// applies again as soon as they end.
quic::ByteCount bbrSender::currentWindow() const {
  if (mode == bbrMode::ProbeRTT) return floorWindow();
  if (recovery.state != bbrRecoveryState::NotInRecovery) return std::min(congestionWindow, recovery.window);
  return congestionWindow;
}

void bbrSender::OnPacketSent(quic::MonoTime t, quic::ByteCount in_flight, quic::PacketNumber n,
                             quic::ByteCount bytes, bool retransmittable) {
  pacer_.SentPacket(t, bytes);
  lastSendPacket = n;
  bytesInFlight = in_flight;
  if (in_flight == 0 && sampler.isAppLimited) exitingQuiescence = true;
  // Starts the first aggregation epoch at the first send; otherwise its expected bytes would be
  // counted from time zero.
  if (aggregationEpochStartTime == 0) aggregationEpochStartTime = t;
  sampler.OnPacketSent(t, n, bytes, in_flight, retransmittable);
}

void bbrSender::OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::MonoTime t,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  const quic::ByteCount acked_before = sampler.totalBytesAcked;
  for (const auto& l : lost) sampler.OnCongestionEvent(l.packet_number);
  bool is_round_start = false, min_rtt_expired = false;
  quic::ByteCount excess = 0;
  if (!acked.empty()) {
    // Takes the last entry as the highest number, so acked must be in ascending order.
    const quic::PacketNumber g = acked.back().packet_number;
    if (currentRoundTripEnd == 0 || g > currentRoundTripEnd) {
      currentRoundTripEnd = g;
      // Raised before the samples are taken, so the first one carries round 1; WindowedFilter
      // treats round 0 as empty.
      ++roundTripCount;
      is_round_start = true;
    }
    min_rtt_expired = updateBandwidthAndMinRtt(t, acked);
    // Recovery ends once packets were sent after the last loss event.
    recovery.Update(!lost.empty(), is_round_start, lastSendPacket, lastSendPacket, currentRoundTripEnd);
    excess = updateAckAggregationBytes(t, sampler.totalBytesAcked - acked_before);
  }
  if (mode == bbrMode::ProbeBW) updateGainCyclePhase(t, prior_in_flight, !lost.empty());
  // Runs before maybeExitStartupOrDrain, so that Startup can end in the same event that finds the
  // bandwidth full.
  if (is_round_start && !isAtFullBandwidth) checkIfFullBandwidthReached();
  maybeExitStartupOrDrain(t);
  maybeEnterOrExitProbeRtt(t, is_round_start, min_rtt_expired);
  const quic::ByteCount bytes_acked = sampler.totalBytesAcked - acked_before;
  quic::ByteCount bytes_lost = 0;
  for (const auto& l : lost) bytes_lost += l.bytes_lost;
  calculateCongestionWindow(bytes_acked, excess);
  recovery.CalculateWindow(bytesInFlight, bytes_acked, bytes_lost, maxDatagramSize, floorWindow());
  // Records of packets neither acknowledged nor declared lost would otherwise stay for good.
  if (!acked.empty()) {
    // Keeps the last acknowledged number, the two before it and whatever follows: after 9, records
    // from 7 on stay.
    sampler.connectionStats.RemoveUpTo(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler.connectionStats.RemoveUpTo(lost.back().packet_number + 1);
  }
}

// Returns true only when a known minimum RTT had gone more than 10 s without renewal; the new
// sample then replaces it even if larger, and the caller may enter ProbeRTT.
bool bbrSender::updateBandwidthAndMinRtt(quic::MonoTime t, std::span<const quic::AckedPacketInfo> acked) {
  quic::Duration sample_min = INT64_MAX;
  // The estimate follows the window and the smoothed RTT, which this loop does not change.
  const Bandwidth estimate = BandwidthEstimate();
  auto records = sampler.connectionStats.reader();
  for (const auto& a : acked) {
    // A zero-byte entry ends the pass: earlier entries have already reached the filter, but minRtt
    // stays as it was.
    if (a.bytes_acked == 0) return false;
    const BandwidthSample s = sampler.OnPacketAcked(t, a.packet_number, records);
    lastSampleIsAppLimited = s.stateAtSend.isAppLimited;
    if (s.rtt > 0) sample_min = std::min(sample_min, s.rtt);
    // An app-limited sample shows what was sent rather than what the link can carry, so it counts
    // only when it beats the estimate.
    if (!s.stateAtSend.isAppLimited || estimate < s.bandwidth) {
      maxBandwidth.Update(static_cast<std::int64_t>(std::min<Bandwidth>(s.bandwidth, INT64_MAX)), roundTripCount);
    }
  }
  if (sample_min == INT64_MAX) return false;
  const bool expired = minRtt > 0 && t > minRttTimestamp + kMinRttExpiry;
  if (expired || sample_min < minRtt || minRtt == 0) {
    minRtt = sample_min;
    minRttTimestamp = t;
  }
  return expired;
}

// Measures how far acknowledged bytes run ahead of the best bandwidth. With 10,000 expected, an
// epoch at 12,000 that gains 3,000 yields an excess of 5,000; an epoch at 8,000 is dropped and a
// new one starts at 3,000. The window uses the result through maxAckHeight.
quic::ByteCount bbrSender::updateAckAggregationBytes(quic::MonoTime t, quic::ByteCount newly_acked) {
  const quic::ByteCount expected =
      BytesFor(static_cast<Bandwidth>(std::max<std::int64_t>(maxBandwidth.GetBest(), 0)), t - aggregationEpochStartTime);
  if (aggregationEpochBytes > expected) {
    aggregationEpochBytes += newly_acked;
    const quic::ByteCount excess = aggregationEpochBytes - expected;
    maxAckHeight.Update(excess, roundTripCount);
    return excess;
  }
  aggregationEpochStartTime = t;
  aggregationEpochBytes = newly_acked;
  return 0;
}

// A phase normally lasts one minimum RTT. Above gain 1 it also waits until the data in flight
// reached the raised target, unless losses occurred; below 1 it ends early once the data in flight
// is down to the plain target.
void bbrSender::updateGainCyclePhase(quic::MonoTime t, quic::ByteCount prior_in_flight, bool has_losses) {
  bool advance = minRttOrDefault() < t - lastCycleStart;
  if (pacingGain > 1.0 && !has_losses) advance = advance && prior_in_flight >= GetTargetCongestionWindow(pacingGain);
  if (pacingGain < 1.0 && GetTargetCongestionWindow(1.0) >= bytesInFlight) advance = true;
  if (!advance) return;
  cycleCurrentOffset = (cycleCurrentOffset + 1) % kGainCycleLength;
  lastCycleStart = t;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

void bbrSender::checkIfFullBandwidthReached() {
  if (lastSampleIsAppLimited) return;
  const Bandwidth estimate = BandwidthEstimate();
  // After a round at 8,000,000 the next needs 10,000,000 to count as growth. The first call
  // compares with 0 and so just stores the estimate.
  if (estimate < quic::TruncToUint64(kStartupGrowthTarget * static_cast<double>(bandwidthAtLastRound))) {
    if (++roundsWithoutBandwidthGain >= numStartupRtts) isAtFullBandwidth = true;
    return;
  }
  roundsWithoutBandwidthGain = 0;
  bandwidthAtLastRound = estimate;
}

void bbrSender::maybeExitStartupOrDrain(quic::MonoTime t) {
  if (mode == bbrMode::Startup && isAtFullBandwidth) {
    mode = bbrMode::Drain;
    pacingGain = drainGain;
    congestionWindowGain = highCwndGain;
  }
  // Not an else branch: if little is in flight, Drain ends in the event that began it.
  if (mode == bbrMode::Drain && GetTargetCongestionWindow(1.0) >= bytesInFlight) enterProbeBandwidthMode(t);
}

void bbrSender::enterProbeBandwidthMode(quic::MonoTime t) {
  mode = bbrMode::ProbeBW;
  congestionWindowGain = congestionWindowGainConst;
  // The draw gives 0 to 6 and values above 0 move up by one, so a cycle starts at 0 or at 2 to 7,
  // never in the 0.75 phase.
  int offset = static_cast<int>((random_() & ~(std::uint64_t{1} << 63)) % (kGainCycleLength - 1));
  if (offset > 0) ++offset;
  cycleCurrentOffset = offset;
  lastCycleStart = t;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

// Once in ProbeRTT, the 200 ms timer starts only when less than the floor plus one datagram is in
// flight, and the mode ends after both that time and a new round. The first event after leaving
// quiescence cannot enter it, since the old minimum may have expired only through idleness.
void bbrSender::maybeEnterOrExitProbeRtt(quic::MonoTime t, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence && mode != bbrMode::ProbeRTT) {
    mode = bbrMode::ProbeRTT;
    pacingGain = 1.0;
    exitProbeRttAt = 0;
  }
  if (mode == bbrMode::ProbeRTT) {
    sampler.OnAppLimited();
    if (exitProbeRttAt == 0) {
      if (bytesInFlight < floorWindow() + maxDatagramSize) {
        exitProbeRttAt = t + kProbeRttDuration;
        probeRttRoundPassed = false;
      }
    } else {
      if (is_round_start) probeRttRoundPassed = true;
      if (t >= exitProbeRttAt && probeRttRoundPassed) {
        // Gives the minimum RTT a full 10 s from the end of the probe before it can expire again.
        minRttTimestamp = t;
        if (isAtFullBandwidth) {
          enterProbeBandwidthMode(t);
        } else {
          mode = bbrMode::Startup;
          pacingGain = highGain;
          congestionWindowGain = highCwndGain;
        }
      }
    }
  }
  exitingQuiescence = false;
}

// Before full bandwidth the window only grows, by the acknowledged bytes. Afterwards it may also
// fall to the target at once: with a target of 200,000, an ack height of 10,000, a window of
// 205,000 and 8,000 acknowledged, it becomes 210,000 rather than 213,000.
void bbrSender::calculateCongestionWindow(quic::ByteCount bytes_acked, quic::ByteCount) {
  if (mode == bbrMode::ProbeRTT) return;
  quic::ByteCount target = GetTargetCongestionWindow(congestionWindowGain);
  if (isAtFullBandwidth) target += maxAckHeight.GetBest();
  if (isAtFullBandwidth) {
    congestionWindow = std::min(target, congestionWindow + bytes_acked);
  } else if (target > congestionWindow || sampler.totalBytesAcked < initialCongestionWindow) {
    congestionWindow += bytes_acked;
  }
  congestionWindow = std::min(std::max(congestionWindow, floorWindow()), ceilingWindow());
}

void bbrSender::SetMaxDatagramSize(quic::ByteCount s) {
  if (s < maxDatagramSize) {
    LogDecreasedDatagramSize(warned_shrink_, maxDatagramSize, s);
    return;
  }
  // A window still at its start grows with the datagram.
  if (congestionWindow == initialCongestionWindow && maxDatagramSize > 0) {
    // Multiplying first keeps the result exact: 40,960 x 1,400 / 1,280 is 44,800. The floor moves
    // with it.
    initialCongestionWindow = initialCongestionWindow * s / maxDatagramSize;
    congestionWindow = initialCongestionWindow;
  }
  maxDatagramSize = s;
  pacer_.SetMaxDatagramSize(s);
}

quic::CongestionInfo bbrSender::Info() {
  const Bandwidth bw = BandwidthEstimate();
  return {"bbr_quorn_v1", std::string(congestion_v2::ModeName(mode)), GetCongestionWindow(),
          bw == kInfiniteBandwidth ? 0 : ((bw >> 3) * 5) >> 2};
}

}  // namespace drovane::transport::tuic::congestion
