/*
 * Turns acknowledgements and losses into a pacing rate and a congestion window. OnPacketSent
 * registers each packet with the pacer and the sampler. OnCongestionEventEx then does the main
 * work in a fixed order: count the round, update recovery, sample bandwidth and RTT, move between
 * modes, and derive the rate and window from the new state. The helpers share the sender's fields,
 * so a step reads what earlier steps of the same event wrote.
 */
#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "transport/tuic/congestion/cubic_sender.h"

namespace drovane::transport::tuic::congestion_v2 {

namespace {
// Durations are in nanoseconds, which is why RateOf multiplies by 1e9: these are 10 s, 100 ms and
// 200 ms.
constexpr quic::Duration kMinRttExpiry = 10'000'000'000;
constexpr quic::Duration kDefaultMinRtt = 100'000'000;
constexpr quic::Duration kProbeRttDuration = 200'000'000;
constexpr quic::ByteCount kProbeRttExtra = 1452;
constexpr double kStartupGrowthTarget = 1.25;
constexpr std::uint64_t kStartupFullLossCount = 8;
constexpr double kStartupLossThreshold = 0.02;
constexpr std::int64_t kMinPacingBytes = 65536;
// One probing phase, one draining phase and six neutral ones. The gains average to 1, so a full
// cycle paces at the estimated bandwidth.
constexpr double kPacingGain[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kGainCycleLength = 8;
// What our QUIC endpoint sends in one batch and reads in one, at most.
constexpr quic::ByteCount kBurstPackets = 32;

// Gives bits per second from bytes and nanoseconds: 12,000 bytes over 100 ms is 120,000 bytes/s,
// or 960,000 bit/s. d must not be zero, and the product fits 64 bits only up to about 18 GB.
Bandwidth RateOf(quic::ByteCount bytes, quic::Duration d) {
  return static_cast<std::uint64_t>(bytes) * 1'000'000'000 / static_cast<std::uint64_t>(d) * 8;
}
}  // namespace

int ProcessRandom10000() {
  // All senders in the process share the generator, and standard engines may not be called
  // concurrently without a lock.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<int>(std::uniform_int_distribution<int>(0, 9999)(gen));
}

// The pacer's callback captures this, so the sender has to stay at one address for its whole life;
// newBbrSender builds it in place on the heap.
bbrSender::bbrSender(quic::ByteCount m, quic::ByteCount initial_window, quic::ByteCount max_window,
                     std::string_view profile)
    : pacer_([this] { return static_cast<std::uint64_t>(bandwidthForPacer()); }),
      congestionWindow(initial_window),
      initialCongestionWindow(initial_window),
      maxCongestionWindow(max_window),
      minCongestionWindow(4 * m),
      cwndToCalculateMinPacingRate(initial_window),
      maxDatagramSize(m) {
  // bbrRecovery gives these two fields no defaults. -1 lies below all packet numbers.
  recovery.endRecoveryAt = -1;
  recovery.window = max_window;
  // The profile must come first, because enterStartupMode copies highGain and highCwndGain into
  // the active gains.
  applyProfile(profile);
  enterStartupMode();
}

std::unique_ptr<bbrSender> newBbrSender(quic::ByteCount m, quic::ByteCount initial_window,
                                        quic::ByteCount max_window, std::string_view profile) {
  return std::make_unique<bbrSender>(m, initial_window, max_window, profile);
}

// A name that matches neither branch keeps the defaults from the class declaration.
void bbrSender::applyProfile(std::string_view profile) {
  if (profile == "aggressive") {
    highGain = 3.0;
    highCwndGain = 2.25;
    congestionWindowGainConstant = 2.5;
    numStartupRtts = 4;
    enableAckAggregationDuringStartup = true;
    expireAckAggregationInStartup = true;
  } else if (profile == "conservative") {
    highGain = 2.25;
    highCwndGain = 1.75;
    congestionWindowGainConstant = 1.75;
    numStartupRtts = 2;
    drainToTarget = true;
    detectOvershooting = true;
    bytesLostMultiplierWhileDetectingOvershooting = 1;
    sampler.EnableOverestimateAvoidance();
    sampler.tracker.reduceExtraAckedOnBandwidthIncrease = true;
  }
  // Draining paces at the inverse of the Startup gain, so it has to follow the profile's choice:
  // 3.0 gives about 0.33 and 2.25 about 0.44.
  drainGain = 1 / highGain;
}

void bbrSender::enterStartupMode() {
  mode = bbrMode::Startup;
  pacingGain = highGain;
  congestionWindowGain = highCwndGain;
}

// A sampled minimum wins, then the provider's, then 100 ms. The result is not 0, which matters
// because RateOf divides by it.
quic::Duration bbrSender::getMinRtt() const {
  if (minRtt != 0) return minRtt;
  const quic::Duration p = providerMinRtt();
  return p != 0 ? p : kDefaultMinRtt;
}

quic::ByteCount bbrSender::getTargetCongestionWindow(double gain) const {
  // Bits per second times nanoseconds, scaled down to bytes: 80 Mbit/s over 50 ms gives 500,000
  // bytes. With no bandwidth estimate the product is 0, and the initial window stands in for it
  // below.
  const quic::ByteCount bdp =
      quic::WrapMulSigned(static_cast<std::uint64_t>(getMinRtt()), maxBandwidth.GetBest()) / 8 / 1'000'000'000;
  quic::ByteCount target = quic::TruncToInt64(static_cast<double>(bdp) * gain);
  if (target == 0) target = quic::TruncToInt64(static_cast<double>(initialCongestionWindow) * gain);
  return std::max(target, minCongestionWindow);
}

quic::ByteCount bbrSender::burstAllowance() const {
  // Bytes per millisecond at the best estimate. At 80 Mbit/s that is 10,000; with 1,200-byte
  // datagrams the bounds are 1,200 and 38,400, so the allowance is 30,000 bytes.
  const auto per_ms = static_cast<quic::ByteCount>(BestBandwidth() / 8 / 1000);
  return 3 * std::clamp(per_ms, maxDatagramSize, kBurstPackets * maxDatagramSize);
}

Bandwidth bbrSender::PacingRate() const {
  // Zero means no rate has been calculated yet. The fallback spreads the initial window over the
  // minimum RTT and applies the Startup gain.
  if (pacingRate != 0) return pacingRate;
  return quic::TruncToUint64(highGain * static_cast<double>(RateOf(initialCongestionWindow, getMinRtt())));
}

std::int64_t bbrSender::bandwidthForPacer() const {
  // The factor 0.125 turns bits into bytes. The floor of 65,536 bytes/s keeps a tiny estimate from
  // stalling the pacer.
  return std::max(quic::TruncToInt64(static_cast<double>(PacingRate()) * 0.125), kMinPacingBytes);
}

quic::ByteCount bbrSender::GetCongestionWindow() {
  // congestionWindow itself is not recalculated during ProbeRTT, so the earlier window is
  // available again as soon as the mode ends.
  if (mode == bbrMode::ProbeRTT) return minCongestionWindow;
  if (InRecovery()) return std::min(congestionWindow, recovery.window);
  return congestionWindow;
}

void bbrSender::OnPacketSent(quic::MonoTime sent_time, quic::ByteCount in_flight, quic::PacketNumber number,
                             quic::ByteCount bytes, bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  lastSentPacket = number;
  bytesInFlight = in_flight;
  // Sending from idle sets this flag until the next congestion event. If the minimum RTT expired
  // over the idle time, that event does not enter ProbeRTT for it.
  if (in_flight == 0) exitingQuiescence = true;
  sampler.OnPacketSent(sent_time, number, bytes, in_flight, retransmittable);
}

void bbrSender::OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::MonoTime t,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // The sampler's totals are read before it handles the event; the differences taken later are
  // this event's acknowledged and lost bytes.
  const quic::ByteCount acked_before = sampler.totalBytesAcked;
  const quic::ByteCount lost_before = sampler.totalBytesLost;
  // The window was not in use: what is sent from now on is application-limited.
  if (getTargetCongestionWindow(1.0) > prior_in_flight) sampler.OnAppLimited();

