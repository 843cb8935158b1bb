/*
 * Opens an HTTP listener whose per-connection handler picks SOCKS or HTTP by the first byte.
 */
#include "listener/mixed/mixed.h"

#include "listener/socks/socks.h"

namespace drovane::mixed_listener {

Result<listener::ListenerPtr> NewWithConfig(const http_listener::AuthServer& cfg, constant::TunnelPtr tunnel,
                                            inbound::Additions additions) {
  auto serve = [](net::ConnPtr c, constant::TunnelPtr t, listener_auth::StorePtr s, inbound::Additions a,
                  http_listener::HandshakePtr h) {
    // HandleConn is the fallback: byte 0x05 starts SOCKS5, while the "G" of a GET ends up there.
    return socks_listener::HandleByFirstByte(std::move(c), std::move(t), std::move(s), std::move(a),
                                             http_listener::HandleConn, std::move(h));
  };
  return http_listener::NewListener(cfg, std::move(tunnel), std::move(additions), "DEFAULT-MIXED", serve);
}

Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel) {
  http_listener::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::string(address);
  // The store is shared, so an authenticator set on it later also applies to this open listener.
  cfg.AuthStore = listener_auth::Default();
  return mixed_listener::NewWithConfig(cfg, std::move(tunnel), {});
}

}  // namespace drovane::mixed_listener
