#pragma once

// The Hysteria2 server: one socket and protocol service per listen
// address; proxied streams and UDP sessions go to the shared handler with
// the user's name.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/error/error.h"
#include "constant/rules.h"

namespace drovane::hysteria2_listener {

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // name -> password
  std::string Obfs, ObfsPassword;
  int ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  std::string Certificate, PrivateKey;
  std::string ClientAuthType, ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;  // milliseconds, 0: 30 s
  std::vector<std::string> ALPN;
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  std::string MuxOption;
  bool RealmEnable = false;
  std::uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;

  // JSON text; every key but enable, listen, certificate and private-key
  // left out when empty. For comparing only: it holds the credentials.
  std::string String() const;
};

class Listener {
 public:
  virtual ~Listener();
  virtual Status Close() = 0;
  virtual Hysteria2Server Config() const = 0;
  virtual std::vector<std::string> AddrList() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// No additions name the connections "DEFAULT-HYSTERIA2".
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const Hysteria2Server& cfg);

}  // namespace drovane::hysteria2_listener
