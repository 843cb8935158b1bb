#pragma once

// The "hysteria" kind: TCP streams and UDP messages over one QUIC
// connection with a Hysteria (version 1) server, sent at a fixed rate by
// the Brutal sender, optionally disguised (XPlus, the video-call header)
// and spread over many server ports.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "transport/hysteria/core/client.h"

namespace drovane::outbound {

// The Hysteria clients' packet dialer: sockets through an adapter's dialer
// (a hop opens them after the request that made the connection ended),
// server names resolved under the caller's context.
transport::hysteria::utils::PacketDialerPtr NewHysteriaPacketDialer(std::shared_ptr<constant::Dialer> d, Context::Ptr ctx,
                                                                    constant::DNSPrefer prefer);

struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int UpSpeed = 0;  // Mbit/s
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;     // standard Base64
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  TLSCertOption Cert;
  std::vector<std::string> ALPN;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;  // seconds

  // Send and receive rates in bytes per second: "invaild upload speed: %s",
  // "invaild download speed: %s" (both texts checked even when a speed in
  // Mbit/s replaces them).
  Result<std::pair<std::uint64_t, std::uint64_t>> Speed() const;
};
STRUCTURE_DECLARE(HysteriaOption);

class Hysteria final : public Base {
 public:
  Hysteria(const HysteriaOption& option);
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Status Close() override;

  const transport::hysteria::core::ClientSettings& Settings() const noexcept { return settings_; }
  const std::shared_ptr<transport::hysteria::core::Client>& Client() const noexcept { return client_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);
  transport::hysteria::utils::PacketDialerPtr packetDialer(Context::Ptr ctx);

  HysteriaOption option_;
  transport::hysteria::core::ClientSettings settings_;
  std::shared_ptr<transport::hysteria::core::Client> client_;
};

// ech-opts enabled: "ECH over QUIC is not available in this build".
Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);

}  // namespace drovane::outbound
