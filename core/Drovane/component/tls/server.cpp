#include "component/tls/server.h"

#include <openssl/ssl.h>

#include <cstring>

#include "component/ca/keypair.h"
#include "component/ca/native.h"
#include "component/ca/ossl.h"
#include "component/tls/record_conn.h"

namespace drovane::tls {

namespace {

// What a server context keeps for its callbacks: the pair's loader, asked
// at each handshake, and the client authorities.
struct ServerState {
  ca::KeyPairLoader loader;
  ca::CertPoolPtr client_cas;
  std::vector<std::string> alpn;
};

// Our first protocol that the client offers; none in common: no ALPN.
int ServerALPNCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* arg) {
  auto* st = static_cast<ServerState*>(arg);
  for (const auto& want : st->alpn) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

int ServerStateIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<ServerState*>(p);
      });
  return index;
}

int ServerCertCallback(SSL* ssl, void* arg) {
  auto* st = static_cast<ServerState*>(arg);
  auto cert = st->loader();
  if (!cert || !*cert) return 0;
  if (SSL_use_certificate(ssl, ca::NativeLeaf(**cert)) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, ca::NativeKey(**cert)) != 1) return 0;
  STACK_OF(X509)* chain = ca::NativeIntermediates(**cert);
  if (sk_X509_num(chain) > 0 && SSL_set1_chain(ssl, chain) != 1) return 0;
  return 1;
}

}  // namespace

ServerConfig::~ServerConfig() { SSL_CTX_free(ctx_); }

Error ConfigureServerContext(ssl_ctx_st* native, const ServerOptions& options) {
  auto loader = ca::NewTLSKeyPairLoader(options.Certificate, options.PrivateKey);
  if (!loader) return loader.error();
  if (auto first = (*loader)(); !first) return first.error();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  auto* st = new ServerState{std::move(*loader), nullptr, options.ALPN};
  SSL_CTX_set_ex_data(native, ServerStateIndex(), st);
  SSL_CTX_set_cert_cb(native, ServerCertCallback, st);
  if (!st->alpn.empty()) SSL_CTX_set_alpn_select_cb(native, ServerALPNCallback, st);

  const std::string& policy = options.ClientAuthType;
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
  if (!options.ClientAuthCert.empty() && mode == SSL_VERIFY_NONE) {
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    verify = true;
  }
  if (verify) {
    auto pool = ca::LoadCertificates(options.ClientAuthCert);
    if (!pool) return pool.error();
    st->client_cas = *pool;
    X509_STORE* store = ca::NativeStore(**pool);
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(native, store);
    SSL_CTX_set_verify(native, mode, nullptr);
  } else if (mode != SSL_VERIFY_NONE) {
    // Asked for, not verified.
    SSL_CTX_set_verify(native, mode, [](int, X509_STORE_CTX*) { return 1; });
  }
  return {};
}

Result<ServerConfigPtr> NewServerConfig(const ServerOptions& options) {
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (!native) return Fail(Error::New(fmt::format("tls: {}", ca::ossl::LastError("cannot create context"))));
  auto config = std::make_shared<ServerConfig>(native);
  if (Error e = ConfigureServerContext(native, options)) return Fail(e);
  detail::OpenRecordsOurselves(native);
  return ServerConfigPtr(std::move(config));
}

}  // namespace drovane::tls
