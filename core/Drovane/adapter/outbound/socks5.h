#pragma once

// The "socks5" kind: TCP by CONNECT and UDP by UDP ASSOCIATE through a
// SOCKS version 5 server, optionally over TLS, with user name and
// password authentication.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "component/tls/config.h"

namespace drovane::outbound {

class Socks5 final : public Base {
 public:
  Socks5(const Socks5Option& option, tls::ConfigPtr tls_config);

  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // An association lives while its control stream is open: when the server
  // ends that stream, the association's socket closes. Datagrams from any
  // address but the relay's are dropped.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  // TLS when configured, then the CONNECT handshake.
  Task<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                               std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

 private:
  Task<Result<net::ConnPtr>> withTLS(Context::Ptr ctx, net::ConnPtr c) const;

  Socks5Option option_;
  tls::ConfigPtr tls_;
};

// TLS settings errors end it unchanged.
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace drovane::outbound
