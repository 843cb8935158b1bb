#pragma once

// The kernel's dialing path. Only its default form exists so far: NewDialer
// without options dials directly with the kernel's own sockets. Binding to
// an interface, routing marks, address-family preference, TCP Fast Open,
// MPTCP and a resolver of the kernel's own come with the dial options.

#include <memory>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/netip/netip.h"
#include "context/context.h"

namespace drovane::constant {
class Dialer;
}

namespace drovane::dialer {

// A Dialer with every setting at its default. DialContext takes "tcp",
// "tcp4" or "tcp6" and a host:port text (a host name is looked up with
// LookupIP; its addresses are tried in order) and returns a TCP connection
// on the caller's executor. ListenPacket takes "udp", "udp4" or "udp6" and a
// local host:port to bind (empty, or an empty host, for the unspecified
// address); for "udp" the socket's family follows the remote address (IPv4
// when it is unset). The socket lives on the caller's executor.
std::shared_ptr<constant::Dialer> NewDialer();

// The addresses a lookup may return.
enum class Family { Any, V4, V6 };

// The addresses of a host from the system's resolver, in its order, without
// IPv4-mapped forms; an IP literal is its own answer. The lookup runs on the
// blocking pool; the context can end the wait only once the resolver has
// answered. Errors read "lookup <host>: <why>".
Task<Result<std::vector<netip::Addr>>> LookupIP(Context::Ptr ctx, std::string host, Family family = Family::Any);

}  // namespace drovane::dialer
