/*
 * Declares the option record of a hysteria2 listener entry and the builder that turns such an
 * entry into a listener.
 */
#pragma once

// The "hysteria2" server kind of the listeners list.

#include "listener/inbound/inbound.h"

namespace drovane::named {

struct Hysteria2RealmOption {
  bool Enable = false;
};

// The initial values are what remains when the entry omits a key. They are copied to the server
// record unchanged, so zero or empty is left for the protocol listener to interpret.
struct Hysteria2Option {
  BaseOption Base;
  structure::Ordered<std::string> Users;  // name -> password
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  MuxOption Mux;
  Hysteria2RealmOption Realm;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
};

STRUCTURE_DECLARE(Hysteria2RealmOption);
STRUCTURE_DECLARE(Hysteria2Option);

// Has the signature of the builders in the kind table, so its address can be stored there; kind
// itself is not used.
Result<std::shared_ptr<constant::InboundListener>> BuildHysteria2(const std::string& kind,
                                                                  const structure::Value& mapping);

}  // namespace drovane::named
