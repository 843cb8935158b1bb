#pragma once

// Fragmentation of UDP messages too large for one QUIC datagram, and their
// reassembly: one defragger per UDP session, so sessions never discard each
// other's fragments.

#include <optional>
#include <vector>

#include "transport/hysteria/core/protocol.h"

namespace drovane::transport::hysteria::core {

// The messages, each at most limit bytes packed, that carry m (m itself when
// it fits). Fails when the limit leaves no room for payload or the payload
// needs more than 255 fragments. The pieces view m's payload.
Result<std::vector<udpMessage>> fragUDPMessage(const udpMessage& m, std::size_t limit);

// Collects one message at a time; a fragment of another MsgID starts over.
class defragger {
 public:
  // The whole message, or nothing while fragments are missing or when the
  // fragment is dropped.
  std::optional<udpMessage> Feed(udpMessage m);

 private:
  std::uint16_t msgID_ = 0;
  std::vector<std::optional<udpMessage>> frags_;
  std::uint8_t count_ = 0;
};

}  // namespace drovane::transport::hysteria::core
