#pragma once

// Pieces shared by the packet wrappers; not for use outside this package.

#include <cstddef>
#include <memory>
#include <utility>

#include "common/net/packet/packet.h"

namespace drovane::net {
class UdpConn;
}

namespace drovane::net::packet::detail {

// Passes every packet-connection operation to inner. A wrapper derives from
// it and overrides what it changes.
template <typename Base>
class Forward : public Base {
 public:
  Executor executor() const override { return inner_->executor(); }
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return inner_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override {
    return inner_->WriteTo(p, std::move(addr));
  }
  Status Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return inner_; }
  bool NeedAdditionalReadDeadline() const override { return inner_->NeedAdditionalReadDeadline(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }

 protected:
  explicit Forward(PacketConnPtr inner) : inner_(std::move(inner)) {}

  PacketConnPtr inner_;
};

// The socket form of NewEnhancePacketConn.
EnhancePacketConnPtr NewEnhanceUDPConn(std::shared_ptr<UdpConn> conn);

// The sender's address as the system reports it in a sockaddr of len bytes:
// a UDP address for IPv4 and IPv6 (the scope id becomes the zone as the
// address helpers write it: the interface name, or the decimal index when no
// interface has it, empty for 0); null for any other family.
AddrPtr UDPAddrFromSockaddr(const void* sa, std::size_t len);

}  // namespace drovane::net::packet::detail
