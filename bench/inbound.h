#pragma once

// The benches' inbound: every accepted connection goes to the tunnel with a
// record for one fixed destination on loopback. With accepted set, every
// accepted connection is counted there.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "constant/metadata.h"
#include "tunnel/tunnel.h"

namespace kalvento::bench {

inline drovane::Task<void> TunnelInbound(std::shared_ptr<drovane::net::TcpListener> l, std::uint16_t target,
                                         std::atomic<std::uint64_t>* accepted = nullptr) {
  namespace dv = drovane;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    if (accepted) accepted->fetch_add(1, std::memory_order_relaxed);
    auto m = std::make_shared<dv::constant::Metadata>();
    m->Type = dv::constant::Type::Socks5;
    if (auto remote = (*c)->RemoteAddr()) {
      const auto& r = static_cast<const dv::netip::IPNetAddr&>(*remote);
      m->SrcIP = r.IP();
      m->SrcPort = r.Port();
    }
    m->DstIP = dv::netip::Addr::MustParse("127.0.0.1");
    m->DstPort = target;
    auto conn = *c;
    dv::spawn(conn->executor(), dv::tunnel::Tunnel()->HandleTCPConn(conn, m), "bench inbound");
  }
}

}  // namespace kalvento::bench
