// Datagrams. The UDP path (worker queues, sessions, NAT) is not built yet:
// until it is, every datagram is released at once.

#include <utility>

#include "log/log.h"
#include "tunnel/tunnel.h"

namespace drovane::tunnel {

void tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, std::shared_ptr<constant::Metadata> metadata) {
  if (!packet) return;
  if (metadata) {
    log::Debugln("[UDP] {} --> {} dropped: udp is not handled", metadata->SourceDetail(), metadata->RemoteAddress());
  }
  packet->Drop();
}

}  // namespace drovane::tunnel
