/*
 * Runs the client handshake that a TLSConfig asks for. StreamTLSConn first builds the standard
 * settings, then looks up the browser fingerprint and takes one of three ways: REALITY, our own
 * client with a browser's hello, or the standard client. ECH is prepared for the last two only,
 * before their handshake starts.
 */
#include "transport/vmess/tls.h"

#include "component/ca/keypair.h"
#include "component/tls/client.h"
#include "component/tls/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/own_client.h"
#include "component/tls/reality.h"

namespace drovane::transport::vmess {

const Error kRealityNeedsFingerprint =
    Error::Sentinel("REALITY is built on the fingerprinting TLS client, please set a client-fingerprint");

Status TLSConfig::LoadKeyPair() {
  // Does nothing once a pair is loaded, so repeated calls are harmless.
  if (KeyPair || (Certificate.empty() && PrivateKey.empty())) return {};
  auto loaded = ca::NewTLSKeyPairLoader(Certificate, PrivateKey);
  if (!loaded) return Fail(loaded.error());
  KeyPair = std::move(*loaded);
  return {};
}

bool LeftToFallback(const Error& err) { return err.is(tls::kRealityAuthFailed); }

Result<tls::ConfigPtr> TLSConfig::ToStdConfig() const {
  auto std_cfg = std::make_shared<tls::Config>();
  std_cfg->ServerName = Host;
  std_cfg->InsecureSkipVerify = SkipCertVerify;
  std_cfg->NextProtos = NextProtos;
  tls::Option opt;
  opt.TLSConfig = std_cfg;
  opt.Fingerprint = FingerPrint;
  opt.ZeroTrust = false;
  opt.Certificate = Certificate;
  opt.PrivateKey = PrivateKey;
  opt.KeyPair = KeyPair;
  return tls::GetTLSConfig(std::move(opt));
}

namespace {

// Tasks of different result types do not convert, so the handshake is awaited here and its
// connection rewrapped as the general type.
Task<Result<net::ConnPtr>> as_conn(Task<Result<tls::ConnPtr>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(std::move(*r));
}

}  // namespace

Task<Result<net::ConnPtr>> StreamTLSConn(Context::Ptr ctx, net::ConnPtr conn, const TLSConfig& cfg) {
  // A bad pin or key pair fails every mode, REALITY included.
  auto std_cfg = cfg.ToStdConfig();
  if (!std_cfg) co_return Fail(std_cfg.error());
  const auto reality = cfg.Reality;
  const auto ech = cfg.ECH;
  auto id = tls::GetFingerprint(cfg.ClientFingerprint);
  if (id) {
    if (reality) {
      // The identity's own ALPN, the server name and the REALITY proof; the
      // settings' roots, pins and client certificates play no part.
      auto op = tls::GetRealityConn(std::move(ctx), std::move(conn), *id, cfg.Host, *reality, tls::RealityDefaults());
      co_return co_await as_conn(std::move(op));
    }
    if (auto err = co_await tls::ClientHandle(ech.get(), ctx, **std_cfg)) co_return Fail(err);
    auto hello = tls::FingerprintHello(*id, **std_cfg);
    if (!hello) co_return Fail(hello.error());
    // Applied to the finished hello, because FingerprintHello fills in the recipe's own list
    // first.
    if (!cfg.TransportALPN.empty()) tls::ForceALPN(*hello, cfg.TransportALPN);
    auto op = tls::OwnClient(std::move(conn), **std_cfg, std::move(*hello), std::move(ctx));
    co_return co_await as_conn(std::move(op));
  }
  // Reached only without a usable fingerprint, and fails before the connection is used.
  if (reality) co_return Fail(kRealityNeedsFingerprint);
  // With ECH the list goes into the settings, and the client takes our engine.
  if (auto err = co_await tls::ClientHandle(ech.get(), ctx, **std_cfg)) co_return Fail(err);
  auto op = tls::Client(std::move(conn), **std_cfg, std::move(ctx));
  co_return co_await as_conn(std::move(op));
}

}  // namespace drovane::transport::vmess
