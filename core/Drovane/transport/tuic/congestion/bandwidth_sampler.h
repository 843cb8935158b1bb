#pragma once

// Delivery-rate samples for the BBR v1 sender: counters recorded per sent
// packet; on acknowledgement the smaller of the send and acknowledgement
// rates over the same stretch.

#include <cstdint>

#include "platform/quic/cc_math.h"
#include "platform/quic/congestion.h"
#include "transport/tuic/congestion_v2/packet_number_indexed_queue.h"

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
  bool Remove(quic::PacketNumber n, ConnectionStateOnSentPacket& out) {
    return q_.Remove(n, [&](ConnectionStateOnSentPacket& e) { out = e; });
  }
  void RemoveUpTo(quic::PacketNumber n) { q_.RemoveUpTo(n); }
  std::size_t Slots() const { return q_.EntrySlotsUsed(); }

 private:
  congestion_v2::packetNumberIndexedQueue<ConnectionStateOnSentPacket> q_{256};
};

class BandwidthSampler {
 public:
  void OnPacketSent(quic::MonoTime t, quic::PacketNumber n, quic::ByteCount bytes, quic::ByteCount in_flight,
                    bool retransmittable);
  BandwidthSample OnPacketAcked(quic::MonoTime t, quic::PacketNumber n);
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
};

}  // namespace drovane::transport::tuic::congestion
