/*
 * Estimates delivery rate by comparing running byte totals at a packet's sending with those at its
 * acknowledgement. OnPacketSent stores a snapshot per retransmittable packet, and acknowledge
 * turns it into a send rate and an acknowledgement rate, the smaller being the sample.
 * OnCongestionEvent handles losses first, then acknowledgements, and finally lets onAckEventEnd
 * pass the event's newly acknowledged bytes to the tracker, which measures how far they run ahead
 * of the estimate. A packet must have been recorded when sent, or it yields no sample.
 */
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>
#include <limits>

namespace drovane::transport::tuic::congestion_v2 {

namespace {
// Bytes that estimate (bits per second) explains over d ns. Widened: at
// 5 Gbit/s the 64-bit product wraps after under 2 s, and an idle that long
// read as a negative expectation and so as hundreds of MB acknowledged
// beyond the estimate.
quic::ByteCount ExpectedBytes(Bandwidth estimate, quic::Duration d) {
  if (d <= 0) return 0;
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(estimate) * static_cast<std::uint64_t>(d) / 8 / 1'000'000'000;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<quic::ByteCount>::max());
  return static_cast<quic::ByteCount>(std::min(bytes, kMax));
}
// (bytes x 10^9 / ns) x 8, unsigned, wrapping.
rateFraction Rate(quic::ByteCount bytes, quic::Duration d) {
  // The factor of 8 is not applied here. 1,250 bytes in 1 ms gives 1.25 x 10^12 over 10^6, that is
  // 1,250,000 bytes per second.
  return {static_cast<std::uint64_t>(bytes) * 1'000'000'000, static_cast<std::uint64_t>(d), false};
}
}  // namespace

int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b) {
  return a.extraAcked > b.extraAcked ? 1 : a.extraAcked < b.extraAcked ? -1 : 0;
}

// Slot 1 holds the latest acknowledgement time and slot 0 the distinct time before it. Several
// packets acknowledged at one instant just raise slot 1's total: (10, 100), (10, 200), (20, 300)
// leaves (10, 200) and (20, 300). A time that runs backwards overwrites slot 1 without shifting.
void recentAckPoints::Update(quic::MonoTime t, quic::ByteCount total) {
  if (t < ackPoints[1].ackTime) {
    ackPoints[1].ackTime = t;
  } else if (t > ackPoints[1].ackTime) {
    ackPoints[0] = ackPoints[1];
    ackPoints[1].ackTime = t;
  }
  ackPoints[1].totalBytesAcked = total;
}

// Returns the bytes acknowledged in the current epoch beyond what the estimate explains, or 0 when
// it starts a new epoch. At 8 Mbit/s, 10 ms explains 10,000 bytes; an epoch of 25,000 plus 3,000
// new bytes returns 18,000.
quic::ByteCount maxAckHeightTracker::Update(Bandwidth estimate, bool is_new_max, std::uint64_t round,
                                            quic::MonoTime ack_time, quic::ByteCount newly_acked) {
  if (reduceExtraAckedOnBandwidthIncrease && is_new_max) {
    // Re-judge the kept events against the higher estimate.
    const auto kept = maxAckHeightFilter.estimates;
    // The events were copied above because clearing drops them, and the loop puts back just those
    // that still exceed the higher estimate.
    maxAckHeightFilter.Clear();
    for (auto e : kept) {
      const quic::ByteCount expected = ExpectedBytes(estimate, e.sample.timeDelta);
      if (e.sample.bytesAcked <= expected) continue;
      e.sample.extraAcked = e.sample.bytesAcked - expected;
      maxAckHeightFilter.Update(e.sample, e.sample.round);
    }
  }
  auto new_epoch = [&] {
    aggregationEpochStartTime = ack_time;
    aggregationEpochBytes = newly_acked;
    return 0;
  };
  if (aggregationEpochStartTime == 0) return new_epoch();
  const quic::Duration delta = ack_time - aggregationEpochStartTime;
  const quic::ByteCount expected = ExpectedBytes(estimate, delta);
  // Tested before the new bytes are added: an epoch whose earlier bytes no longer beat the
  // estimate is over, and this acknowledgement begins the next. With a threshold of 2.0, 15,000
  // bytes against an expected 10,000 restarts it.
  if (aggregationEpochBytes <=
      quic::TruncToInt64(ackAggregationBandwidthThreshold * static_cast<double>(expected))) {
    return new_epoch();
  }
  aggregationEpochBytes += newly_acked;
  const quic::ByteCount extra = aggregationEpochBytes - expected;
  maxAckHeightFilter.Update(extraAckedEvent{extra, aggregationEpochBytes, delta, 0}, round);
  return extra;
}

bandwidthSampler::bandwidthSampler(std::uint64_t max_height_window) : tracker(max_height_window) {
  a0Candidates.Init(256);
}

void bandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance) return;
  overestimateAvoidance = true;
  // An epoch now has to hold more than twice the expected bytes to continue, so epochs restart
  // sooner and supply more starting points for chooseA0Point.
  tracker.ackAggregationBandwidthThreshold = 2.0;
}

