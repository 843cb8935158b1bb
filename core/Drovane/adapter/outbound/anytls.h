#pragma once

// The "anytls" kind: TCP streams and UDP-over-TCP flows as streams of
// pooled AnyTLS sessions, each a TLS connection to the server.

#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "transport/anytls/client.h"
#include "transport/vmess/tls.h"

namespace drovane::outbound {

class AnyTLS final : public Base {
 public:
  explicit AnyTLS(const AnyTLSOption& option);
  ~AnyTLS() override;

  // The client's errors unchanged.
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  // Closes every session.
  Status Close() override;

  const transport::vmess::TLSConfig& TLSOption() const noexcept { return tls_; }
  transport::anytls::Client& Client() const noexcept { return *client_; }

 private:
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);

  AnyTLSOption option_;
  transport::vmess::TLSConfig tls_;
  std::unique_ptr<transport::anytls::Client> client_;
};

// Fails only on "ech-opts" (its error unchanged) and a bad certificate pin
// or key pair.
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);

}  // namespace drovane::outbound
