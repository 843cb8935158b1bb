#pragma once

// DNS over TLS: messages framed as over TCP inside a TLS connection, with a
// small stack of idle connections reused most-recent first.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dns/client.h"

namespace drovane::dns {

class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
 public:
  // At most this many idle connections are kept.
  static constexpr std::size_t kMaxIdle = 8;

  // addr is "host:port". Parameters "skip-cert-verify" and "disable-reuse"
  // count only when exactly "true".
  dnsOverTLS(std::string addr, std::shared_ptr<resolver::Resolver> r, const std::map<std::string, std::string>& params,
             std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);
  // Releases the idle connections.
  ~dnsOverTLS() override;

  std::string Address() override;
  // A failed exchange on a reused connection is tried again on the next one
  // (or a fresh one); a failure on a fresh connection is returned.
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  // Closes every idle connection.
  void ResetConnection() override;

  std::size_t idleCount();

 private:
  Task<Result<Msg>> work(Context::Ptr ctx, Msg m);
  Task<Result<net::ConnPtr>> dialContext(Context::Ptr ctx);

  std::string port_;
  std::string host_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  bool skipCertVerify_ = false;
  bool disableReuse_ = false;
  std::mutex access_;
  std::deque<net::ConnPtr> connections_;  // the back is the most recently returned
};

ClientPtr newDoTClient(std::string addr, std::shared_ptr<resolver::Resolver> r,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);

}  // namespace drovane::dns