  quic::ByteCount in_flight = prior_in_flight;
  for (const auto& a : acked) in_flight -= a.bytes_acked;
  for (const auto& l : lost) in_flight -= l.bytes_lost;
  bytesInFlight = in_flight;

  bool is_round_start = false;
  // A round ends when a packet sent after its start is acknowledged. If 40 was the last packet
  // sent at the start, an acknowledgement of 40 changes nothing and 41 opens the next round. This
  // reads the last entry as the largest number, so acked must be in ascending order. The count
  // goes up before sampling because it is the filters' clock.
  if (!acked.empty() && (currentRoundTripEnd == -1 || acked.back().packet_number > currentRoundTripEnd)) {
    is_round_start = true;
    ++roundTripCount;
    currentRoundTripEnd = lastSentPacket;
  }
  // Recovery is followed only once Startup has found the full bandwidth, and only on events with
  // acknowledgements. Update may also move currentRoundTripEnd.
  if (!acked.empty() && isAtFullBandwidth) {
    recovery.Update(!lost.empty(), is_round_start, lastSentPacket, acked.back().packet_number, currentRoundTripEnd);
  }

  const congestionEventSample sample =
      sampler.OnCongestionEvent(t, acked, lost, maxBandwidth.GetBest(), kInfiniteBandwidth, roundTripCount);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited) hasNoAppLimitedSample = true;
  }
  // An application-limited sample can understate the path, so it counts only when it beats the
  // current best: with a best of 80, a limited 60 is dropped and a limited 100 is taken.
  if (sampler.totalBytesAcked != acked_before &&
      (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth.GetBest())) {
    maxBandwidth.Update(sample.sampleMaxBandwidth, roundTripCount);
  }

  bool min_rtt_expired = false;
  if (sample.sampleRtt != INT64_MAX) {
    // Once the old minimum expires, the new sample replaces it even if it is larger, so a longer
    // path is noticed. The flag also triggers ProbeRTT further down.
    min_rtt_expired = minRtt != 0 && t > minRttTimestamp + kMinRttExpiry;
    if (min_rtt_expired || sample.sampleRtt < minRtt || minRtt == 0) {
      minRtt = sample.sampleRtt;
      minRttTimestamp = t;
    }
  }

  const quic::ByteCount bytes_lost = sampler.totalBytesLost - lost_before;
  if (!lost.empty()) {
    ++numLossEventsInRound;
    bytesLostInRound += bytes_lost;
  }
  if (mode == bbrMode::ProbeBW) updateGainCyclePhase(t, prior_in_flight, !lost.empty());
  // This check precedes maybeExitStartupOrDrain so that Startup can end within the same event.
  // Rate and window are calculated after all mode changes and so use the new gains.
  if (is_round_start && !isAtFullBandwidth) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(t);
  maybeEnterOrExitProbeRtt(t, is_round_start, min_rtt_expired);

  const quic::ByteCount bytes_acked = sampler.totalBytesAcked - acked_before;
  calculatePacingRate(bytes_lost);
  // Once set, the pacer's rate follows pacingRate alone; before, it rests on
  // the provider's minimum RTT, which moves without telling us.
  pacer_.SetRate(pacingRate != 0 ? static_cast<std::uint64_t>(bandwidthForPacer()) : 0);
  calculateCongestionWindow(bytes_acked, sample.extraAcked);
  recovery.CalculateWindow(bytesInFlight, bytes_acked, bytes_lost, maxDatagramSize, minCongestionWindow);

  if (!acked.empty()) {
    // Pruning waits until the event has been sampled. With 50 as the largest acknowledged number
    // the cut is at 48, so 49 and 50 keep their records.
    sampler.RemoveObsoletePackets(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
  // Cleared only now, because checkIfFullBandwidthReached reads the losses of the round that just
  // ended.
  if (is_round_start) {
    numLossEventsInRound = 0;
    bytesLostInRound = 0;
  }
}

void bbrSender::updateGainCyclePhase(quic::MonoTime now, quic::ByteCount prior_in_flight, bool has_losses) {
  // By default a phase lasts one minimum RTT; the two tests below stretch probing or cut draining
  // short.
  bool advance = now > lastCycleStart + getMinRtt();
  // Probing lasts until the in-flight data reached the probing target, or losses appear.
  if (pacingGain > 1.0 && !has_losses && prior_in_flight < getTargetCongestionWindow(pacingGain)) advance = false;
  // Draining ends early once the queue is gone.
  if (pacingGain < 1.0 && getTargetCongestionWindow(1.0) >= bytesInFlight) advance = true;
  if (!advance) return;
  const double leaving = kPacingGain[cycleCurrentOffset];
  cycleCurrentOffset = (cycleCurrentOffset + 1) % kGainCycleLength;
  lastCycleStart = now;
  // The offset has moved on but pacingGain stays at 0.75 while too much is in flight. A later call
  // advances again once the queue is gone or another minimum RTT has passed; leaving is then 1.0,
  // so the neutral gain is applied.
  if (drainToTarget && leaving < 1.0 && kPacingGain[cycleCurrentOffset] == 1.0 &&
      getTargetCongestionWindow(1.0) < bytesInFlight) {
    return;
  }
  pacingGain = kPacingGain[cycleCurrentOffset];
}

void bbrSender::enterProbeBandwidthMode(quic::MonoTime now) {
  mode = bbrMode::ProbeBW;
  congestionWindowGain = congestionWindowGainConstant;
  // Phase 1, the draining one, is never the first.
  int offset = random_() % (kGainCycleLength - 1);
  // The remainder is 0 to 6: 0 stays, and 1 to 6 become 2 to 7, so phase 1 is skipped. A draw of
  // 9,999 leaves 3 and starts at phase 4. Draws must not be negative, or the table index would be
  // too.
  if (offset > 0) ++offset;
  cycleCurrentOffset = offset;
  lastCycleStart = now;
  pacingGain = kPacingGain[cycleCurrentOffset];
}

void bbrSender::checkIfFullBandwidthReached(const sendTimeState& s) {
  // A round limited by the application says nothing about the path, so it counts neither as growth
  // nor as a lack of it.
  if (lastSampleIsAppLimited) return;
  const Bandwidth target =
      quic::TruncToUint64(kStartupGrowthTarget * static_cast<double>(bandwidthAtLastRound));
  const Bandwidth best = maxBandwidth.GetBest();
  // bandwidthAtLastRound moves only when growth is seen, so slow gains add up. From 100 the target
  // is 125: a round at 124 counts as no gain, but a later 130 resets the count.
  if (best >= target) {
    roundsWithoutBandwidthGain = 0;
    bandwidthAtLastRound = best;
    if (expireAckAggregationInStartup) sampler.ResetMaxAckHeightTracker(0, roundTripCount);
    return;
  }
  ++roundsWithoutBandwidthGain;
  // Heavy loss can end Startup early, but only in a round without enough growth, given the return
  // above. It takes 8 loss events and more than 2% of the bytes in flight when the sampled packet
  // left: over 20,000 for 1,000,000.
  const bool heavy_loss = numLossEventsInRound >= kStartupFullLossCount && s.isValid && s.bytesInFlight > 0 &&
                          bytesLostInRound > 0 &&
                          quic::TruncToInt64(kStartupLossThreshold * static_cast<double>(s.bytesInFlight)) <
                              bytesLostInRound;
  if (roundsWithoutBandwidthGain >= numStartupRtts || heavy_loss) isAtFullBandwidth = true;
}

void bbrSender::maybeExitStartupOrDrain(quic::MonoTime now) {
  if (mode == bbrMode::Startup && isAtFullBandwidth) {
    mode = bbrMode::Drain;
    pacingGain = drainGain;
    congestionWindowGain = highCwndGain;
  }
  // Tested separately and not as an else, so an event that leaves Startup with little in flight
  // passes through Drain straight into ProbeBW.
  if (mode == bbrMode::Drain && getTargetCongestionWindow(1.0) >= bytesInFlight) enterProbeBandwidthMode(now);
}

void bbrSender::maybeEnterOrExitProbeRtt(quic::MonoTime now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence && mode != bbrMode::ProbeRTT) {
    mode = bbrMode::ProbeRTT;
    pacingGain = 1.0;
    // Zero means the 200 ms timer has not started; it starts once the data in flight has fallen
    // close to the minimum window.
    exitProbeRttAt = 0;
  }
  if (mode == bbrMode::ProbeRTT) {
    // The small window holds the rate down here, not the path, so samples must not pass for the
    // path's bandwidth.
    sampler.OnAppLimited();
    if (exitProbeRttAt == 0) {
      if (bytesInFlight < minCongestionWindow + kProbeRttExtra) {
        exitProbeRttAt = now + kProbeRttDuration;
        probeRttRoundPassed = false;
      }
    } else {
      if (is_round_start) probeRttRoundPassed = true;
      // Leaving takes both the 200 ms and a round start seen after the timer was set, so a path
      // with a long RTT stays longer.
      if (now >= exitProbeRttAt && probeRttRoundPassed) {
        // Restarts the 10 s expiry from the exit, even if no lower RTT was found.
        minRttTimestamp = now;
        if (isAtFullBandwidth) {
          enterProbeBandwidthMode(now);
        } else {
          enterStartupMode();
        }
      }
    }
  }
  exitingQuiescence = false;
}

