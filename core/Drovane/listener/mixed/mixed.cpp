#include "listener/mixed/mixed.h"

#include "common/net/wrap/buffered_conn.h"
#include "listener/socks/socks.h"

namespace drovane::mixed_listener {

namespace {

Task<void> handleMixed(net::ConnPtr conn, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                       inbound::Additions additions) {
  auto bc = net::NewBufferedConn(conn);
  auto first = co_await bc->Peek(1);
  if (first.err || first.data.empty()) {
    (void)bc->Close();
    co_return;
  }
  switch (first.data[0]) {
    case 4:
      co_await socks_listener::HandleSocks4(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks_listener::HandleSocks5(bc, std::move(tunnel), std::move(store), std::move(additions));
      break;
    default:
      co_await http_listener::HandleConn(bc, std::move(tunnel), std::move(store), std::move(additions));
  }
}

}  // namespace

Result<http_listener::ListenerPtr> NewWithConfig(const http_listener::AuthServer& cfg, constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) {
  return http_listener::NewListener(cfg, std::move(tunnel), std::move(additions), "DEFAULT-MIXED", handleMixed);
}

Result<http_listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel) {
  http_listener::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::string(address);
  cfg.AuthStore = listener_auth::Default();
  return mixed_listener::NewWithConfig(cfg, std::move(tunnel), {});
}

}  // namespace drovane::mixed_listener
