#pragma once

// The server side of TLS on accepted connections: settings made once per
// listener, a handshake per connection. The connections are those of the
// client side (reads, writes, close_notify, deadlines), on OpenSSL.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/ca/cert.h"
#include "component/tls/client.h"
#include "context/context.h"

struct ssl_ctx_st;

namespace drovane::tls {

struct ServerOptions {
  // PEM texts or file paths; a pair from files is reloaded when a file
  // changes (each handshake asks for the current one).
  std::string Certificate;
  std::string PrivateKey;
  // "request", "require-any", "verify-if-given", "require-and-verify";
  // anything else: no client certificate, unless ClientAuthCert is given
  // (then one is required and verified).
  std::string ClientAuthType;
  // The authorities that verify client certificates (PEM text or file).
  std::string ClientAuthCert;
  // The application protocols, in our order of preference; empty: none
  // negotiated.
  std::vector<std::string> ALPN;
};

// What a client-certificate policy asks of a handshake.
struct ClientAuthPolicy {
  bool request = false;  // a certificate is asked for
  bool require = false;  // a client without one fails
  bool verify = false;   // one given is checked against the authorities
};
// The policy of ServerOptions' ClientAuthType and whether ClientAuthCert
// is given.
ClientAuthPolicy ClientAuthPolicyOf(std::string_view type, bool authorities);

// Verifies a client's chain (DER, leaf first) against the authorities, for
// client authentication, at the current time.
Error VerifyClient(const ca::CertPool& authorities, const std::vector<ca::Der>& chain);

class ServerConfig;
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// Sets up an OpenSSL server context: the pair (loaded now, so a broken one
// refuses to open, and asked for again at each handshake), TLS 1.2 at least,
// and the client-certificate policy. The listeners and the controller share it.
Error ConfigureServerContext(ssl_ctx_st* native, const ServerOptions& options);

// Loads the pair (and the client authorities when they are used) now, so a
// listener refuses to open with a broken one.
Result<ServerConfigPtr> NewServerConfig(const ServerOptions& options);

// Runs the server handshake over raw under ctx (null: no limit besides raw's
// deadlines). On failure raw is closed.
Task<Result<ConnPtr>> Server(net::ConnPtr raw, ServerConfigPtr config, Context::Ptr ctx = nullptr);

class ServerConfig {
 public:
  explicit ServerConfig(ssl_ctx_st* ctx) noexcept : ctx_(ctx) {}
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  ssl_ctx_st* native() const noexcept { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

}  // namespace drovane::tls