void bbrSender::calculatePacingRate(quic::ByteCount bytes_lost) {
  const Bandwidth best = maxBandwidth.GetBest();
  // pacingRate stays 0 until there is an estimate, which keeps PacingRate() on its fallback.
  if (best == 0) return;
  const Bandwidth target = quic::TruncToUint64(pacingGain * static_cast<double>(best));
  // From here on the rate follows the target both up and down; during Startup it normally only
  // rises.
  if (isAtFullBandwidth) {
    pacingRate = target;
    return;
  }
  const quic::Duration provider_min = providerMinRtt();
  if (pacingRate == 0 && provider_min != 0) {
    pacingRate = RateOf(initialCongestionWindow, provider_min);
    return;
  }
  if (detectOvershooting) {
    bytesLostWhileDetectingOvershooting += bytes_lost;
    // Startup overshot: once per connection, fall back towards the rate the
    // initial window gives.
    if (target < pacingRate && bytesLostWhileDetectingOvershooting > 0 &&
        (hasNoAppLimitedSample ||
         initialCongestionWindow <
             bytesLostWhileDetectingOvershooting * bytesLostMultiplierWhileDetectingOvershooting)) {
      const quic::Duration d = provider_min != 0 ? provider_min : getMinRtt();
      // The fallback does not go below the current target, nor below the rate of the initial
      // window over one minimum RTT.
      pacingRate = std::max(target, RateOf(cwndToCalculateMinPacingRate, d));
      bytesLostWhileDetectingOvershooting = 0;
      detectOvershooting = false;
    }
  }
  pacingRate = std::max(pacingRate, target);
}

