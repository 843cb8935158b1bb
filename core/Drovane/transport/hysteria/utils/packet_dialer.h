#pragma once

// What the Hysteria client dials its server's UDP through; the adapter
// binds it to its own dialer, so a chain through another proxy works.

#include <memory>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "context/context.h"

namespace drovane::transport::hysteria::utils {

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // The context QUIC connections are dialled under.
  virtual Context::Ptr Ctx() = 0;
  // A new unconnected UDP packet connection suited to reach remote.
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort remote) = 0;
  // The UDP address of a "host:port" text, resolved.
  virtual Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

}  // namespace drovane::transport::hysteria::utils
