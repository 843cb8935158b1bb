#pragma once

// The "ss" kind: TCP streams and UDP datagrams through a Shadowsocks
// server, UDP either as Shadowsocks datagrams to the server or inside a
// stream by UDP-over-TCP (versions 1 and 2).

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/stream_layer.h"
#include "transport/kcptun/kcptun.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

namespace drovane::outbound {

class ShadowSocks final : public Base {
 public:
  ShadowSocks(const ShadowSocksOption& option, transport::shadowsocks::CipherPtr method);

  // The server stream, then StreamConnContext; the raw stream is closed
  // when that fails. "<server> connect error: <cause>" for the dial.
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  // Turns an open server stream into a proxied one: the request header is
  // written now, or with the first write when the stream still owes its
  // own handshake. A UDP destination with UDP-over-TCP on asks for the
  // UDP-over-TCP marker of the configured version instead.
  Task<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                               std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // With the "kcptun" plugin, a stream of the KCP tunnel, whose sessions
  // go out through this adapter's own packet dial.
  Task<Result<net::ConnPtr>> DialServer(Context::Ptr ctx) override;
  // Stops the KCP tunnel client's scavenger.
  Status Close() override;
  const std::shared_ptr<transport::kcptun::Client>& KcptunClient() const noexcept { return kcptunClient_; }

  int UDPOverTCPVersion() const noexcept { return option_.UDPOverTCPVersion; }

 private:
  friend Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

  transport::shadowsocks::CipherPtr method_;
  ShadowSocksOption option_;
  // The plugin stage: "http" or "tls" (simple obfuscation with obfsHost_),
  // "websocket" (v2ray-plugin), or empty for none.
  std::string obfsMode_;
  std::string obfsHost_;
  // The v2ray-plugin's WebSocket, and whether one multiplexing session
  // runs inside it.
  StreamLayerPtr v2rayLayer_;
  bool v2rayMux_ = false;
  std::shared_ptr<transport::kcptun::Client> kcptunClient_;
};

// Fails with "ss <server> cipher: <name> initialize error: <cause>" (an
// unlisted or differently cased name: "unknown method: <name>") and with
// "ss <server> unknown udp over tcp protocol version: <n>"; version 0 is 1.
// Plugin "obfs" (modes http and tls), "v2ray-plugin" and "kcptun" (which
// turns udp-over-tcp on) are built in; the other plugin names are refused;
// any other name gives no plugin stage.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

}  // namespace drovane::outbound