void bandwidthSampler::OnPacketSent(quic::MonoTime t, quic::PacketNumber n, quic::ByteCount bytes,
                                    quic::ByteCount in_flight, bool retransmittable) {
  lastSentPacket = n;
  // Packets that are not retransmittable get no record and stay out of the totals, so they never
  // produce a sample.
  if (!retransmittable) return;
  // Added before the snapshot below, so a record's sent total includes its own packet.
  totalBytesSent += bytes;
  if (in_flight == 0) {
    // Sending from idle: the rates measure from here.
    lastAckedPacketAckTime = t;
    // Old candidates predate the idle time; measuring from one would count the pause as delivery
    // time and lower the rate.
    if (overestimateAvoidance) {
      recentAckPoints_.Clear();
      recentAckPoints_.Update(t, totalBytesAcked);
      a0Candidates.Clear();
      a0Candidates.PushBack(recentAckPoints_.MostRecentPoint());
    }
    totalBytesSentAtLastAckedPacket = totalBytesSent;
    lastAckedPacketSentTime = t;
  }
  const connectionStateOnSentPacket record{
      t,
      bytes,
      totalBytesSentAtLastAckedPacket,
      lastAckedPacketSentTime,
      lastAckedPacketAckTime,
      {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost, in_flight + bytes}};
  connectionStateMap.Emplace(n, record);
}

sendTimeState bandwidthSampler::OnPacketLost(quic::PacketNumber n, quic::ByteCount bytes) {
  // Counted even when the packet has no record; the returned state is then left invalid.
  totalBytesLost += bytes;
  const connectionStateOnSentPacket* e = connectionStateMap.GetEntry(n);
  if (!e) return {};
  sendTimeState s = e->state;
  s.isValid = true;
  return s;
}

// Picks the latest candidate whose acknowledged total is not above the given one, and drops those
// before it. With totals 100, 200 and 300 and a given total of 250, it returns 200 and removes
// 100. The first candidate is the fallback even if its own total is higher.
bool bandwidthSampler::chooseA0Point(quic::ByteCount total, ackPoint& out) {
  if (a0Candidates.Empty()) return false;
  if (a0Candidates.Len() == 1) {
    out = a0Candidates.Front();
    return true;
  }
  for (std::size_t i = 1; i < a0Candidates.Len(); ++i) {
    if (a0Candidates.Offset(i).totalBytesAcked > total) {
      out = a0Candidates.Offset(i - 1);
      for (std::size_t k = 0; k + 1 < i; ++k) a0Candidates.PopFront();
      return true;
    }
  }
  // No later candidate exceeds the total, so the newest one is used and is the sole one kept.
  out = a0Candidates.Back();
  while (a0Candidates.Len() > 1) a0Candidates.PopFront();
  return true;
}

// Samples one packet without closing the acknowledgement event, so its bytes count as new at the
// next onAckEventEnd.
bandwidthSample bandwidthSampler::onPacketAcknowledged(quic::MonoTime t, quic::PacketNumber n) {
  rateFraction send, bw;
  bandwidthSample s;
  const sendTimeState* state = acknowledge(t, n, connectionStateMap.GetEntry(n), send, bw, s.rtt);
  if (!state) return {};
  s.stateAtSend = *state;
  s.bandwidth = bw.value();
  s.sendRate = send.value();
  return s;
}

