#pragma once

// What the outbounds that carry IP packets share: each keeps one tunnel and
// ends the kernel's connections in a stack device whose addresses are the
// tunnel's. They dial, listen and resolve through that device by one
// procedure, after a start step of their own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/stackdevice/device.h"
#include "common/netip/netip.h"
#include "dns/nameserver.h"

namespace drovane::outbound {

// The configuration's name-server list reader, installed by the
// configuration subsystem (which sits above the adapters).
using TunnelNameServerParser = std::function<Result<std::vector<dns::NameServer>>(const std::vector<std::string>&)>;
bool SetTunnelNameServerParser(TunnelNameServerParser parse);

// An IPv6 prefix of the tunnel's (an IPv4-mapped one counts as IPv4).
inline bool IsV6Prefix(const netip::Prefix& p) { return p.Addr().Is6() && !p.Addr().Is4In6(); }

class TunnelDeviceBase : public Base {
 public:
  // The start step first. With a remote resolver, or no destination IP, the
  // kernel dialer resolves the host (the remote resolver, else the default
  // one) and dials each address through the device; else the device is
  // dialled at the destination IP.
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // The start step, ResolveUDP, then a packet connection on the device.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  // With a remote resolver, or no destination IP, and a host: the host's
  // address through the remote resolver (else the default one) becomes the
  // destination IP; "can't resolve ip: <cause>" on failure.
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 protected:
  TunnelDeviceBase(BaseParams params, std::string dialerProxy)
      : Base(std::move(params)), dialerProxy_(std::move(dialerProxy)) {}

  // Run before every dial and listen; its error passes on unchanged. The
  // device and the resolver are set by the time it succeeds.
  virtual Task<Status> start(Context::Ptr ctx) = 0;

  // The remote resolver over the tunnel's name servers (the `dns` texts):
  // each server's queries go through this adapter, IPv6 answers only when
  // one of prefixes is IPv6 (an IPv4-mapped one counts as IPv4).
  Result<resolver::ResolverPtr> remoteResolver(const std::vector<std::string>& dns,
                                               const std::vector<netip::Prefix>& prefixes);

  std::shared_ptr<stackdevice::Device> tunDevice_;
  resolver::ResolverPtr resolver_;

 private:
  std::string dialerProxy_;
};

}  // namespace drovane::outbound
