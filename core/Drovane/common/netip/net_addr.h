#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/netip/netip.h"

namespace drovane::netip {

// A network address object: what a connection reports as its local or remote
// end and what an inbound hands over as the raw source or destination.
// Besides its text and network, an address may offer three optional
// operations; the defaults say "not offered".
class NetAddr {
 public:
  virtual ~NetAddr() = default;

  // "tcp", "udp", ...
  virtual std::string Network() const = 0;
  // The address in its text form, normally "host:port".
  virtual std::string String() const = 0;

  // The address object this one wraps; nullptr when not offered or none.
  virtual std::shared_ptr<const NetAddr> RawAddr() const { return nullptr; }
  // The address as an IP address and port; nullopt when not offered.
  virtual std::optional<netip::AddrPort> AddrPort() const { return std::nullopt; }
  // The domain name of an address that carries one; nullopt when not offered.
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};

// An IP address and port with a fixed network text.
class IPNetAddr : public NetAddr {
 public:
  IPNetAddr() = default;
  explicit IPNetAddr(netip::AddrPort ap) : ap_(std::move(ap)) {}
  IPNetAddr(netip::Addr ip, std::uint16_t port) : ap_(std::move(ip), port) {}

  const netip::Addr& IP() const noexcept { return ap_.Addr(); }
  std::uint16_t Port() const noexcept { return ap_.Port(); }

  // "1.2.3.4:80", "[fe80::1%eth0]:80"; an unset address gives ":80".
  std::string String() const override;
  std::optional<netip::AddrPort> AddrPort() const override { return ap_; }

  friend bool operator==(const IPNetAddr& a, const IPNetAddr& b) noexcept {
    return a.Network() == b.Network() && a.ap_ == b.ap_;
  }

 private:
  netip::AddrPort ap_;
};

class TCPAddr final : public IPNetAddr {
 public:
  using IPNetAddr::IPNetAddr;
  std::string Network() const override { return "tcp"; }
};

class UDPAddr final : public IPNetAddr {
 public:
  using IPNetAddr::IPNetAddr;
  std::string Network() const override { return "udp"; }
};

}  // namespace drovane::netip
