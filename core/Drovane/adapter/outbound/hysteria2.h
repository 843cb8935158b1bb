/*
 * Holds the options of a Hysteria2 proxy, the adapter that dials through it and the factory
 * joining the two. A caller fills the options and passes them to NewHysteria2, which checks them
 * and creates the client; the constructor alone leaves client_ null, and dialing needs it.
 */
#pragma once

// The "hysteria2" kind: TCP streams and UDP messages over one QUIC
// connection with a Hysteria2 server, optionally Salamander-obfuscated
// and spread over many server ports.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "transport/hysteria2/client.h"

namespace drovane::outbound {

struct Hysteria2RealmOption {
  bool Enable = false;
};

struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // May stay 0 when Ports is given.
  int Port = 0;
  std::string Ports;
  // Seconds, as one number or a range such as "10-60"; read only together with Ports.
  std::string HopInterval;
  // Rates as text with an optional unit; "100" counts as megabits per second.
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  TLSCertOption Cert;
  std::vector<std::string> ALPN;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  Hysteria2RealmOption RealmOpts;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
};
STRUCTURE_DECLARE(Hysteria2RealmOption);
STRUCTURE_DECLARE(Hysteria2Option);

class Hysteria2 final : public Base {
 public:
  explicit Hysteria2(const Hysteria2Option& option);
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Status Close() override;
  // The adapter's own copy of what the client was given, with defaults filled in and ports
  // expanded.
  const transport::hysteria2::ClientConfig& Settings() const noexcept { return settings_; }
  const std::shared_ptr<transport::hysteria2::Client>& Client() const noexcept { return client_; }

 private:
  // A friend because it sets settings_ and client_ after construction.
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);
  Hysteria2Option option_;
  transport::hysteria2::ClientConfig settings_;
  std::shared_ptr<transport::hysteria2::Client> client_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

}  // namespace drovane::outbound
