#include "adapter/outbound/tls_options.h"

#include <openssl/evp.h>

#include "component/resolver/resolver.h"

namespace drovane::outbound {

namespace {

int base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Error illegalAt(std::size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// Coroutines of their own, taking copies: the operation object that starts
// them may go before they end.
Task<Result<std::string>> fixedECHList(std::string list) { co_return list; }

Task<Result<std::string>> lookupECHList(Context::Ptr ctx, std::string name) {
  co_return co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name),
                                                      resolver::ProxyServerHostResolver());
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text, bool url) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  std::size_t quantum = 0;  // characters of the current group of four
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') break;
    const int v = base64Value(c, url);
    if (v < 0) return Fail(illegalAt(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (quantum == 1) return Fail(illegalAt(i == text.size() ? i - 1 : i));
  if (url) {
    if (i < text.size()) return Fail(illegalAt(i));  // no padding in this form
  } else {
    // Padding completes the last group exactly and ends the text.
    const std::size_t need = quantum == 0 ? 0 : 4 - quantum;
    std::size_t pad = 0;
    while (i + pad < text.size() && text[i + pad] == '=') ++pad;
    // A missing pad is reported at the start of its group.
    if (pad != need) return Fail(illegalAt(pad == 0 ? i - quantum : i + std::min(pad, need)));
    if (i + pad != text.size()) return Fail(illegalAt(i + pad));
  }
  // Bits left over beyond the last byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(illegalAt(i == 0 ? 0 : i - 1));
  return out;
}

vmess::TLSConfig TLSSettings(const TLSCertOption& option, std::string host) {
  vmess::TLSConfig cfg;
  cfg.Host = std::move(host);
  cfg.SkipCertVerify = option.SkipCertVerify;
  cfg.FingerPrint = option.Fingerprint;
  cfg.Certificate = option.Certificate;
  cfg.PrivateKey = option.PrivateKey;
  return cfg;
}

vmess::TLSConfig TLSSettings(const StreamTLSOption& option, std::string host, std::vector<std::string> alpn,
                             std::shared_ptr<const ECHConfig> ech, std::shared_ptr<const RealityConfig> reality) {
  auto cfg = TLSSettings(option.Cert, std::move(host));
  cfg.ClientFingerprint = option.ClientFingerprint;
  cfg.NextProtos = std::move(alpn);
  cfg.ECH = std::move(ech);
  cfg.Reality = std::move(reality);
  return cfg;
}

Result<std::shared_ptr<const ECHConfig>> Parse(const ECHOptions& options) {
  if (!options.Enable) return std::shared_ptr<const ECHConfig>();
  auto cfg = std::make_shared<ECHConfig>();
  if (!options.Config.empty()) {
    auto list = Base64Decode(options.Config, false);
    if (!list) return Fail(Errorf("base64 decode ech config string failed: {}", list.error().text()));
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
  auto key = Base64Decode(options.PublicKey, true);
  if (!key || key->size() != 32) return Fail(Error::New("invalid REALITY public key"));
  auto cfg = std::make_shared<RealityConfig>();
  std::copy(key->begin(), key->end(), cfg->PublicKey.begin());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, cfg->PublicKey.data(), 32);
  if (pkey == nullptr) return Fail(Errorf("fail to create REALITY public key: {}", Error::New("invalid public key")));
  EVP_PKEY_free(pkey);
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
    cfg->ShortID[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  cfg->SupportX25519MLKEM768 = options.SupportX25519MLKEM768;
  return std::shared_ptr<const RealityConfig>(std::move(cfg));
}

}  // namespace drovane::outbound
