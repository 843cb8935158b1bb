#include "transport/tuic/congestion/bandwidth_sampler.h"

#include <algorithm>

namespace drovane::transport::tuic::congestion {

void BandwidthSampler::OnPacketSent(quic::MonoTime t, quic::PacketNumber n, quic::ByteCount bytes,
                                    quic::ByteCount in_flight, bool retransmittable) {
  lastSendPacket = n;
  if (!retransmittable) return;
  totalBytesSent += bytes;
  if (in_flight == 0) {
    lastAckedPacketAckTime = t;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
    lastAckedPacketSentTime = t;
  }
  connectionStats.Insert(n, {n, t, bytes, totalBytesSentAtLastAckedPacket, lastAckedPacketSentTime,
                             lastAckedPacketAckTime,
                             {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(quic::MonoTime t, quic::PacketNumber n) {
  ConnectionStateOnSentPacket e;
  if (!connectionStats.Remove(n, e)) return {};
  totalBytesAcked += e.size;
  totalBytesSentAtLastAckedPacket = e.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = e.sendTime;
  lastAckedPacketAckTime = t;
  if (isAppLimited && n > endOfAppLimitedPhase) isAppLimited = false;
  if (e.lastAckedPacketSentTime == 0) return {};
  Bandwidth send_rate = kInfiniteBandwidth;
  if (e.sendTime > e.lastAckedPacketSentTime) {
    send_rate = static_cast<std::uint64_t>(e.sendTimeState.totalBytesSent - e.totalBytesSentAtLastAckedPacket) *
                1'000'000'000 / static_cast<std::uint64_t>(e.sendTime - e.lastAckedPacketSentTime) * 8;
  }
  if (t <= e.lastAckedPacketAckTime) return {};
  const Bandwidth ack_rate = static_cast<std::uint64_t>(totalBytesAcked - e.sendTimeState.totalBytesAcked) *
                             1'000'000'000 / static_cast<std::uint64_t>(t - e.lastAckedPacketAckTime) * 8;
  BandwidthSample s;
  s.bandwidth = std::min(send_rate, ack_rate);
  s.rtt = t - e.sendTime;
  s.stateAtSend = e.sendTimeState;
  s.stateAtSend.isValid = true;
  return s;
}

void BandwidthSampler::OnCongestionEvent(quic::PacketNumber n) {
  ConnectionStateOnSentPacket e;
  if (connectionStats.Remove(n, e)) totalBytesLost += e.size;
}

}  // namespace drovane::transport::tuic::congestion