// Inlined into the event's loop: called once per acknowledged packet.
[[gnu::always_inline]] inline const sendTimeState* bandwidthSampler::acknowledge(quic::MonoTime t, quic::PacketNumber n,
                                                                                 connectionStateOnSentPacket* p,
                                                                                 rateFraction& send_rate,
                                                                                 rateFraction& bandwidth,
                                                                                 quic::Duration& rtt) {
  lastAckedPacket = n;
  if (!p) return nullptr;
  // The record read once, before the sampler's own counters are written
  // (which the compiler could not otherwise tell apart from it).
  const quic::ByteCount size = p->size, sent_total = p->state.totalBytesSent, acked_at_send = p->state.totalBytesAcked,
                        sent_at_last = p->totalBytesSentAtLastAckedPacket;
  const quic::MonoTime sent_time = p->sentTime, last_sent_time = p->lastAckedPacketSentTime,
                       last_ack_time = p->lastAckedPacketAckTime;
  // The counters move before the early returns below, so a packet that gives no sample still
  // serves as the reference for packets sent later.
  totalBytesAcked += size;
  totalBytesSentAtLastAckedPacket = sent_total;
  lastAckedPacketSentTime = sent_time;
  lastAckedPacketAckTime = t;
  if (overestimateAvoidance) recentAckPoints_.Update(t, totalBytesAcked);
  // The phase ends once a packet numbered above its end is acknowledged, or at once if no end was
  // set. The flag saved in each packet's record is unaffected.
  if (isAppLimited && (endOfAppLimitedPhase == -1 || n > endOfAppLimitedPhase)) isAppLimited = false;
  // Nothing had been acknowledged when the packet was sent: no stretch to measure.
  if (last_sent_time == 0) return nullptr;

  send_rate = rateFraction{};
  // Packets sent at the same instant leave no interval to divide by, so the default rate stands.
  if (sent_time > last_sent_time) send_rate = Rate(sent_total - sent_at_last, sent_time - last_sent_time);
  ackPoint a0{last_ack_time, acked_at_send};
  if (overestimateAvoidance) {
    ackPoint chosen;
    if (chooseA0Point(acked_at_send, chosen)) a0 = chosen;
  }
  const quic::Duration d = t - a0.ackTime;
  // Without elapsed time there is no acknowledgement rate, so the packet is skipped as a sample.
  if (d <= 0) return nullptr;
  // From 10,000 bytes acknowledged at the start point to 60,000 now, 40 ms later, is 1,250,000
  // bytes per second, or 10 Mbit/s.
  const rateFraction ack_rate = Rate(totalBytesAcked - a0.totalBytesAcked, d);
  // The smaller, field by field (a whole-struct copy of just-stored fields stalls).
  const bool send_smaller = rateFraction::notAbove(send_rate, ack_rate);
  // Acknowledgements that arrive bunched together inflate their rate; taking the smaller lets the
  // send rate cap it.
  bandwidth.num = send_smaller ? send_rate.num : ack_rate.num;
  bandwidth.den = send_smaller ? send_rate.den : ack_rate.den;
  bandwidth.infinite = send_smaller && send_rate.infinite;
  rtt = t - sent_time;
  // Records are made valid; the one returned stays in place until pruning.
  return &p->state;
}

quic::ByteCount bandwidthSampler::onAckEventEnd(Bandwidth estimate, bool is_new_max, std::uint64_t round) {
  // Covers the whole event, and is 0 when none of its packets had a record, in which case the
  // tracker is left alone.
  const quic::ByteCount newly = totalBytesAcked - totalBytesAckedAfterLastAckEvent;
  if (newly == 0) return 0;
  totalBytesAckedAfterLastAckEvent = totalBytesAcked;
  const quic::ByteCount extra = tracker.Update(estimate, is_new_max, round, lastAckedPacketAckTime, newly);
  // A result of 0 marks a new epoch, so the earlier saved point becomes a candidate start for
  // later rate measurements.
  if (overestimateAvoidance && extra == 0) a0Candidates.PushBack(recentAckPoints_.LessRecentPoint());
  return extra;
}

congestionEventSample bandwidthSampler::OnCongestionEvent(quic::MonoTime t,
                                                          std::span<const quic::AckedPacketInfo> acked,
                                                          std::span<const quic::LostPacketInfo> lost,
                                                          Bandwidth max_bandwidth, Bandwidth upper_bound,
                                                          std::uint64_t round) {
  congestionEventSample sample;
  sendTimeState lost_state;
  for (const auto& l : lost) {
    const sendTimeState s = OnPacketLost(l.packet_number, l.bytes_lost);
    // The last lost packet that had a record wins.
    if (s.isValid) lost_state = s;
  }
  if (acked.empty()) {
    sample.lastPacketSendState = lost_state;
    return sample;
  }
  sendTimeState acked_state;
  rateFraction send, bw;
  quic::Duration rtt = 0;
  const sendTimeState* last = nullptr;
  rateMaximum most;
  const packetNumberIndexedQueue<connectionStateOnSentPacket>::Reader records(connectionStateMap);
  for (const auto& a : acked) {
    auto* w = records.Find(a.packet_number);
    const sendTimeState* state = acknowledge(t, a.packet_number, w ? &w->entry : nullptr, send, bw, rtt);
    if (!state) continue;
    last = state;
    if (rtt != 0) sample.sampleRtt = std::min(sample.sampleRtt, rtt);
    // The flag follows the packet that set the maximum, not the last packet of the event.
    if (most.offer(bw)) sample.sampleIsAppLimited = state->isAppLimited;
  }
  sample.sampleMaxBandwidth = most.value();
  if (last) acked_state = *last;
  if (lost_state.isValid && acked_state.isValid) {
    // Compares just the last entry of each list, so this picks the newest packet when both lists
    // are in ascending order.
    sample.lastPacketSendState =
        acked.back().packet_number >= lost.back().packet_number ? acked_state : lost_state;
  } else if (lost_state.isValid) {
    sample.lastPacketSendState = lost_state;
  } else {
    sample.lastPacketSendState = acked_state;
  }
  const bool is_new_max = sample.sampleMaxBandwidth > max_bandwidth;
  const Bandwidth estimate = std::max(max_bandwidth, sample.sampleMaxBandwidth);
  // The cap applies to the estimate but not to is_new_max: a maximum of 10, a sample of 12 and an
  // upper bound of 11 pass on 11 and true.
  sample.extraAcked = onAckEventEnd(std::min(upper_bound, estimate), is_new_max, round);
  return sample;
}

}  // namespace drovane::transport::tuic::congestion_v2
