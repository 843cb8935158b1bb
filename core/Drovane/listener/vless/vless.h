#pragma once

// The VLESS server: a request header naming the user by UUID and the
// destination, then the stream; the two-byte response header rides in
// front of the first bytes sent back. It runs over TLS or over the
// WebSocket and gRPC routes of the shared HTTP layer; command 3 carries the
// VMess-style multiplex.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "constant/rules.h"
#include "listener/handler/handler.h"
#include "listener/reality/reality.h"
#include "listener/serve.h"

namespace drovane::vless_listener {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};

// The split-HTTP settings this build reads: the ones that ask for it.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
};

// The settings of one server, as the "vless" listeners entry gives them.
struct VlessServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, "," between them
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  XHTTPConfig XHTTP;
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
  // mux-option), so two servers differing there
  // compare unequal.
  std::string Kept;

  // The whole text, credentials included: for comparing two servers only.
  std::string String() const;
  // The same with every user ID and key replaced: for logs and answers.
  std::string Redacted() const;
};

// The request service: users by UUID, their flows, the shared handler.
class Service {
 public:
  explicit Service(listener_handler::ListenerHandler handler) : handler_(std::move(handler)) {}

  // A text that is no UUID stands for the version-5 UUID of that text; a
  // later user with the same UUID replaces the earlier one.
  void UpdateUsers(const std::vector<VlessUser>& users);

  // Reads one request from c (raw: the accepted connection under it) and
  // serves it. An error means the request was refused before anything was
  // written back; the caller closes the stream.
  Task<Status> NewConnection(net::ConnPtr c, net::ConnPtr raw) const;

 private:
  struct User {
    std::string name;
    std::string flow;
  };
  listener_handler::ListenerHandler handler_;
  // Flows are the user's own: two users with one name keep theirs.
  std::map<utils::UUID, User> users_;
};

using Listener = listener::ServerListener;
using ListenerPtr = std::shared_ptr<Listener>;

// Opens every address of cfg and serves it until Close. No additions name
// the connections "DEFAULT-VLESS". Nothing is opened when the settings
// fail; a later address that fails closes what this call opened before.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const VlessServer& cfg);

// How long a client may take from its connection to a whole request header.
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

}  // namespace drovane::vless_listener
