#pragma once

// A TCP connection the TUN's user-space stack accepted, as a net::Conn that
// may be used from any executor; its stack side lives on the stack executor.

#include <memory>

#include "common/async/task.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace kalvento::netstack {
class TcpConn;
}

namespace drovane::tun {

// Made on the stack executor. local and remote are what the connection
// stands for (the client's flow), not the stack's own addresses.
net::ConnPtr WrapLwipConn(std::shared_ptr<kalvento::netstack::TcpConn> tcp, Executor ex, netip::AddrPort local,
                          netip::AddrPort remote);

}  // namespace drovane::tun
