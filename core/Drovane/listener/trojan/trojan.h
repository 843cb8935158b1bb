#pragma once

// The Trojan server: clients prove themselves with the hash of a password,
// then ask for a TCP connection or a UDP association. It runs over TLS,
// over the WebSocket and gRPC routes of the shared HTTP layer, or inside a
// Shadowsocks AEAD stream; each request goes to the shared handler.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "constant/rules.h"
#include "listener/handler/mux_settings.h"
#include "listener/reality/reality.h"
#include "listener/serve.h"

namespace drovane::trojan_listener {

struct TrojanUser {
  std::string Username;
  std::string Password;
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};

// The settings of one server, as the "trojan" listeners entry gives them.
struct TrojanServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, "," between them
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::string RealityPrivateKey;  // REALITY is asked for when not empty
  reality_server::Config Reality;
  // The JSON text of the records kept but not applied (reality-config,
  // mux-option), so two servers differing there compare unequal.
  std::string Kept;
  listener_handler::MuxSettings Mux;  // the multiplex service's settings
  TrojanSSOption SSOption;

  // The whole text, credentials included: for comparing two servers only.
  std::string String() const;
  // The same with every password and key replaced: for logs and answers.
  std::string Redacted() const;
};

using Listener = listener::ServerListener;
using ListenerPtr = std::shared_ptr<Listener>;

// Opens every address of cfg and serves it until Close. No additions name
// the connections "DEFAULT-TROJAN". Nothing is opened when the settings
// fail; a later address that fails closes what this call opened before.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const TrojanServer& cfg);

// How long a client may take from its connection to a whole request header.
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

}  // namespace drovane::trojan_listener
