#pragma once

// The HTTP client of DNS over HTTPS: GETs over HTTP/1.1 (a pool of
// connections) or HTTP/2 (one connection carrying every request), over TLS
// or cleartext, as the server's ALPN answer decides.

#include <memory>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "component/tls/config.h"
#include "context/context.h"
#include "dns/doh.h"

namespace drovane::tunnel {
class DNSDialer;
}

namespace drovane::dns::doh {

struct Response {
  int status = 0;
  std::string body;
  std::string proto;  // "HTTP/1.1" or "h2"
};

// What every request to the server carries besides its target.
struct RequestHead {
  std::string authority;
  // "Basic ..." from the URL's user information; empty without one.
  std::string authorization;
};

// An HTTP client transport; requests may run at once from any thread.
class Transport {
 public:
  virtual ~Transport() = default;
  // A GET of target ("/path?query") with the Accept header of DNS messages.
  virtual Task<Result<Response>> RoundTrip(Context::Ptr ctx, std::string target) = 0;
  virtual void CloseIdleConnections() = 0;
  // Closes every connection, busy or idle.
  virtual Error Close() = 0;
  // Connections dialled so far, open now, and HTTP/2 PINGs sent.
  virtual int Dialled() const = 0;
  virtual int Open() const = 0;
  virtual int PingsSent() const = 0;
};

// HTTP/1.1 and HTTP/2 to hostport through dialer: over TLS with
// tlsConfig, cleartext HTTP/1.1 without.
std::shared_ptr<Transport> NewH12Transport(std::shared_ptr<tunnel::DNSDialer> dialer, std::string hostport,
                                           RequestHead head, tls::ConfigPtr tlsConfig, dohTimings timings);

}  // namespace drovane::dns::doh
