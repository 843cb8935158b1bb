#pragma once

// For tests and benches: the server side of v2ray-plugin's carrier (TLS,
// the WebSocket upgrade on one path through the servers' HTTP layer, the
// multiplexing frames) in front of the Shadowsocks server's stream
// handling. No listener kind serves it; Debian's ss-local with the plugin
// and our client's plugin speak it.

#include <memory>
#include <string>

#include <fmt/format.h>

#include "adapter/inbound/inbound.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "listener/handler/http_server.h"
#include "listener/handler/vmess_mux.h"
#include "listener/http/http.h"
#include "listener/serve.h"
#include "listener/shadowsocks/shadowsocks.h"

namespace drovane::ss_listener::testing {

// Serves the carrier on 127.0.0.1:port with the PEM pair until Close; each
// sub-connection goes to streams.
inline Result<listener::ListenerPtr> ServePluginCarrier(StreamServer streams, std::uint16_t port,
                                                        const std::string& cert_pem, const std::string& key_pem,
                                                        const std::string& path) {
  auto http = std::make_shared<http_server::Options>();
  http->WsPath = path;
  http->Ws = [streams = std::move(streams)](net::ConnPtr ws) {
    return listener_handler::ServeMuxStreams(
        std::move(ws), [streams](transport::socks5::Addr, net::ConnPtr sub) { return streams(std::move(sub)); });
  };
  auto security =
      http_listener::ListenerSecurity({cert_pem, key_pem, "", "", "", "", http_server::ALPN(*http), nullptr, {}});
  if (!security) return Fail(security.error());
  std::shared_ptr<const http_server::Options> options = std::move(http);
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  auto tl = inbound::Listen(io_pool().executors(), "tcp", addr);
  if (!tl) return Fail(tl.error());
  return listener::ServeAccepts(
      std::move(*tl), addr, io_pool().next(),
      [options, security = *security](net::ConnPtr raw) {
        const auto ex = raw->executor();
        spawn(ex, [options, security, raw]() -> Task<void> {
          auto c = co_await http_listener::Secure(security, raw, "plugin carrier");
          if (c) co_await http_server::ServeConn(std::move(c), options);
        }, "plugin carrier connection");
      },
      "plugin carrier accept loop");
}

}  // namespace drovane::ss_listener::testing
