#pragma once

// What a QUIC datagram carries, read from its long headers (which the
// packet protection leaves readable), for tests that drop chosen datagrams.

#include "platform/quic/packet.h"

namespace kalvento::testing {

// Whether one of the datagram's coalesced packets is of this type (a
// short-header packet, always the last, counts as kOneRtt).
inline bool CarriesPacket(platform::quic::ByteView datagram, platform::quic::PacketType type) {
  std::size_t pos = 0;
  while (pos < datagram.size()) {
    // A short header's ID length matters not: it is the last packet either way.
    auto h = platform::quic::ParseHeader(datagram.subspan(pos), 0);
    if (!h || h->packet_len == 0) return false;
    if (h->type == type) return true;
    pos += h->packet_len;
  }
  return false;
}

}  // namespace kalvento::testing
