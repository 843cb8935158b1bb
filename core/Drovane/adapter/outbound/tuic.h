#pragma once

// The "tuic" kind: TCP streams as QUIC streams and UDP as QUIC datagrams
// (or unidirectional streams, or inside one stream per association) to a
// TUIC server, version 4 (token) or 5 (UUID and password), through a pool
// of QUIC connections.

#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/tls_options.h"
#include "component/tls/config.h"
#include "platform/quic/connection.h"

namespace platform::quic {
class Conn;
}

namespace drovane::transport::tuic {
class PoolClient;
}

namespace drovane::outbound {

class Tuic final : public Base {
 public:
  explicit Tuic(const TuicOption& option);
  ~Tuic() override;

  // The pool's stream, readied by NewConn; its error unchanged.
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // ResolveUDP, then an association of the pool, or with udp-over-stream a
  // UDP-over-TCP packet connection inside one of this kind's streams.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the pool's clients: their QUIC connections end with their last stream.
  Status Close() override;

  // The option record after the defaults, and what it made.
  const TuicOption& Option() const noexcept { return option_; }
  const platform::quic::ConnectionConfig& QuicConfig() const noexcept { return quic_; }
  const tls::ConfigPtr& TLSConfig() const noexcept { return tls_; }
  // The client's stream budget and relay packet size.
  std::int64_t MaxOpenStreams() const noexcept { return max_open_streams_; }
  std::int64_t ClientMaxUdpRelayPacketSize() const noexcept { return client_udp_size_; }
  const std::shared_ptr<transport::tuic::PoolClient>& Pool() const noexcept { return pool_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);
  Task<Result<std::shared_ptr<platform::quic::Conn>>> dial(Context::Ptr ctx);

  TuicOption option_;
  platform::quic::ConnectionConfig quic_;
  tls::ConfigPtr tls_;
  std::shared_ptr<const ECHConfig> ech_;
  std::shared_ptr<transport::tuic::PoolClient> pool_;
  std::int64_t max_open_streams_ = 0;
  std::int64_t client_udp_size_ = 0;
};

// Errors: the TLS settings' (pin, client key pair), the ECH options', and
// "tuic %s unknown udp over stream protocol version: %d".
Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

}  // namespace drovane::outbound
