#pragma once

// DNS over HTTPS: each query is a GET whose dns parameter carries the
// message in base64url, answered in the body. One HTTP client per server,
// kept across queries: HTTP/1.1 or HTTP/2 over TLS as the server's ALPN
// answer decides, cleartext HTTP/1.1 for an http URL, or HTTP/3 over our
// QUIC when "h3" is offered and a QUIC handshake beats a TLS one (or "h3"
// is all there is).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/semaphore.h"
#include "component/tls/config.h"
#include "dns/client.h"
#include "platform/quic/endpoint.h"

namespace drovane::dns {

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
  // The QUIC settings new HTTP/3 connections get now.
  platform::quic::ConnectionConfig quicSettings() { return getQUICConfig(); }

 private:
  struct httpClient;
  using ClientRef = std::shared_ptr<httpClient>;

  Task<Result<std::pair<ClientRef, bool>>> getClient(Context::Ptr ctx);
  Task<Result<ClientRef>> createClient(Context::Ptr ctx);
  Task<Result<ClientRef>> resetClient(Context::Ptr ctx, Error cause);
  Task<Result<std::shared_ptr<doh::Transport>>> createTransport(Context::Ptr ctx);
  Task<Result<std::shared_ptr<doh::Transport>>> createTransportH3(Context::Ptr ctx, tls::ConfigPtr tlsConfig);
  Task<Result<std::string>> probeH3(Context::Ptr ctx, tls::ConfigPtr tlsConfig);
  Task<Result<platform::quic::ConnPtr>> dialQuic(Context::Ptr ctx, std::string address, tls::ConfigPtr tlsConfig,
                                                 platform::quic::ConnectionConfig quicConfig);
  Task<Error> probeTLS(Context::Ptr ctx, tls::ConfigPtr tlsConfig);
  Task<Result<Msg>> exchangeHTTPS(Context::Ptr ctx, ClientRef c, const Msg& m);
  platform::quic::ConnectionConfig getQUICConfig();
  void resetQUICConfig();
  void setClient(ClientRef c);

  // Held across a client's creation, the transport race included: an
  // async lock, so waiting queries hold no thread.
  AsyncSemaphore clientMu_;
  // Guards the pointer alone, for the counters and closing.
  std::mutex clientPtrMu_;
  ClientRef client_;
  std::mutex quicConfigGuard_;
  platform::quic::ConnectionConfig quicConfig_;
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
