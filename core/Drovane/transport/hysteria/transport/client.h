#pragma once

// The QUIC dial of the Hysteria client: the packet connection its
// protocol asks for (plain or obfuscated UDP, port hopping, the fake
// video-call disguise), then a QUIC connection over it that owns it.

#include <chrono>
#include <functional>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "platform/quic/endpoint.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/utils/packet_dialer.h"

namespace drovane::transport::hysteria::transport {

namespace quic = platform::quic;

struct ClientTransport {
  // The packet connection for protocol ("", "udp", "wechat-video");
  // "faketcp is not supported on this platform", "unsupported protocol: %s".
  static Task<Result<net::PacketConnPtr>> quicPacketConn(const std::string& protocol, const std::string& server,
                                                         netip::AddrPort resolved, const std::string& serverPorts,
                                                         obfs::ObfuscatorPtr obfs,
                                                         std::chrono::steady_clock::duration hopInterval,
                                                         utils::PacketDialerPtr dialer);
  // A layer over the packet connection, above its obfuscation.
  using PacketWrap = std::function<net::PacketConnPtr(net::PacketConnPtr)>;
  // The QUIC connection on the caller's executor, without 0-RTT. cfg is
  // the whole connection configuration, TLS included.
  static Task<Result<quic::ConnPtr>> QUICDial(std::string protocol, std::string server, std::string serverPorts,
                                              quic::ConnectionConfig cfg, obfs::ObfuscatorPtr obfs,
                                              std::chrono::steady_clock::duration hopInterval,
                                              utils::PacketDialerPtr dialer, PacketWrap wrap = {});
};

}  // namespace drovane::transport::hysteria::transport
