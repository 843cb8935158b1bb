#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/buf/buf.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace drovane::net {

// A destination: an IP address or a domain name, and a port.
struct Socksaddr {
  netip::Addr addr;
  std::string fqdn;
  std::uint16_t port = 0;

  bool IsFqdn() const noexcept { return !fqdn.empty(); }
  bool IsIP() const noexcept { return fqdn.empty() && addr.IsValid(); }
  bool IsValid() const noexcept { return IsFqdn() || addr.IsValid(); }
  // host:port, an IPv6 host in brackets.
  std::string String() const;
  // The address object of this destination: a UDP address for an IP, else a
  // named address whose AddrString is the domain.
  AddrPtr ToUdpAddr() const;
  static Socksaddr FromAddr(const AddrPtr& addr);
};

// Headroom and size wishes of a reader that receives into pooled buffers.
struct ReadWaitOptions {
  int front_headroom = 0;
  int rear_headroom = 0;
  int mtu = 0;
  // A fresh buffer for one read: MTU + headrooms when MTU > 0, else the given
  // default size; data start after the front headroom and the rear headroom
  // is held back at the end.
  buf::Buffer NewBuffer(std::size_t default_size) const;
};

// A stream that hands each read out in a fresh pooled buffer.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Stores the options; true when the caller must copy (no zero-copy path).
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Task<Result<buf::Buffer>> WaitReadBuffer() = 0;
};

// One datagram handed out in a pooled buffer, with its address.
struct PacketBufferResult {
  buf::Buffer buffer;  // empty when nothing was read
  Socksaddr destination;
  Error err;
};

// A packet connection's counterpart of ReadWaiter.
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Task<PacketBufferResult> WaitReadPacket() = 0;
};

}  // namespace drovane::net
