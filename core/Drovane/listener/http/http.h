#pragma once

// The HTTP proxy listener (CONNECT, plain requests with absolute URLs,
// upgrades, Basic proxy authentication), and what the HTTP, SOCKS and mixed
// listeners share: their settings, handshake bounds and the accept handler
// with its LAN filter.

#include <chrono>
#include <cstddef>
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
#include "listener/auth/auth.h"
#include "listener/reality/reality.h"
#include "listener/serve.h"

namespace drovane::tls {
class ServerConfig;
}  // namespace drovane::tls

namespace drovane::http_listener {

// Settings of an HTTP, SOCKS or mixed listener.
struct AuthServer {
  bool Enable = false;
  std::string Listen;
  listener_auth::StorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // The REALITY private key; REALITY is on when it is not empty.
  std::string RealityPrivateKey;
  reality_server::Config Reality;
};

// The TLS settings of an inbound server.
struct InboundTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string RealityPrivateKey;
  std::vector<std::string> ALPN;
  // The REALITY settings, read when RealityPrivateKey is not empty; relayed
  // clients go through the tunnel.
  const reality_server::Config* Reality = nullptr;
  constant::TunnelPtr Tunnel;
};

// The security layer of an inbound server: TLS on OpenSSL, REALITY, or
// none (both null).
struct Security {
  std::shared_ptr<const tls::ServerConfig> Tls;
  reality_server::BuilderPtr Reality;
  explicit operator bool() const { return Tls || Reality; }
};
// REALITY when the private key is given: "certificate is unavailable in
// reality" with a pair, "client-auth is unavailable in reality" with a
// client-certificate policy, then the REALITY settings' errors. Else TLS
// with a pair; ECH keys with it: "ECH keys on inbound TLS are not available
// in this build"; then the loading errors.
Result<Security> ListenerSecurity(const InboundTLS& cfg);
// The TLS part alone, for servers without REALITY.
Result<std::shared_ptr<const tls::ServerConfig>> ListenerTLS(const InboundTLS& cfg);

// Runs the layer's handshake over raw, bounded by 10 s: the connection to
// serve (raw itself without a layer), or null once raw is closed (REALITY
// has then relayed a client that did not prove the key). tag names the
// server in debug logs; relaying is told before REALITY relays a client.
Task<net::ConnPtr> Secure(const Security& s, net::ConnPtr raw, std::string_view tag,
                          std::function<void()> relaying = nullptr);

// What a client may take of a listener before it has shown who it is: the
// time from accept to the end of its greeting or first request header (a
// TLS handshake included) and its authentication, and how many clients may
// be at that stage at once. Past the count the one waiting longest is
// closed, so a flood of silent connections cannot keep a quick client out.
struct HandshakeLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::size_t pending = 256;
};
// Process-wide; each listener takes the limits in force when it is made.
void SetHandshakeLimits(HandshakeLimits limits);
HandshakeLimits GetHandshakeLimits();

// One accepted connection's handshake: its place among the listener's
// pending connections, which are closed when their bound has passed.
class Handshake {
 public:
  virtual ~Handshake();
  // The client is through its greeting or header and authenticated: the
  // bound is lifted and the place given up. Later calls do nothing.
  virtual void Done() = 0;
  // The bound each later request header of the connection gets.
  virtual std::chrono::milliseconds Timeout() const = 0;
};
using HandshakePtr = std::shared_ptr<Handshake>;

// Serves one accepted connection to its end, with the store chosen for it
// and its handshake (none: no bound).
using ConnHandler = std::function<Task<void>(net::ConnPtr, constant::TunnelPtr, listener_auth::StorePtr,
                                             inbound::Additions, HandshakePtr)>;

// Opens cfg.Listen with the inbound listen operation and accepts on it.
// Without additions the listener is a default one named default_name; a
// default listener, or one whose store is the default store, refuses
// clients outside the LAN filter and serves skip-auth clients with the nil
// store. Every connection's handshake is bounded by the handshake limits.
Result<listener::ListenerPtr> NewListener(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                          inbound::Additions additions, std::string_view default_name,
                                          ConnHandler handler);

// The HTTP proxy listener ("DEFAULT-HTTP" by default).
Result<listener::ListenerPtr> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                            inbound::Additions additions);
Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel);

// Serves one client connection until it ends or is handed over. The request
// header is read and the client authenticated before any body: a refused
// request's body is never read, a forwarded one is streamed.
Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                      inbound::Additions additions, HandshakePtr handshake = nullptr);

// "Basic " credentials of a Proxy-Authorization value (the scheme in any
// case); empty when the value is not of that form.
std::string_view BasicCredential(std::string_view header);
// Decodes "user:password" from base64; none for bad base64 or no ":".
std::optional<std::pair<std::string, std::string>> DecodeCredential(std::string_view credential);

}  // namespace drovane::http_listener
