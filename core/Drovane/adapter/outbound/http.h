#pragma once

// The "http" kind: TCP through an HTTP proxy by CONNECT, optionally over
// TLS to the proxy, with Basic proxy authentication and extra headers.

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "component/tls/config.h"

namespace drovane::outbound {

// The client text of the CONNECT request's User-Agent.
inline constexpr const char* kHttpConnectUserAgent = "Drovane-http-client/1.1";

class Http final : public Base {
 public:
  Http(const HttpOption& option, tls::ConfigPtr tls_config);

  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // TLS when configured, then the CONNECT exchange. Bytes the proxy sent
  // behind its reply head are the first the returned stream reads.
  // 407 "HTTP need auth", 405 "CONNECT method not allowed by proxy", other
  // codes below 500 "can not connect remote err code: <code>", 500 and
  // above the reply's status text.
  Task<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                               std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  // The request's headers for a target "host:port", later entries in place
  // of earlier ones of exactly the same name: User-Agent, Proxy-Connection,
  // Host, the configured headers, then Proxy-Authorization when both
  // credentials are set.
  std::map<std::string, std::string> RequestHeaders(const std::string& target) const;

 private:
  HttpOption option_;
  tls::ConfigPtr tls_;
};

// TLS settings errors end it unchanged.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace drovane::outbound
