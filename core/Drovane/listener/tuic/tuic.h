#pragma once

// The TUIC server: versions 4 and 5 on QUIC, one protocol server per
// listen address, relayed streams handed to the shared handler and UDP
// packets to the engine.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/error/error.h"
#include "constant/rules.h"

namespace platform::quic {
class Conn;
}

namespace drovane::tuic_listener {

// The settings of one server, as the "tuic" listeners entry and the legacy
// "tuic-server" key give them.
struct TuicServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, "," between them
  std::vector<std::string> Token;
  std::vector<std::pair<std::string, std::string>> Users;  // UUID text, password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;            // milliseconds
  int AuthenticationTimeout = 0;  // milliseconds
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int MaxDatagramFrameSize = 0;
  int CWND = 0;
  std::string BBRProfile;
  std::string MuxOption;  // JSON text of the mux-option record, kept

  // JSON text: "enable", "listen", "certificate", "private-key" and
  // "ech-key" always, the other keys when set. For comparing only: it
  // holds the credentials.
  std::string String() const;
};

class Listener {
 public:
  virtual ~Listener();
  virtual Status Close() = 0;
  virtual TuicServer Config() const = 0;
  // The local address of every UDP socket, in order.
  virtual std::vector<std::string> AddrList() const = 0;
  // The QUIC connections its servers hold, for their statistics.
  virtual std::vector<std::shared_ptr<platform::quic::Conn>> QuicConns() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Opens every address and serves it; no additions (the legacy key) name the
// connections "DEFAULT-TUIC". Errors: the key pair's, an "ech-key" ("ECH
// keys on inbound TLS are not available in this build"), a client-auth
// policy, the sockets'; what opened before a failing address is closed.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const TuicServer& cfg);

}  // namespace drovane::tuic_listener
