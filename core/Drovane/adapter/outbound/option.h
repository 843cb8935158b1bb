#pragma once

// The option records of outbound kinds as the configuration decoder fills
// them (tag "proxy"). Fields the configuration never sets (the dialer, the
// tunnel and the provider name handed in by the caller) stay outside the
// description.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/structure/structure.h"
#include "constant/enums.h"

namespace drovane::constant {
class Tunnel;
}

namespace drovane::outbound {

// The block at the head of every outbound option record.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::DualStack;
  std::string DialerProxy;
  std::string ProviderName;                              // set by the caller only
  std::shared_ptr<constant::Tunnel> TunnelForAPI;        // set by the caller only
};
STRUCTURE_DECLARE(BasicOption);

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  std::map<std::string, structure::Value> PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
};
STRUCTURE_DECLARE(ShadowSocksOption);

}  // namespace drovane::outbound
