#pragma once

// The "trojan" kind: TCP streams and UDP datagrams to a Trojan server
// inside TLS, a WebSocket over TLS, or the gRPC tunnel, optionally with a
// Shadowsocks AEAD layer between the transport and the Trojan request.

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/stream_layer.h"
#include "transport/gun/gun.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/trojan/trojan.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace drovane::outbound {

class Trojan final : public Base {
 public:
  Trojan(const TrojanOption& option);

  // "<server> connect error: <cause>" around the server stream's failure
  // and around StreamConnContext's; the raw stream is closed in the second.
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  // A tunnel stream for "grpc" (its connection dialled within ctx), else TCP.
  Task<Result<net::ConnPtr>> DialServer(Context::Ptr ctx) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  // The transport (TLS, WebSocket, or nothing for a tunnel stream), the
  // Shadowsocks layer when enabled, then the request header: command 3 for
  // a UDP destination, 1 otherwise.
  Task<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                               std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC tunnel's transports.
  Status Close() override;

  // What the TLS layer gets on the plain TLS path, for tests.
  transport::vmess::TLSConfig TLSOption() const { return layer_->TLSSettings(layer_->Option().TLSOpts.ALPN); }
  const std::optional<transport::vmess::WebsocketConfig>& WebsocketOption() const noexcept {
    return layer_->Websocket();
  }
  // The tunnel's transports for "grpc", else null.
  const std::shared_ptr<transport::gun::Pool>& GunClient() const noexcept { return gunClient_; }

 private:
  friend Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

  TrojanOption option_;
  transport::trojan::HexKey hexPassword_{};
  // TLS always; the WebSocket or the gRPC tunnel as "network" says.
  StreamLayerPtr layer_;
  std::shared_ptr<transport::gun::Pool> gunClient_;
  transport::shadowsocks::CipherPtr ssCipher_;
};

// REALITY and ECH option errors and cipher errors end it unchanged;
// "empty password" for ss-opts enabled without a password.
Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace drovane::outbound
