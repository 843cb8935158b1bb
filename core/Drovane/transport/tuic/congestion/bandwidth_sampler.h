#pragma once

// Delivery-rate samples for the BBR v1 sender: counters recorded per sent
// packet; on acknowledgement the smaller of the send and acknowledgement
// rates over the same stretch.

#include <cstdint>

#include "platform/quic/cc_math.h"
#include "platform/quic/congestion.h"
#include "transport/tuic/congestion_v2/packet_number_indexed_queue.h"
#include "transport/tuic/congestion_v2/rate_fraction.h"

namespace drovane::transport::tuic::congestion {

namespace quic = platform::quic;
using quic::Bandwidth;
using quic::kInfiniteBandwidth;

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  quic::ByteCount totalBytesSent = 0;
  quic::ByteCount totalBytesAcked = 0;
  quic::ByteCount totalBytesLost = 0;
};

struct ConnectionStateOnSentPacket {
  quic::PacketNumber packetNumber = -1;
  quic::MonoTime sendTime = 0;
  quic::ByteCount size = 0;
  quic::ByteCount totalBytesSentAtLastAckedPacket = 0;
  quic::MonoTime lastAckedPacketSentTime = 0;
  quic::MonoTime lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  quic::Duration rtt = INT64_MAX;
  SendTimeState stateAtSend;
};

// Records by packet number; numbers only grow, so a packet-indexed queue
// serves and pruning the front is cheap.
class ConnectionStates {
 public:
  bool Insert(quic::PacketNumber n, const ConnectionStateOnSentPacket& e) { return q_.Emplace(n, e); }
  ConnectionStateOnSentPacket* Get(quic::PacketNumber n) { return q_.GetEntry(n); }
  // visitor(entry) sees the record in place as it leaves; the slots stay
  // until RemoveUpTo, which the sender calls after every event.
  template <class Visitor>
  bool Take(quic::PacketNumber n, Visitor&& visitor) {
    return q_.Take(n, visitor);
  }
  void RemoveUpTo(quic::PacketNumber n) { q_.RemoveUpTo(n); }
  using Reader = congestion_v2::packetNumberIndexedQueue<ConnectionStateOnSentPacket>::Reader;
  // For a run of Takes between two changes of the queue (see the queue's Reader).
  Reader reader() { return Reader(q_); }
  std::size_t Slots() const { return q_.EntrySlotsUsed(); }

 private:
  congestion_v2::packetNumberIndexedQueue<ConnectionStateOnSentPacket> q_{256};
};

class BandwidthSampler {
 public:
  void OnPacketSent(quic::MonoTime t, quic::PacketNumber n, quic::ByteCount bytes, quic::ByteCount in_flight,
                    bool retransmittable);
  // Inline: the sender calls it once per acknowledged packet, with the
  // records' reader of that event.
  BandwidthSample OnPacketAcked(quic::MonoTime t, quic::PacketNumber n, ConnectionStates::Reader& records) {
    BandwidthSample s;
    records.Take(n, [&](const ConnectionStateOnSentPacket& e) { s = acked(t, n, e); });
    return s;
  }
  void OnCongestionEvent(quic::PacketNumber n);
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSendPacket;
  }

  quic::ByteCount totalBytesSent = 0, totalBytesAcked = 0, totalBytesLost = 0;
  quic::ByteCount totalBytesSentAtLastAckedPacket = 0;
  quic::MonoTime lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
  quic::PacketNumber lastSendPacket = 0;
  bool isAppLimited = false;
  quic::PacketNumber endOfAppLimitedPhase = 0;
  ConnectionStates connectionStats;

 private:
  BandwidthSample acked(quic::MonoTime t, quic::PacketNumber n, const ConnectionStateOnSentPacket& e) {
    totalBytesAcked += e.size;
    totalBytesSentAtLastAckedPacket = e.sendTimeState.totalBytesSent;
    lastAckedPacketSentTime = e.sendTime;
    lastAckedPacketAckTime = t;
    if (isAppLimited && n > endOfAppLimitedPhase) isAppLimited = false;
    if (e.lastAckedPacketSentTime == 0 || t <= e.lastAckedPacketAckTime) return {};
    // The smaller of the send and acknowledgement rates, divided once.
    congestion_v2::rateFraction send_rate;
    if (e.sendTime > e.lastAckedPacketSentTime) {
      send_rate = {static_cast<std::uint64_t>(e.sendTimeState.totalBytesSent - e.totalBytesSentAtLastAckedPacket) *
                       1'000'000'000,
                   static_cast<std::uint64_t>(e.sendTime - e.lastAckedPacketSentTime), false};
    }
    const congestion_v2::rateFraction ack_rate{
        static_cast<std::uint64_t>(totalBytesAcked - e.sendTimeState.totalBytesAcked) * 1'000'000'000,
        static_cast<std::uint64_t>(t - e.lastAckedPacketAckTime), false};
    BandwidthSample s;
    s.bandwidth = congestion_v2::rateFraction::notAbove(send_rate, ack_rate) ? send_rate.value() : ack_rate.value();
    s.rtt = t - e.sendTime;
    s.stateAtSend = e.sendTimeState;
    s.stateAtSend.isValid = true;
    return s;
  }
};

}  // namespace drovane::transport::tuic::congestion
