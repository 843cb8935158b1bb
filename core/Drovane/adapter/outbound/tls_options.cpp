/*
 * Turns parsed TLS, ECH and REALITY options into the records the TLS layer takes, for stream
 * transports and for QUIC. Each Parse gives a null pointer when its feature is off, an error when
 * its text is malformed, and a filled record otherwise. Callers hand those records to the stream
 * form of TLSSettings, which adds them to what the certificate form fills in. The ECH record holds
 * a function instead of a list, so a lookup happens when that function is called and not while
 * options are parsed.
 */
#include "adapter/outbound/tls_options.h"

#include <openssl/evp.h>

#include "common/utils/base64.h"
#include "component/resolver/resolver.h"

namespace drovane::outbound {

namespace {

// Only the canonical text of a configuration or key reads.
constexpr utils::Base64Reading kStrictStd{.form = utils::kBase64Std, .canonical = true};
// REALITY keys use the URL alphabet without padding, so a trailing "=" or a "+" or "/" makes the
// key invalid.
constexpr utils::Base64Reading kStrictRawUrl{.form = utils::kBase64RawUrl, .canonical = true};

// Coroutines of their own, taking copies: the operation object that starts
// them may go before they end.
Task<Result<std::string>> fixedECHList(std::string list) { co_return list; }

Task<Result<std::string>> lookupECHList(Context::Ptr ctx, std::string name) {
  // The resolver is fetched on each call, so one installed after the options were parsed is still
  // used.
  co_return co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name),
                                                      resolver::ProxyServerHostResolver());
}

}  // namespace

transport::vmess::TLSConfig TLSSettings(const TLSCertOption& option, std::string host) {
  transport::vmess::TLSConfig cfg;
  cfg.Host = std::move(host);
  cfg.SkipCertVerify = option.SkipCertVerify;
  cfg.FingerPrint = option.Fingerprint;
  cfg.Certificate = option.Certificate;
  cfg.PrivateKey = option.PrivateKey;
  return cfg;
}

transport::vmess::TLSConfig TLSSettings(const StreamTLSOption& option, std::string host, std::vector<std::string> alpn,
                                        std::shared_ptr<const ECHConfig> ech,
                                        std::shared_ptr<const RealityConfig> reality) {
  // The certificate form fills the shared fields first, which keeps both forms in step when a
  // certificate key is added.
  auto cfg = TLSSettings(option.Cert, std::move(host));
  cfg.ClientFingerprint = option.ClientFingerprint;
  cfg.NextProtos = std::move(alpn);
  cfg.ECH = std::move(ech);
  cfg.Reality = std::move(reality);
  return cfg;
}

Result<tls::ConfigPtr> QuicTLSSettings(const TLSCertOption& option, std::string host, std::vector<std::string> alpn,
                                       std::vector<std::string> fallbackAlpn) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = std::move(host);
  cfg->InsecureSkipVerify = option.SkipCertVerify;
  cfg->MinVersion = tls::VersionTLS13;
  // The fallback applies only when alpn is empty; the two lists are not merged.
  cfg->NextProtos = alpn.empty() ? std::move(fallbackAlpn) : std::move(alpn);
  return tls::GetTLSConfig(tls::Option{.TLSConfig = std::move(cfg),
                                       .Fingerprint = option.Fingerprint,
                                       .ZeroTrust = false,
                                       .Certificate = option.Certificate,
                                       .PrivateKey = option.PrivateKey,
                                       .KeyPair = {}});
}

Result<std::shared_ptr<const ECHConfig>> Parse(const ECHOptions& options) {
  // This comes before the decoding, so a malformed config does no harm while ECH is off.
  if (!options.Enable) return std::shared_ptr<const ECHConfig>();
  auto cfg = std::make_shared<ECHConfig>();
  if (!options.Config.empty()) {
    auto list = utils::Base64Decode(options.Config, kStrictStd);
    if (!list) return Fail(Errorf("base64 decode ech config string failed: {}", list.error().text()));
    // The closure owns the decoded bytes and ignores the name; fixedECHList takes its own copy, so
    // the coroutine does not refer back to the closure.
    cfg->GetEncryptedClientHelloConfigList = [list = *list](Context::Ptr, std::string) { return fixedECHList(list); };
    return std::shared_ptr<const ECHConfig>(std::move(cfg));
  }
  cfg->GetEncryptedClientHelloConfigList = [query = options.QueryServerName](Context::Ptr ctx, std::string serverName) {
    return lookupECHList(std::move(ctx), query.empty() ? std::move(serverName) : query);
  };
  return std::shared_ptr<const ECHConfig>(std::move(cfg));
}

Result<std::shared_ptr<const RealityConfig>> Parse(const RealityOptions& options) {
  if (options.PublicKey.empty()) return std::shared_ptr<const RealityConfig>();
  auto key = utils::Base64Decode(options.PublicKey, kStrictRawUrl);
  // The length is checked before the copy below, which writes into a fixed array and does no
  // bounds check.
  if (!key || key->size() != 32) return Fail(Error::New("invalid REALITY public key"));
  auto cfg = std::make_shared<RealityConfig>();
  std::copy(key->begin(), key->end(), cfg->PublicKey.begin());
  // The key object only tests whether the library accepts the bytes; it is freed at once and the
  // record keeps the raw bytes.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, cfg->PublicKey.data(), 32);
  if (pkey == nullptr) return Fail(Errorf("fail to create REALITY public key: {}", Error::New("invalid public key")));
  EVP_PKEY_free(pkey);
  // Eighteen characters fail here, while seventeen pass and are refused as odd below with "ID" in
  // capitals. That leaves sixteen at most, so the loop writes no further than index 7.
  if (options.ShortID.size() > 17) return Fail(Error::New("invalid REALITY short id"));
  const auto& id = options.ShortID;
  if (id.size() % 2 != 0) return Fail(Error::New("invalid REALITY short ID"));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i + 1 < id.size(); i += 2) {
    const int hi = nibble(id[i]);
    const int lo = nibble(id[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid REALITY short ID"));
    // Two digits make one byte: "a1" gives 10 and 1, so 10 shifted left by four plus 1 is 0xa1. A
    // shorter id fills only the leading bytes.
    cfg->ShortID[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  cfg->SupportX25519MLKEM768 = options.SupportX25519MLKEM768;
  return std::shared_ptr<const RealityConfig>(std::move(cfg));
}

}  // namespace drovane::outbound
