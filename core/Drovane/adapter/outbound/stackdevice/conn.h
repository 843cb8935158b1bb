#pragma once

// A TCP connection of the process's user-space stack as a net::Conn that may
// be used from any executor. Writes go into a bounded queue that the stack's
// thread drains into its send buffer, and reads take from a bounded queue that
// it fills from its receive buffer, so a caller on another thread crosses to
// the stack's thread only when it has to wait (as with a kernel socket's
// buffers).

#include <cstddef>
#include <memory>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace kalvento::netstack {
class TcpConn;
enum class Error;
}  // namespace kalvento::netstack

namespace drovane::stackdevice {

// Bytes a connection queues each way beyond the stack's own buffers; a write
// beyond waits for the stack to take some.
inline constexpr std::size_t kConnQueueBytes = 256 * 1024;

// Made on the stack executor, with tcp connected. local and remote are what
// the connection reports; keep lives as long as the connection.
net::ConnPtr WrapTcp(std::shared_ptr<kalvento::netstack::TcpConn> tcp, Executor ex, netip::AddrPort local,
                     netip::AddrPort remote, std::shared_ptr<const void> keep = nullptr);

// The stack's error as the connection reports it.
Error StackError(kalvento::netstack::Error e);

// True while this thread runs stack work.
bool OnStackThread();

}  // namespace drovane::stackdevice
