#pragma once

// The Shadowsocks server: streams and datagrams of Shadowsocks clients,
// decrypted and handed to the engine, optionally behind the simple-obfs
// disguise. One listener serves every address of its settings.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "constant/rules.h"
#include "listener/handler/mux_settings.h"
#include "listener/serve.h"
#include "transport/kcptun/kcptun.h"

namespace drovane::ss_listener {

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
};

// The settings of one server, as the "shadowsocks" listeners entry and the
// legacy "ss-config" key both give them.
struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, "," between them
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  // The layer this build cannot put in front yet: whether it is enabled.
  bool ShadowTLS = false;
  // Streams over a KCP tunnel on UDP in place of TCP.
  bool KcpTun = false;
  transport::kcptun::Config Kcp;
  SimpleObfs Obfs;
  listener_handler::MuxSettings Mux;  // the multiplex service's settings
  // The JSON text of the records the server keeps but does not apply
  // (mux-option, shadow-tls, kcp-tun), so that two servers differing there
  // still compare unequal.
  std::string Kept;

  // The whole text, credentials included: for comparing two servers only.
  std::string String() const;
  // The same with every password replaced: for logs and answers.
  std::string Redacted() const;
};

// The running server.
using Listener = listener::ServerListener;
using ListenerPtr = std::shared_ptr<Listener>;

// Opens every address of cfg and serves it until Close. No additions (the
// legacy key) name the connections "DEFAULT-SHADOWSOCKS". A later address
// that fails closes what this call opened before the error is returned.
// Errors: "cipher not supported", "cipher %s is not available in this
// build", "%s is not available in this build" for an enabled layer this
// build lacks (shadow-tls), "unsupported simple obfs mode: %s", and the sockets'.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const ShadowsocksServer& cfg);

// What each accepted stream of New meets (simple-obfs, the cipher, the
// request, the engine), for streams that reach the server some other way,
// such as the sub-connections of a multiplexing carrier. Errors as New's.
using StreamServer = std::function<Task<void>(net::ConnPtr)>;
Result<StreamServer> NewStreamServer(constant::TunnelPtr tunnel, inbound::Additions additions,
                                     const ShadowsocksServer& cfg);

// The legacy "ss-config" URL: scheme://cipher:password@host:port (user name
// and password percent-decoded; both empty without user information).
struct SSURL {
  std::string Listen;
  std::string Cipher;
  std::string Password;
};
Result<SSURL> ParseSSURL(std::string_view text);

// How long a client may take from its connection to a whole request.
inline constexpr auto kRequestTimeout = std::chrono::seconds(10);
// How long a client's UDP session lives without a datagram either way.
inline constexpr auto kUDPSessionIdle = std::chrono::seconds(300);

}  // namespace drovane::ss_listener
