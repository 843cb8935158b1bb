/*
 * Builds the controller's TLS server context from its settings and reports which protocol a
 * handshake settled on. SelectAlpn runs during each handshake on that context; SelectedAlpn reads
 * the outcome afterwards.
 */
#include "hub/route/tls.h"

#include <openssl/ssl.h>

#include "component/tls/server.h"

namespace drovane::route {

namespace {

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Each name follows its length byte. The server's list goes first in the call below, so its
  // order wins: a client offering both gets h2.
  static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOffer, sizeof kOffer, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTls(const Config& cfg) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  tls::ServerOptions options;
  options.Certificate = cfg.Certificate;
  options.PrivateKey = cfg.PrivateKey;
  options.ClientAuthType = cfg.ClientAuthType;
  options.ClientAuthCert = cfg.ClientAuthCert;
  if (Error e = tls::ConfigureServerContext(native, options)) return std::unexpected(e);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  // A configured ECH key fails the setup instead of being silently ignored.
  if (!cfg.EchKey.empty()) return std::unexpected(Error::New("ECH keys are not supported by the controller's TLS"));
  return ctx;
}

std::string SelectedAlpn(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  // Empty when no protocol was agreed.
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace drovane::route
