#pragma once

// The VMess server: VMess clients over TCP, optionally inside TLS, and
// optionally carried in WebSocket or gRPC tunnel streams of the shared HTTP
// layer, each authenticated stream handed to the shared handler.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/error/error.h"
#include "constant/rules.h"
#include "listener/handler/mux_settings.h"
#include "listener/reality/reality.h"
#include "listener/serve.h"

namespace drovane::vmess_listener {

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};

// The settings of one server, as the "vmess" listeners entry and the legacy
// "vmess-config" key give them.
struct VmessServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, "," between them
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string RealityPrivateKey;  // REALITY is asked for when not empty
  reality_server::Config Reality;
  listener_handler::MuxSettings Mux;  // the multiplex service's settings
  // The JSON text of the records kept but not applied (reality-config,
  // mux-option), so two servers differing there compare unequal.
  std::string Kept;

  // The whole text, credentials included: for comparing two servers only.
  std::string String() const;
  // The same with every user ID and key replaced: for logs and answers.
  std::string Redacted() const;
};

// The running server.
using Listener = listener::ServerListener;
using ListenerPtr = std::shared_ptr<Listener>;

// Opens every address of cfg and serves it until Close. No additions (the
// legacy key) name the connections "DEFAULT-VMESS". A later address that
// fails closes what this call opened before the error is returned.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const VmessServer& cfg);

// The legacy "vmess-config" URL: scheme://name:uuid@host:port.
struct VmessURL {
  std::string Listen;
  std::string Username;
  std::string Password;
};
Result<VmessURL> ParseVmessURL(std::string_view text);

// How long a client may take from its connection to a whole VMess header.
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

}  // namespace drovane::vmess_listener
