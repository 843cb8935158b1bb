#pragma once

// DNS over QUIC (RFC 9250): one QUIC connection per nameserver, shared by
// all queries, one bidirectional stream per query, each message behind a
// 2-byte length, message ID 0 on the wire, ALPN "doq".

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dns/client.h"
#include "transport/tuic/common/quic.h"

namespace drovane::dns {

// The QUIC settings of the encrypted DNS clients: keep-alive every 20 s, a
// fresh token store for 1 server and 10 tokens, the rest at the
// transport's defaults.
platform::quic::ConnectionConfig newDNSQUICConfig();

class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  static constexpr std::size_t kMaxMessage = 65535;

  // addr is "host:port"; parameter "skip-cert-verify" counts only when exactly "true".
  dnsOverQUIC(std::string addr, std::shared_ptr<resolver::Resolver> r, const std::map<std::string, std::string>& params,
              std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);
  ~dnsOverQUIC() override;

  std::string Address() override { return addr_; }
  // A failure on a connection that was open before the query, of a kind a
  // new connection may cure, is retried (at most twice) on a new one.
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  // Closes the connection with code 0; the next query opens a new one.
  void ResetConnection() override;
  // Closes the connection with code 0 (it stays referenced).
  Status Close();

  bool hasConnection();

 private:
  Task<Result<Msg>> exchangeQUIC(Context::Ptr ctx, const Msg& m);
  Task<Result<platform::quic::ConnPtr>> getConnection(Context::Ptr ctx, bool useCached);
  Task<Result<platform::quic::ConnPtr>> openConnection(Context::Ptr ctx);
  // err empty: DOQ_NO_ERROR (0); otherwise DOQ_INTERNAL_ERROR (1).
  void closeConnWithError(const Error& err);
  platform::quic::ConnectionConfig getQUICConfig();
  void resetQUICConfig();

  std::mutex quicConfigGuard_;
  platform::quic::ConnectionConfig quicConfig_;
  std::mutex connMu_;
  platform::quic::ConnPtr conn_;
  std::string addr_;
  std::string host_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  bool skipCertVerify_ = false;
};

// A packed message as a DoQ stream carries it: its 2-byte big-endian
// length, then the message, in a buffer of the largest size.
Result<std::vector<std::uint8_t>> frameDoQ(std::string_view packed);

ClientPtr newDoQ(std::string addr, std::shared_ptr<resolver::Resolver> r, const std::map<std::string, std::string>& params,
                 std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);

}  // namespace drovane::dns
