#pragma once

// The "system" packet stack: the kernel's own TCP serves the TUN's TCP. A
// connection's packets A:sp -> D:dp are rewritten to come from the TUN's
// second address (a NAT port standing for A:sp -> D:dp) and to go to a local
// listener on the TUN's first address, and written back into the device;
// the listener's replies come out of the device again and are rewritten the
// other way. The NAT table gives the accepted connection its original
// tuple. UDP datagrams and pings are parsed here and answered by writing
// packets of our own into the device.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "common/async/task.h"
#include "common/buf/buf.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "listener/tun/packet.h"

namespace drovane::tun {

// Writes datagrams back to one UDP client through the device.
class UdpReply {
 public:
  virtual ~UdpReply();
  // A datagram from `from` to the client; false when the device is gone.
  virtual bool Write(std::span<const std::uint8_t> payload, const netip::AddrPort& from) = 0;
};

enum class PingAction { LocalEcho, Forward };

// What the stack hands over; called from the stack's and the accept loops'
// executors, so implementations keep no unguarded shared state.
class StackHandler {
 public:
  virtual ~StackHandler();
  // Runs on the connection's executor; the handler spawns what waits.
  virtual void NewConnection(net::ConnPtr conn, netip::AddrPort src, netip::AddrPort dst) = 0;
  virtual void NewPacket(netip::AddrPort src, netip::AddrPort dst, buf::Buffer payload,
                         std::shared_ptr<UdpReply> reply) = 0;
  virtual PingAction PreparePing(const netip::Addr& src, const netip::Addr& dst) = 0;
  // Binds a socket that forwards a ping (interface and mark of the dialer).
  virtual Status ControlPingSocket(const netip::Addr& dst, int fd) = 0;
};

// What terminates the TUN's flows: kSystem the kernel (TCP) and packets of
// our own (UDP); kGVisor the user-space stack (TCP and UDP); kMixed the
// kernel for TCP and the user-space stack for UDP. Pings are answered or
// forwarded the same way under all three.
enum class StackKind { kSystem, kGVisor, kMixed };

struct StackOptions {
  StackKind Kind = StackKind::kSystem;
  // How long a UDP flow through the user-space stack keeps its NAT entry idle.
  std::chrono::milliseconds UDPTimeout{std::chrono::minutes(5)};
  int Fd = -1;                    // the device, non-blocking; not owned
  std::uint32_t MTU = 9000;
  bool VnetHdr = false;           // packets carry a virtio-net header
  netip::Prefix Inet4Address;     // may be unset
  netip::Prefix Inet6Address;     // may be unset
  std::shared_ptr<StackHandler> Handler;
};

class SystemStack {
 public:
  virtual ~SystemStack();
  virtual Status Close() = 0;
  // Packets read from the device and written to it; for tests and benches.
  virtual std::uint64_t PacketsIn() const = 0;
  virtual std::uint64_t PacketsOut() const = 0;
  // TCP segments written back as part of a larger offloaded one.
  virtual std::uint64_t SegmentsMerged() const = 0;
  // Live NAT entries.
  virtual std::size_t NatSize() const = 0;
  // Echo requests read from the device to be forwarded; each was either
  // forwarded or dropped.
  virtual std::uint64_t PingsSeen() const = 0;
  // Pings not forwarded because as many as the stack forwards at once were
  // in flight.
  virtual std::uint64_t PingsDropped() const = 0;
  // Packets handed to the user-space stack, and those dropped because as
  // many waited for it as it queues.
  virtual std::uint64_t PacketsToUserStack() const = 0;
  virtual std::uint64_t UserStackDropped() const = 0;
  // UDP flows the user-space stack carries now.
  virtual std::size_t UdpNatSize() const = 0;
};

Result<std::shared_ptr<SystemStack>> StartSystemStack(StackOptions options);

}  // namespace drovane::tun
