/*
 * Turns listener settings into an OpenSSL context that drives each handshake through callbacks.
 * ConfigureServerContext loads the key pair once up front, then hangs a ServerState on the
 * context, whose callbacks pick the ALPN protocol and install the current certificate. The context
 * owns that state and ServerConfig holds the context, so the callbacks' pointer lives as long as
 * the context does. VerifyClient checks a chain already at hand, apart from these callbacks.
 */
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
    // The offer is a run of names, each behind a one-byte length: 2 h2 8 http/1.1 gives i = 0,
    // then 3, then 12, the end. A length that points past the end stops the scan.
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
  // The slot is registered once for the process, on first use. OpenSSL calls the lambda when a
  // context is freed, also for one without a state; deleting null does nothing.
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<ServerState*>(p);
      });
  return index;
}

// A return of 0 fails the handshake. The pair is set on the connection, not the context, so
// handshakes running side by side can use different pairs.
int ServerCertCallback(SSL* ssl, void* arg) {
  auto* st = static_cast<ServerState*>(arg);
  auto cert = st->loader();
  if (!cert || !*cert) return 0;
  if (SSL_use_certificate(ssl, ca::NativeLeaf(**cert)) != 1) return 0;
  // Set after the certificate, so that OpenSSL refuses a key that does not match it.
  if (SSL_use_PrivateKey(ssl, ca::NativeKey(**cert)) != 1) return 0;
  STACK_OF(X509)* chain = ca::NativeIntermediates(**cert);
  if (sk_X509_num(chain) > 0 && SSL_set1_chain(ssl, chain) != 1) return 0;
  return 1;
}

}  // namespace

// A named type wins over authorities: "request" verifies nothing even when they are given.
ClientAuthPolicy ClientAuthPolicyOf(std::string_view type, bool authorities) {
  if (type == "request") return {true, false, false};
  if (type == "require-any") return {true, true, false};
  if (type == "verify-if-given") return {true, false, true};
  if (type == "require-and-verify") return {true, true, true};
  // Authorities without a policy mean they are to be used.
  if (authorities) return {true, true, true};
  return {};
}

Error VerifyClient(const ca::CertPool& authorities, const std::vector<ca::Der>& chain) {
  if (chain.empty()) return Error::New("tls: client didn't provide a certificate");
  auto leaf = ca::ossl::ParseDer(chain[0]);
  if (!leaf) return Error::New("tls: failed to parse client certificate: x509: malformed certificate");
  ca::ossl::StackPtr inter(sk_X509_new_null());
  // The rest only help to build a path to an authority, yet one that cannot be parsed fails the
  // whole check.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto c = ca::ossl::ParseDer(chain[i]);
    if (!c) return Error::New("tls: failed to parse client certificate: x509: malformed certificate");
    sk_X509_push(inter.get(), c.release());
  }
  ca::VerifyOptions opts;
  opts.ClientAuth = true;
  if (auto err = ca::VerifyChain(ca::NativeStore(authorities), leaf.get(), inter.get(), opts))
    return Errorf("tls: failed to verify client certificate: {}", err);
  return {};
}

ServerConfig::~ServerConfig() { SSL_CTX_free(ctx_); }

Error ConfigureServerContext(ssl_ctx_st* native, const ServerOptions& options) {
  auto loader = ca::NewTLSKeyPairLoader(options.Certificate, options.PrivateKey);
  if (!loader) return loader.error();
  if (auto first = (*loader)(); !first) return first.error();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Our order picks the TLS 1.3 suite. The library's own begins with
  // AES-256-GCM, which costs about 1.5 times AES-128-GCM a byte on AES
  // hardware, for every connection on both ends; all three stay allowed.
  if (SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384") != 1)
    return Error::New(fmt::format("tls: {}", ca::ossl::LastError("cannot set the cipher suites")));
  auto* st = new ServerState{std::move(*loader), nullptr, options.ALPN};
  // The context owns the state from here, so a later error return must not delete it.
  SSL_CTX_set_ex_data(native, ServerStateIndex(), st);
  SSL_CTX_set_cert_cb(native, ServerCertCallback, st);
  if (!st->alpn.empty()) SSL_CTX_set_alpn_select_cb(native, ServerALPNCallback, st);

  const ClientAuthPolicy policy = ClientAuthPolicyOf(options.ClientAuthType, !options.ClientAuthCert.empty());
  int mode = SSL_VERIFY_NONE;
  if (policy.request) mode = SSL_VERIFY_PEER;
  // "require-any" ends with both flags, "verify-if-given" with the first alone; OpenSSL heeds this
  // one only beside SSL_VERIFY_PEER.
  if (policy.require) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  const bool verify = policy.verify;
  if (verify) {
    auto pool = ca::LoadCertificates(options.ClientAuthCert);
    if (!pool) return pool.error();
    st->client_cas = *pool;
    X509_STORE* store = ca::NativeStore(**pool);
    // SSL_CTX_set_cert_store takes over a reference while the pool keeps its own; without this one
    // the store would be released once too often.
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
  // Owns the context from here, so the error return below frees it.
  auto config = std::make_shared<ServerConfig>(native);
  if (Error e = ConfigureServerContext(native, options)) return Fail(e);
  detail::OpenRecordsOurselves(native);
  return ServerConfigPtr(std::move(config));
}

}  // namespace drovane::tls
