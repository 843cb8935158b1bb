/*
 * Checks a server by a pinned SHA-256 instead of a set of roots. NewFingerprintVerifier validates
 * and decodes the pin once and returns a function that owns its copies and can be called again and
 * again. That function hashes the sent certificates in order and acts on the first match: a match
 * on the leaf is enough, while one further up starts a chain check with that certificate as the
 * sole anchor.
 */
#include "component/ca/fingerprint.h"

#include <algorithm>
#include <array>

#include "common/utils/hex.h"
#include "component/ca/native.h"
#include "component/ca/ossl.h"

namespace drovane::ca {

const Error kFingerprintMismatch = Error::Sentinel("certificate fingerprints do not match");

namespace {

// Browser-fingerprint names that belong in client-fingerprint.
constexpr std::string_view kBrowserNames[] = {"qq",     "360",    "ios",     "edge",    "chrome",
                                              "random", "safari", "android", "firefox", "randomized"};

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CalculateFingerprint(std::span<const std::uint8_t> der) {
  std::uint8_t sum[32];
  ossl::Sha256(der, sum);
  return utils::HexEncode(sum);
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, TimeSource clock) {
  if (std::find(std::begin(kBrowserNames), std::end(kBrowserNames), fingerprint) != std::end(kBrowserNames)) {
    return Fail(Error::New(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
        "`client-fingerprint`"));
  }
  // The colon form has 95 characters; dropping its 31 colons leaves the 64 digits that decode to
  // 32 bytes. White space is trimmed only at the ends.
  std::string text;
  text.reserve(fingerprint.size());
  for (char c : fingerprint)
    if (c != ':') text.push_back(c);
  auto pin = utils::HexDecode(TrimSpace(text));
  if (!pin) return Fail(Errorf("fingerprint string decode error: {}", pin.error()));
  if (pin->size() != 32) return Fail(Error::New("fingerprint string length error,need sha256 fingerprint"));

  std::array<std::uint8_t, 32> want;
  std::copy(pin->begin(), pin->end(), want.begin());
  return FingerprintVerifier([want, clock = std::move(clock)](const std::vector<Der>& certs,
                                                             std::string_view server_name) -> Error {
    for (std::size_t i = 0; i < certs.size(); ++i) {
      std::array<std::uint8_t, 32> sum;
      ossl::Sha256(certs[i], sum.data());
      if (sum != want) continue;
      // The leaf itself is pinned, so name, dates and issuer are not looked at.
      if (i == 0) return {};
      // A pinned issuer vouches only for a leaf that chains to it for this name.
      auto leaf = ossl::ParseDer(certs[0]);
      auto anchor = ossl::ParseDer(certs[i]);
      if (!leaf || !anchor) return Error::New("x509: malformed certificate");
      ossl::StorePtr roots(X509_STORE_new());
      X509_STORE_add_cert(roots.get(), anchor.get());
      ossl::StackPtr inter(sk_X509_new_null());
      // Offers everything from the leaf's issuer up to the pinned certificate and ignores what was
      // sent after it. For leaf, intermediate and a pinned root, i is 2 and the stack gets entries
      // 1 and 2.
      for (std::size_t k = 1; k <= i; ++k) {
        auto c = ossl::ParseDer(certs[k]);
        if (!c) return Error::New("x509: malformed certificate");
        sk_X509_push(inter.get(), c.release());
      }
      VerifyOptions opts;
      opts.DNSName = server_name;
      // The clock is asked at each such check, not when the verifier is made.
      opts.Time = clock ? clock() : std::chrono::system_clock::now();
      return VerifyChain(roots.get(), leaf.get(), inter.get(), opts);
    }
    // An empty list ends here too.
    return kFingerprintMismatch;
  });
}

}  // namespace drovane::ca