void bbrSender::calculateCongestionWindow(quic::ByteCount bytes_acked, quic::ByteCount extra_acked) {
  if (mode == bbrMode::ProbeRTT) return;
  quic::ByteCount target = getTargetCongestionWindow(congestionWindowGain);
  target += burstAllowance();
  // At full bandwidth the window makes room for the highest aggregation in the filter; in Startup
  // only this event's excess counts, and only if the profile asks for it.
  if (isAtFullBandwidth) {
    target += sampler.MaxAckHeight();
  } else if (enableAckAggregationDuringStartup) {
    target += extra_acked;
  }
  // Growth is limited to the bytes acknowledged, while a lower target applies at once: from
  // 100,000 with 3,000 acknowledged, a target of 150,000 gives 103,000 and one of 90,000 gives
  // 90,000. The Startup branch below does not shrink the window.
  if (isAtFullBandwidth) {
    congestionWindow = std::min(target, congestionWindow + bytes_acked);
  } else if (target > congestionWindow || sampler.totalBytesAcked < initialCongestionWindow) {
    congestionWindow += bytes_acked;
  }
  congestionWindow = std::min(std::max(congestionWindow, minCongestionWindow), maxCongestionWindow);
}

void bbrSender::SetMaxDatagramSize(quic::ByteCount s) {
  if (s < maxDatagramSize) {
    congestion::LogDecreasedDatagramSize(warned_shrink_, maxDatagramSize, s);
    return;
  }
  // The old limits are kept because the comparisons below use them to tell whether the window
  // still sits at its minimum or initial value, and then move it along with that limit.
  const quic::ByteCount old_min = minCongestionWindow, old_initial = initialCongestionWindow;
  const quic::ByteCount o = maxDatagramSize;
  if (s != o) {
    // Keeps each window the same number of datagrams: 12,000 bytes at 1,200 become 14,000 at
    // 1,400.
    auto rescale = [&](quic::ByteCount v) {
      return static_cast<quic::ByteCount>(static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(s) /
                                          static_cast<std::uint64_t>(o));
    };
    initialCongestionWindow = rescale(initialCongestionWindow);
    maxCongestionWindow = rescale(maxCongestionWindow);
    cwndToCalculateMinPacingRate = rescale(cwndToCalculateMinPacingRate);
  }
  minCongestionWindow = 4 * s;
  maxDatagramSize = s;
  if (congestionWindow == old_min) {
    congestionWindow = minCongestionWindow;
  } else if (congestionWindow == old_initial) {
    congestionWindow = initialCongestionWindow;
  } else {
    congestionWindow = std::clamp(congestionWindow, minCongestionWindow, std::max(minCongestionWindow, maxCongestionWindow));
  }
  // std::clamp needs its lower bound not to exceed the upper one; the inner max ensures that when
  // the configured maximum is below four datagrams.
  recovery.window = std::clamp(recovery.window, minCongestionWindow, std::max(minCongestionWindow, maxCongestionWindow));
  pacer_.SetMaxDatagramSize(s);
}

quic::CongestionInfo bbrSender::Info() {
  // Reports the window in force, with the ProbeRTT and recovery limits applied, and the pacing
  // rate in bytes per second.
  return {name, std::string(ModeName(mode)), GetCongestionWindow(),
          static_cast<std::uint64_t>(bandwidthForPacer())};
}

}  // namespace drovane::transport::tuic::congestion_v2
