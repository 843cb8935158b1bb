#include "adapter/outbound/proxy_tls.h"

#include <memory>
#include <utility>

#include "component/tls/client.h"

namespace drovane::outbound {

Result<tls::ConfigPtr> ServerTLSConfig(std::string server_name, bool skip_cert_verify, std::string fingerprint,
                                       std::string certificate, std::string private_key) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = std::move(server_name);
  cfg->InsecureSkipVerify = skip_cert_verify;
  tls::Option opt;
  opt.TLSConfig = std::move(cfg);
  opt.Fingerprint = std::move(fingerprint);
  opt.Certificate = std::move(certificate);
  opt.PrivateKey = std::move(private_key);
  return tls::GetTLSConfig(std::move(opt));
}

Task<Result<net::ConnPtr>> ServerTLSHandshake(Context::Ptr ctx, net::ConnPtr c, const tls::Config& cfg,
                                              const std::string& addr) {
  auto t = co_await tls::Client(std::move(c), cfg, std::move(ctx));
  if (!t) co_return Fail(Errorf("{} connect error: {}", addr, t.error()));
  co_return net::ConnPtr(std::move(*t));
}

}  // namespace drovane::outbound
