/*
 * Snapshots the counters for each retransmittable packet as it is sent, for OnPacketAcked to turn
 * into a rate later, and counts the bytes of lost packets.
 */
#include "transport/tuic/congestion/bandwidth_sampler.h"

#include <algorithm>

namespace drovane::transport::tuic::congestion {

void BandwidthSampler::OnPacketSent(quic::MonoTime t, quic::PacketNumber n, quic::ByteCount bytes,
                                    quic::ByteCount in_flight, bool retransmittable) {
  lastSendPacket = n;
  if (!retransmittable) return;
  totalBytesSent += bytes;
  // Nothing is in flight, so both rates start afresh at this packet, its own bytes already
  // counted; otherwise the idle time would lower them.
  if (in_flight == 0) {
    lastAckedPacketAckTime = t;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
    lastAckedPacketSentTime = t;
  }
  connectionStats.Insert(n, {n, t, bytes, totalBytesSentAtLastAckedPacket, lastAckedPacketSentTime,
                             lastAckedPacketAckTime,
                             {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost}});
}

void BandwidthSampler::OnCongestionEvent(quic::PacketNumber n) {
  connectionStats.Take(n, [&](const ConnectionStateOnSentPacket& e) { totalBytesLost += e.size; });
}

}  // namespace drovane::transport::tuic::congestion
