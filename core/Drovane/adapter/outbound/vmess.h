#pragma once

// The "vmess" kind: TCP streams and UDP flows through a VMess server, over
// the stream layer's transports (plain TCP, WebSocket, HTTP obfuscation,
// HTTP/2, with TLS where asked).

#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/stream_layer.h"
#include "transport/vmess/client.h"

namespace drovane::outbound {

class Vmess final : public Base {
 public:
  Vmess(const VmessOption& option, transport::vmess::ClientPtr client);

  // The raw stream, then StreamConnContext; the raw stream is closed when
  // that fails. Both failures read "<server> connect error: <cause>".
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // A tunnel stream for "grpc" (its connection dialled within ctx), else TCP.
  Task<Result<net::ConnPtr>> DialServer(Context::Ptr ctx) override;
  // ResolveUDP first (its error unchanged), then as DialContext. Datagrams
  // go in the normalised UDP form: XUDP frames in a mux request (command
  // 3), packet-address datagrams in a UDP request to the marker at port
  // 443, or else a UDP request (command 2) to the flow's destination.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  // The transport layer and the VMess request over an open raw stream: the
  // request goes now, or with the first write when the stream still owes
  // its own handshake (TCP Fast Open, WebSocket early data).
  Task<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                               std::shared_ptr<constant::Metadata> metadata) override;
  // The same for a UDP flow.
  Task<Result<net::PacketConnPtr>> StreamPacketConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                           std::shared_ptr<constant::Metadata> metadata);
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC tunnel's transports.
  Status Close() override;

  const VmessOption& Option() const noexcept { return option_; }
  // The UDP form after normalisation: XUDP, packet-address, or neither.
  bool UsesXUDP() const noexcept { return option_.XUDP; }
  bool UsesPacketAddr() const noexcept { return option_.PacketAddr; }
  const StreamLayer& Layer() const noexcept { return *layer_; }
  // The tunnel's transports for "grpc", else null.
  const std::shared_ptr<transport::gun::Pool>& GrpcPool() const noexcept { return pool_; }

 private:
  friend Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

  transport::vmess::ClientPtr client_;
  VmessOption option_;
  StreamLayerPtr layer_;
  std::shared_ptr<transport::gun::Pool> pool_;  // "grpc" only
};

// In order: the protocol client ("vmess: unsupported security type: <c>"),
// the UDP form (packet-encoding "xudp" sets xudp, "packetaddr" or "packet"
// sets packet-addr; xudp clears packet-addr), the base and its dialer,
// reality-opts, ech-opts, then the transport ("grpc" builds the tunnel
// pool).
Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

}  // namespace drovane::outbound
