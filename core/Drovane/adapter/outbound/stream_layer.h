#pragma once

// The transport assembly shared by the stream kinds (VMess, VLESS, Trojan)
// and the v2ray-plugin of Shadowsocks: the raw stream to the server, then
// the layer the option "network" names (WebSocket, HTTP obfuscation, HTTP/2)
// with TLS where asked, ready for the kind's own request on top.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.h"
#include "adapter/outbound/tls_options.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "constant/adapters.h"
#include "context/context.h"
#include "transport/gun/gun.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace drovane::outbound {

// The transport part of a stream kind's option record.
struct StreamLayerOption {
  std::string Server;
  int Port = 0;
  std::string Network;  // "ws", "http", "h2", "grpc"; anything else is plain TCP
  bool TLS = false;
  std::string ServerName;  // empty: Server
  // Its ALPN is what plain TCP and "http" offer.
  StreamTLSOption TLSOpts;
  // The WebSocket's host; empty: Server.
  std::string WSHost;
  // What the WebSocket's TLS offers; empty: "http/1.1".
  std::vector<std::string> WSALPN;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
};

// The stream layer's part of a VMess or VLESS option record.
template <typename KindOption>
StreamLayerOption StreamLayerOptionOf(const KindOption& o) {
  return StreamLayerOption{.Server = o.Server,
                           .Port = o.Port,
                           .Network = o.Network,
                           .TLS = o.TLS,
                           .ServerName = o.ServerName,
                           .TLSOpts = o.TLSOpts,
                           .WSHost = {},
                           .WSALPN = {},
                           .HTTPOpts = o.HTTPOpts,
                           .HTTP2Opts = o.HTTP2Opts,
                           .GrpcOpts = o.GrpcOpts,
                           .WSOpts = o.WSOpts};
}

// A stream of a pooled tunnel (gRPC): what the raw-stream step asks of a
// pool when one is plugged in.
using StreamPool = std::function<Task<Result<net::ConnPtr>>(Context::Ptr ctx)>;

// "h2" with no host names sends its requests to this one.
inline constexpr const char* kH2PlaceholderHost = "www.example.com";

// Fixed once built; shared by every dial of its kind, from any thread.
class StreamLayer {
 public:
  // Checks the transport settings. "h2" without hosts gets the
  // placeholder; "grpc" is refused while no tunnel pool is plugged in.
  static Result<std::shared_ptr<const StreamLayer>> New(StreamLayerOption option,
                                                        std::shared_ptr<const RealityConfig> reality,
                                                        std::shared_ptr<const ECHConfig> ech,
                                                        StreamPool pool = nullptr);

  // The TLS settings of the layer's TLS step, offering alpn: server name,
  // verification, pin, client key pair, fingerprint, ECH and REALITY.
  transport::vmess::TLSConfig TLSSettings(std::vector<std::string> alpn) const;
  // The WebSocket settings of "ws", TLS included (without REALITY); none
  // for the other transports.
  const std::optional<transport::vmess::WebsocketConfig>& Websocket() const noexcept { return ws_; }

  // "host:port", the host in brackets when it holds a colon.
  const std::string& Addr() const noexcept { return addr_; }
  const StreamLayerOption& Option() const noexcept { return option_; }

  // The raw stream: a stream of the pool when there is one (it does not
  // take the caller's context), else a TCP connection to Addr() through
  // dialer under ctx. Errors come back unchanged.
  Task<Result<net::ConnPtr>> DialRaw(Context::Ptr ctx, std::shared_ptr<constant::Dialer> dialer) const;
  // Lays the transport (and TLS) over the raw stream c. On failure c is
  // left to the caller to close.
  Task<Result<net::ConnPtr>> Wrap(Context::Ptr ctx, net::ConnPtr c) const;

  // The transports by "network" (stream_layer.cpp).
  struct Transports;

 private:
  StreamLayer() = default;

  transport::vmess::WebsocketConfig websocketSettings() const;

  // With h2 a browser's hello offers exactly "h2".
  Task<Result<net::ConnPtr>> tls_step(Context::Ptr ctx, net::ConnPtr c, std::vector<std::string> alpn,
                                      bool h2 = false) const;

  using WrapStep = Task<Result<net::ConnPtr>> (*)(const StreamLayer& layer, Context::Ptr ctx, net::ConnPtr c);

  StreamLayerOption option_;
  WrapStep wrap_ = nullptr;  // the network's step, chosen once
  std::string addr_;
  std::string host_;  // the host part of the server address
  std::shared_ptr<const RealityConfig> reality_;
  std::shared_ptr<const ECHConfig> ech_;
  StreamPool pool_;
  ca::KeyPairLoader key_pair_;  // the client key pair, loaded once
  std::optional<transport::vmess::WebsocketConfig> ws_;
};

using StreamLayerPtr = std::shared_ptr<const StreamLayer>;

// The gRPC tunnel pool of a "grpc" option. Each transport is TCP to the
// server through dialer (a failure reads "<server> connect error: <cause>"),
// then with tls TLS offering exactly "h2" (the agreed protocol checked
// unless REALITY), then HTTP/2 with :authority servername or else the
// server address with its port. With no pool limit set it keeps one
// connection. Bad TLS settings (pin, key pair) fail here.
Result<std::shared_ptr<transport::gun::Pool>> NewGrpcPool(const StreamLayerOption& option,
                                                          std::shared_ptr<const RealityConfig> reality,
                                                          std::shared_ptr<const ECHConfig> ech,
                                                          std::shared_ptr<constant::Dialer> dialer);

// The raw-stream step of a layer over pool: a new tunnel stream within ctx.
StreamPool StreamPoolOf(std::shared_ptr<transport::gun::Pool> pool);

// The layer of a kind's option, its "reality-opts" and then "ech-opts"
// parsed (their errors unchanged): for "grpc" over a new pool through
// dialer, which is kept in *grpc for the kind to close; else over TCP.
Result<StreamLayerPtr> NewKindStreamLayer(StreamLayerOption option, std::shared_ptr<constant::Dialer> dialer,
                                          std::shared_ptr<transport::gun::Pool>* grpc);

}  // namespace drovane::outbound
