#include "component/tls/config.h"

#include "component/ca/ca.h"
#include "component/ca/fingerprint.h"
#include "component/ca/keypair.h"
#include "component/ca/native.h"
#include "component/ca/ossl.h"
#include "ntp/time.h"

namespace drovane::tls {

namespace {

// The operating system's roots for settings without a pool of their own.
// Asked on every handshake: the store as last read, not looked at again.
ca::CertPoolPtr DefaultRoots() {
  static const ca::CertPoolPtr empty = ca::CertPool::New();
  auto roots = ca::LastSystemRoots();
  return roots ? roots : empty;
}

}  // namespace

Result<ConfigPtr> GetTLSConfig(Option opt) {
  ConfigPtr cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<Config>();
  cfg->Time = [] { return ntp::Now(); };

  if (opt.ZeroTrust) {
    // With an empty built-in bundle no pool is set: the operating system's
    // roots apply, without the configuration's custom certificates.
    cfg->RootCAs = ca::BuiltinCertPool();
    // Read the system's roots now (again if they changed), not in the first
    // handshake on an io thread.
    if (!cfg->RootCAs) (void)ca::SystemRoots();
  } else {
    cfg->RootCAs = ca::GetCertPool();
  }

  if (!opt.Fingerprint.empty()) {
    auto verifier = ca::NewFingerprintVerifier(opt.Fingerprint, cfg->Time);
    if (!verifier) return Fail(verifier.error());
    cfg->VerifyConnection = [verify = std::move(*verifier)](const ConnectionState& state) -> Error {
      return verify(state.PeerCertificates, state.ServerName);
    };
    // The pin replaces chain verification.
    cfg->PinnedChain = !cfg->InsecureSkipVerify;
    cfg->InsecureSkipVerify = true;
  }

  if (opt.KeyPair) {
    cfg->GetClientCertificate = [load = std::move(opt.KeyPair)](const CertificateRequestInfo&) { return load(); };
  } else if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = ca::NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader) return Fail(loader.error());
    cfg->GetClientCertificate = [load = std::move(*loader)](const CertificateRequestInfo&) { return load(); };
  }
  return cfg;
}

Error VerifyServer(const Config& cfg, ConnectionState& state) {
  state.VerifiedChains.clear();
  if (!cfg.InsecureSkipVerify) {
    if (state.PeerCertificates.empty()) return Error::New("tls: server did not send a certificate");
    auto leaf = ca::ossl::ParseDer(state.PeerCertificates[0]);
    if (!leaf) return Error::New("tls: failed to parse certificate from server: x509: malformed certificate");
    ca::ossl::StackPtr inter(sk_X509_new_null());
    for (std::size_t i = 1; i < state.PeerCertificates.size(); ++i) {
      auto c = ca::ossl::ParseDer(state.PeerCertificates[i]);
      if (!c) return Error::New("tls: failed to parse certificate from server: x509: malformed certificate");
      sk_X509_push(inter.get(), c.release());
    }
    auto roots = cfg.RootCAs ? cfg.RootCAs : DefaultRoots();
    ca::VerifyOptions opts;
    opts.DNSName = cfg.ServerName.empty() ? std::string_view(state.ServerName) : std::string_view(cfg.ServerName);
    opts.Time = cfg.Time ? cfg.Time() : std::chrono::system_clock::now();
    std::vector<ca::Der> chain;
    if (auto err = ca::VerifyChain(ca::NativeStore(*roots), leaf.get(), inter.get(), opts, &chain)) {
      return Errorf("tls: failed to verify certificate: {}", err);
    }
    state.VerifiedChains.push_back(std::move(chain));
  }
  if (cfg.VerifyPeerCertificate) {
    if (auto err = cfg.VerifyPeerCertificate(state.PeerCertificates, state.VerifiedChains)) return err;
  }
  if (cfg.VerifyConnection) {
    if (auto err = cfg.VerifyConnection(state)) return err;
  }
  return {};
}

}  // namespace drovane::tls
