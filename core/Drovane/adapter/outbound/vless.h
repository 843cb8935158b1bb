#pragma once

// The "vless" kind: TCP streams and UDP flows through a VLESS server, over
// the shared stream transports (plain TCP, WebSocket, HTTP obfuscation,
// HTTP/2, with TLS), with the Vision flow and UDP as XUDP (the default),
// packet-address or plain per-destination framing.

#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/stream_layer.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vless.h"

namespace drovane::outbound {

class Vless final : public Base {
 public:
  Vless(const VlessOption& option, transport::vless::Client client);

  // The raw stream, then StreamConnContext; the raw stream is closed when
  // that fails. Failures read "<server> connect error: <cause>".
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // A tunnel stream for "grpc" (its connection dialled within ctx), else TCP.
  Task<Result<net::ConnPtr>> DialServer(Context::Ptr ctx) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  // The transport over c, the VLESS encryption handshake when configured
  // (within ctx), then the VLESS connection to the destination of
  // metadata. The request header leaves with the first write (the relay
  // writes first: NeedHandshake), so nothing is sent here.
  Task<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                               std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC tunnel's transports.
  Status Close() override;
  const StreamLayer& Layer() const noexcept { return *layer_; }
  // The tunnel's transports for "grpc", else null.
  const std::shared_ptr<transport::gun::Pool>& GrpcPool() const noexcept { return pool_; }

  // The UDP form after normalisation: XUDP, packet-address, or neither.
  bool UsesXUDP() const noexcept { return option_.XUDP; }
  bool UsesPacketAddr() const noexcept { return option_.PacketAddr; }
  const transport::vless::Client& Client() const noexcept { return client_; }

  // The destination a request carries for metadata: TCP by host name or
  // IP; UDP by IP only, to the packet-address marker, or with the mux
  // command under XUDP.
  Result<transport::vless::DstAddr> DestinationOf(const constant::Metadata& metadata) const;

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

  transport::vless::Client client_;
  VlessOption option_;
  StreamLayerPtr layer_;
  std::shared_ptr<transport::gun::Pool> pool_;  // "grpc" only
  transport::vless::encryption::ClientInstancePtr encryption_;  // "encryption", shared by every stream
};

// Construction in order: the flow ("unsupported xtls flow type: <flow>"),
// the UDP form, the client, the server address and dialer, the encryption
// setting, reality-opts and ech-opts, the transport ("grpc" builds the
// tunnel pool); a bad encryption text fails with its error. Not built yet
// and refused: split-HTTP ("xhttp mode <mode> is not implemented yet", or
// the download-settings error for "stream-one").
Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

}  // namespace drovane::outbound
