#include "hub/route/tls.h"

#include <openssl/ssl.h>

#include "component/ca/keypair.h"
#include "component/ca/native.h"

namespace drovane::route {

namespace {

// The certificate is asked of the loader at each handshake, so a pair from
// files follows their changes.
struct TlsState {
  ca::KeyPairLoader loader;
  ca::CertPoolPtr client_cas;
};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOffer, sizeof kOffer, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int CertCallback(SSL* ssl, void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  auto cert = st->loader();
  if (!cert || !*cert) return 0;
  if (SSL_use_certificate(ssl, ca::NativeLeaf(**cert)) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, ca::NativeKey(**cert)) != 1) return 0;
  STACK_OF(X509)* chain = ca::NativeIntermediates(**cert);
  if (sk_X509_num(chain) > 0 && SSL_set1_chain(ssl, chain) != 1) return 0;
  return 1;
}

int StateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<TlsState*>(p);
  });
  return index;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTls(const Config& cfg) {
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) return std::unexpected(loader.error());
  auto first = (*loader)();
  if (!first) return std::unexpected(first.error());

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  auto* st = new TlsState{std::move(*loader), nullptr};
  SSL_CTX_set_ex_data(native, StateIndex(), st);
  SSL_CTX_set_cert_cb(native, CertCallback, st);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);

  std::string policy = cfg.ClientAuthType;
  int mode = SSL_VERIFY_NONE;
  bool verify = false;
  if (policy == "request") {
    mode = SSL_VERIFY_PEER;
  } else if (policy == "require-any") {
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  } else if (policy == "verify-if-given") {
    mode = SSL_VERIFY_PEER;
    verify = true;
  } else if (policy == "require-and-verify") {
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    verify = true;
  }
  if (!cfg.ClientAuthCert.empty() && mode == SSL_VERIFY_NONE) {
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    verify = true;
  }
  if (verify) {
    auto pool = ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return std::unexpected(pool.error());
    st->client_cas = *pool;
    X509_STORE* store = ca::NativeStore(**pool);
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(native, store);
    SSL_CTX_set_verify(native, mode, nullptr);
  } else if (mode != SSL_VERIFY_NONE) {
    // Asked for, not verified.
    SSL_CTX_set_verify(native, mode, [](int, X509_STORE_CTX*) { return 1; });
  }
  if (!cfg.EchKey.empty()) return std::unexpected(Error::New("ECH keys are not supported by the controller's TLS"));
  return ctx;
}

std::string SelectedAlpn(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace drovane::route
