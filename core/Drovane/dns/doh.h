#pragma once

// DNS over HTTPS: each query is a GET whose dns parameter carries the
// message in base64url, answered in the body. One HTTP client per server,
// kept across queries: HTTP/1.1 or HTTP/2 over TLS as the server's ALPN
// answer decides, or cleartext HTTP/1.1 for an http URL.
//
// HTTP/3 is not built yet: a version list that asks for "h3" makes the
// client try the HTTP/3 road (createTransportH3), which fails with
// kErrNoHTTP3, and falls back to HTTP/1.1 and HTTP/2 when the list allows
// them. The QUIC transport plugs in there.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/client.h"

namespace drovane::dns {

// "HTTP/3 is not available in this build"
extern const Error kErrNoHTTP3;

namespace doh {
class Transport;
}

// How long the HTTP/1.1 and HTTP/2 connections live without traffic.
struct dohTimings {
  // An idle connection (no request open) is closed after this.
  std::chrono::milliseconds idleConnTimeout = std::chrono::seconds(300);
  // An HTTP/2 connection that received no frame for this long is sent a
  // PING; without any frame back within pingTimeout it is closed.
  std::chrono::milliseconds readIdleTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds pingTimeout = std::chrono::seconds(15);
};

class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  // url: "https://[user:password@]host[:port]/path" (or http), the user
  // information sent as Basic credentials; preferH3 adds "h3" to the
  // versions offered; parameters "h3" (only HTTP/3) and "skip-cert-verify"
  // count when exactly "true".
  dnsOverHTTPS(std::string url, std::shared_ptr<resolver::Resolver> r, bool preferH3,
               const std::map<std::string, std::string>& params, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
               std::string proxyName, dohTimings timings = {});
  ~dnsOverHTTPS() override;

  std::string Address() override { return addr_; }
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  // Closes the HTTP client; the next query makes a new one.
  void ResetConnection() override;
  // Closes the HTTP client's connections; it stays in place.
  Error Close();

  // The ALPN versions offered, in order.
  const std::vector<std::string>& httpVersions() const { return httpVersions_; }
  // How many HTTP clients were made so far, and the protocol ("HTTP/1.1"
  // or "h2") of the last response.
  int clientsMade();
  // Connections the current HTTP client dialled so far.
  int connectionsDialled();
  std::string lastProtocol();
  // Connections of the current HTTP client open now (dialling, busy or
  // idle), and the HTTP/2 PINGs it sent so far.
  int connectionsOpen();
  int pingsSent();

 private:
  struct httpClient;
  using ClientRef = std::shared_ptr<httpClient>;

  Result<std::pair<ClientRef, bool>> getClient();
  Result<ClientRef> createClient();
  Result<ClientRef> resetClient(const Error& cause);
  Result<std::shared_ptr<doh::Transport>> createTransport();
  Result<std::shared_ptr<doh::Transport>> createTransportH3();
  Task<Result<Msg>> exchangeHTTPS(Context::Ptr ctx, ClientRef c, const Msg& m);

  std::mutex clientMu_;
  ClientRef client_;
  int made_ = 0;
  std::string scheme_, host_, port_, authority_, path_;
  std::vector<std::string> httpVersions_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  // The URL's text for logs and errors: user information redacted.
  std::string addr_;
  std::string authorization_;
  bool skipCertVerify_ = false;
  dohTimings timings_;
  std::mutex statsMu_;
  std::string lastProto_;
};

ClientPtr newDoHClient(std::string url, std::shared_ptr<resolver::Resolver> r, bool preferH3,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);

// The body of a reply that is no DNS message, as it appears in the error:
// at most kBodyShown bytes, then how many were left out.
inline constexpr std::size_t kBodyShown = 64;
std::string shownBody(std::string_view body);

}  // namespace drovane::dns
