/*
 * Carries an ECH configuration list from its source into the TLS settings, picks the configuration
 * to offer, and handles a refusal. ClientHandle stores the list in the settings before the
 * handshake, and SelectECHConfig turns a list into an offer. When a server refuses,
 * ECHRejectedError packs its retry list into the error's causes and ECHRetryConfigList digs it out
 * again, which lets ECHClientWithRetry put it into its own copy of the settings and connect once
 * more.
 */
#include "component/tls/ech.h"

#include <algorithm>
#include <cctype>

#include "component/ca/pem.h"
#include "component/ech/ech.h"
#include "component/tls/own_client.h"
#include "platform/tls/hpke.h"

namespace drovane::tls {

namespace pt = platform::tls;

Task<Error> ClientHandle(const ECHConfig* ech, Context::Ptr ctx, Config& cfg) {
  if (!ech) co_return Error{};
  auto list = co_await ech->GetEncryptedClientHelloConfigList(std::move(ctx), cfg.ServerName);
  if (!list) co_return Errorf("resolve ECH config error: {}", list.error());
  cfg.EncryptedClientHelloConfigList = std::move(*list);
  // ECH needs TLS 1.3. Zero is left alone because it means the default, not a version below 1.3.
  if (cfg.MinVersion != 0 && cfg.MinVersion < VersionTLS13) cfg.MinVersion = VersionTLS13;
  if (cfg.MaxVersion != 0 && cfg.MaxVersion < VersionTLS13) cfg.MaxVersion = VersionTLS13;
  co_return Error{};
}

namespace {

// A host name as the public name must be; an IPv4 address (a last label of
// digits, or a hexadecimal one) is not.
bool valid_public_name(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  std::size_t label_start = 0;
  // Runs one step past the end so that the last label is checked by the same branch as those
  // before a dot.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      const std::size_t len = i - label_start;
      // The zero test must come first: it guards the two index reads. In "a..example" the second
      // dot gives i = 2 and label_start = 2, so len is 0.
      if (len == 0 || len > 63 || name[label_start] == '-' || name[i - 1] == '-') return false;
      label_start = i + 1;
      continue;
    }
    const char c = name[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  bool numeric = std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  // For "a.0x7f" the digit test fails on the x, then "7f" passes as hexadecimal and the name is
  // refused.
  if (last.size() > 2 && (last.starts_with("0x") || last.starts_with("0X")))
    numeric = std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return !numeric;
}

constexpr std::string_view kRetryPrefix = "ECH retry configurations: ";

}  // namespace

const Error kECHRejected = Error::Sentinel("tls: server rejected ECH");

Error ECHRejectedError(std::string_view retry_config_list) {
  // The configurations ride along as a cause, in base64, so that they
  // survive the layers that wrap the error.
  std::vector<Error> causes = {kECHRejected};
  if (!retry_config_list.empty())
    causes.push_back(Error::New(std::string(kRetryPrefix) +
                                utils::Base64Encode(retry_config_list)));
  // The text is the sentinel's alone, so the base64 stays out of messages.
  return Error::Wrap(kECHRejected.text(), std::move(causes));
}

namespace {

// Searches depth first and returns the first non-empty list. Base64 that does not decode gives an
// empty string, which callers treat as no retry list.
std::string find_retry_configs(const Error& e) {
  if (e.text().starts_with(kRetryPrefix)) {
    auto bytes = utils::Base64Decode(std::string_view(e.text()).substr(kRetryPrefix.size()), ca::pem::kBodyReading);
    return bytes ? std::move(*bytes) : std::string();
  }
  for (const auto& c : e.causes())
    if (auto r = find_retry_configs(c); !r.empty()) return r;
  return {};
}

}  // namespace

std::string ECHRetryConfigList(const Error& err) {
  // The prefix alone is not enough: the error must also carry the sentinel.
  if (!err.is(kECHRejected)) return {};
  return find_retry_configs(err);
}

Result<pt::EchOffer> SelectECHConfig(std::string_view list) {
  auto configs = ech::ParseECHConfigList(list);
  if (!configs) return Fail(configs.error());
  for (const auto& c : *configs) {
    if (!pt::hpke::SupportedKem(c.KemID) || c.PublicKey.size() != 32) continue;
    if (!valid_public_name(c.PublicName)) continue;
    if (std::any_of(c.Extensions.begin(), c.Extensions.end(), [](const ech::ECHExtension& e) { return (e.Type & 0x8000) != 0; }))
      continue;
    // The configuration's order decides, not ours: {1,2}, {1,3}, {1,1} yields AEAD 3.
    auto suite = std::find_if(c.SymmetricCipherSuite.begin(), c.SymmetricCipherSuite.end(),
                              [](const ech::ECHCipher& s) { return pt::hpke::SupportedSuite(s.KDFID, s.AEADID); });
    if (suite == c.SymmetricCipherSuite.end()) continue;
    pt::EchOffer o;
    // The bytes as received, not a re-encoding: ECH feeds the serialized configuration into HPKE's
    // info, so both sides need identical bytes.
    o.config.assign(c.Raw.begin(), c.Raw.end());
    o.config_id = c.ConfigID;
    o.kdf = suite->KDFID;
    o.aead = suite->AEADID;
    o.public_key.assign(c.PublicKey.begin(), c.PublicKey.end());
    o.max_name_length = c.MaxNameLength;
    o.public_name = c.PublicName;
    return o;
  }
  return Fail(Error::New("tls: no supported ECH configurations"));
}

// The parameters are taken by value so that they live in the coroutine frame across suspensions;
// the retry list changes only this copy of cfg.
Task<Result<ConnPtr>> ECHClientWithRetry(std::function<Task<Result<net::ConnPtr>>()> dial, Config cfg,
                                         std::function<Result<pt::ClientHello>(const Config&)> hello,
                                         Context::Ptr ctx) {
  for (int attempt = 0;; ++attempt) {
    auto raw = co_await dial();
    if (!raw) co_return Fail(raw.error());
    // Built anew for each attempt, from the settings as they now stand.
    auto h = hello(cfg);
    if (!h) {
      (void)(*raw)->Close();
      co_return Fail(h.error());
    }
    auto conn = co_await OwnClient(std::move(*raw), cfg, std::move(*h), ctx);
    // Attempt 0 may lead to attempt 1, whose result is final even if it brings another retry list.
    if (conn || attempt > 0) co_return conn;
    auto retry = ECHRetryConfigList(conn.error());
    if (retry.empty()) co_return conn;
    cfg.EncryptedClientHelloConfigList = std::move(retry);
  }
}

}  // namespace drovane::tls
