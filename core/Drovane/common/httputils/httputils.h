#pragma once

// The addresses of the real connection under an HTTP exchange, for streams
// tunnelled through HTTP that must report them, and the closing of what an
// HTTP transport holds.
//
// The HTTP client and server record addresses through request contexts:
// the client calls RecordConnAddrs each time a request obtains a
// connection, the server attaches each accepted connection's local address
// with WithLocalAddr.

#include <memory>
#include <mutex>
#include <string_view>

#include "common/netip/net_addr.h"
#include "context/context.h"

namespace drovane::httputils {

using AddrPtr = std::shared_ptr<const netip::NetAddr>;

// Written by the HTTP stack's connection hook, read by the stream's owner.
class NetAddr {
 public:
  // Null when unset.
  AddrPtr RemoteAddr() const;
  AddrPtr LocalAddr() const;

  void SetRemoteAddr(AddrPtr a);
  void SetLocalAddr(AddrPtr a);

 private:
  mutable std::mutex mu_;
  AddrPtr remoteAddr_;
  AddrPtr localAddr_;
};

// A context for an outgoing request: the connections the request obtains
// are recorded into addr (see RecordConnAddrs).
Context::Ptr NewAddrContext(std::shared_ptr<NetAddr> addr, const Context::Ptr& parent);

// Called by the HTTP client when a request with context ctx obtains a
// connection; records its addresses where NewAddrContext asked for them.
void RecordConnAddrs(const Context::Ptr& ctx, AddrPtr local, AddrPtr remote);

// The context of a request accepted on a connection with this local address.
Context::Ptr WithLocalAddr(const Context::Ptr& parent, AddrPtr local);

// Fills addr from an incoming request: the remote address from the
// request's remote "ip:port" text (left unset when it does not parse as
// one), the local address from the request's context.
void SetAddrFromRequest(NetAddr& addr, std::string_view remote_addr, const Context::Ptr& request_ctx);

// Closes what an HTTP transport holds: its idle connections, then its HTTP/2
// connections, then the transport itself, each only where it offers that.
template <typename Transport>
void CloseTransport(Transport& t) {
  if constexpr (requires { t.CloseIdleConnections(); }) t.CloseIdleConnections();
  if constexpr (requires { t.CloseHTTP2Connections(); }) t.CloseHTTP2Connections();
  if constexpr (requires { t.Close(); }) (void)t.Close();
}

}  // namespace drovane::httputils
