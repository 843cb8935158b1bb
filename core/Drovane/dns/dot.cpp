/*
 * Runs DNS queries over TLS connections that each carry one exchange at a time. ExchangeContext
 * hands the query to work, which takes an idle connection out of the pool or has dialContext make
 * one, and puts it back only after a reply has been read. The pool, connections_, is the only
 * state that changes after construction; access_ guards it and is not held across a co_await or a
 * Close.
 */
#include "dns/dot.h"

#include "common/netip/hostport.h"
#include "component/tls/client.h"
#include "context/guard.h"
#include "tunnel/tunnel.h"

namespace drovane::dns {

namespace {

bool paramOn(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

}  // namespace

dnsOverTLS::dnsOverTLS(std::string addr, std::shared_ptr<resolver::Resolver> r,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  if (auto hp = netip::SplitHostPort(addr)) {
    host_ = hp->host;
    port_ = hp->port;
  }
  dialer_ = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  skipCertVerify_ = paramOn(params, "skip-cert-verify");
  disableReuse_ = paramOn(params, "disable-reuse");
}

dnsOverTLS::~dnsOverTLS() { ResetConnection(); }

ClientPtr newDoTClient(std::string addr, std::shared_ptr<resolver::Resolver> r,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  // The client must be owned by a shared_ptr, because work calls shared_from_this, which throws
  // otherwise.
  return std::make_shared<dnsOverTLS>(std::move(addr), std::move(r), params, std::move(proxyAdapter),
                                      std::move(proxyName));
}

std::string dnsOverTLS::Address() { return "tls://" + netip::JoinHostPort(host_, port_); }

std::size_t dnsOverTLS::idleCount() {
  std::lock_guard lk(access_);
  return connections_.size();
}

Task<Result<Msg>> dnsOverTLS::ExchangeContext(Context::Ptr ctx, Msg m) {
  if (!ctx) ctx = Context::Background();
  // Ending the request context cancels the worker; a connection whose
  // exchange was cut off is closed, never pooled.
  co_return co_await guard(ctx, work(ctx, std::move(m)));
}

Task<Result<Msg>> dnsOverTLS::work(Context::Ptr ctx, Msg m) {
  auto self = shared_from_this();  // the pool outlives the worker's use of it
  // Each retry has used up one pooled connection and a fresh one never loops, so dead connections
  // drain away: with three dead ones idle, three exchanges fail and the fourth pass dials.
  while (true) {
    if (auto e = ctx->Err()) co_return Fail(e);
    net::ConnPtr conn;
    if (!disableReuse_) {
      std::lock_guard lk(access_);
      if (!connections_.empty()) {
        // Moving the connection out of the deque makes this query its sole user, so replies of
        // concurrent queries cannot mix.
        conn = std::move(connections_.back());
        connections_.pop_back();
      }
    }
    // Recorded before dialling, since conn is set on both paths afterwards.
    const bool reused = conn != nullptr;
    if (!reused) {
      auto dialled = co_await dialContext(ctx);
      if (!dialled) co_return Fail(dialled.error());
      conn = std::move(*dialled);
    }
    auto reply = co_await Exchange(conn, m, false, 4096, std::chrono::seconds(5));
    if (!reply) {
      (void)conn->Close();
      // A pooled connection may have been closed by the server while idle.
      if (reused) continue;
      co_return reply;
    }
    if (disableReuse_) {
      (void)conn->Close();
      co_return reply;
    }
    // Declared outside the locked block so that the close runs after access_ is released. With
    // eight idle, a ninth return drops the front, the longest unused, and the size stays eight.
    net::ConnPtr evicted;
    {
      std::lock_guard lk(access_);
      if (connections_.size() >= kMaxIdle) {
        evicted = std::move(connections_.front());
        connections_.pop_front();
      }
      connections_.push_back(std::move(conn));
    }
    if (evicted) (void)evicted->Close();
    co_return reply;
  }
}

Task<Result<net::ConnPtr>> dnsOverTLS::dialContext(Context::Ptr ctx) {
  auto raw = co_await dialer_->DialContext(ctx, "tcp", netip::JoinHostPort(host_, port_));
  if (!raw) co_return Fail(raw.error());
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = host_;
  cfg->InsecureSkipVerify = skipCertVerify_;
  tls::Option opt;
  opt.TLSConfig = cfg;
  auto full = tls::GetTLSConfig(std::move(opt));
  if (!full) {
    (void)(*raw)->Close();
    co_return Fail(full.error());
  }
  auto c = co_await tls::Client(*raw, **full, ctx);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(std::move(*c));
}

void dnsOverTLS::ResetConnection() {
  if (disableReuse_) return;
  // Swapping under the lock leaves the closing outside it. A connection busy with a query is not
  // in the deque, so it survives the reset and is pooled afterwards.
  std::deque<net::ConnPtr> idle;
  {
    std::lock_guard lk(access_);
    idle.swap(connections_);
  }
  for (auto& c : idle) (void)c->Close();
}

}  // namespace drovane::dns
