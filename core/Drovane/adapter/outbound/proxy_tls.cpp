/*
 * Turns certificate options into a TLS config and runs the client handshake over an open
 * connection, putting the server address in front of a failure's cause.
 */
#include "adapter/outbound/proxy_tls.h"

#include <memory>
#include <utility>

#include "adapter/outbound/tls_options.h"
#include "component/tls/client.h"

namespace drovane::outbound {

Result<tls::ConfigPtr> ServerTLSConfig(const TLSCertOption& option, std::string server_name) {
  return TLSSettings(option, std::move(server_name)).ToStdConfig();
}

Task<Result<net::ConnPtr>> ServerTLSHandshake(Context::Ptr ctx, net::ConnPtr c, const tls::Config& cfg,
                                              const std::string& addr) {
  // c is moved into the handshake, so on failure the caller no longer holds it.
  auto t = co_await tls::Client(std::move(c), cfg, std::move(ctx));
  if (!t) co_return Fail(Errorf("{} connect error: {}", addr, t.error()));
  co_return net::ConnPtr(std::move(*t));
}

}  // namespace drovane::outbound
