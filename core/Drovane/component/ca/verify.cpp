/*
 * Checks a leaf certificate against a store of roots with OpenSSL and turns the outcome into an
 * Error. One store context carries the whole run: purpose, host flags, time and name are set on
 * its parameters first, since X509_verify_cert reads them, and then either the built chain or the
 * error code is taken from that same context.
 */
#include <openssl/x509v3.h>

#include "common/netip/netip.h"
#include "component/ca/native.h"
#include "component/ca/ossl.h"

namespace drovane::ca {

namespace {

bool IsIPLiteral(std::string_view s) {
  return netip::Addr::Parse(s).has_value();
}

}  // namespace

Error VerifyChain(X509_STORE* roots, X509* leaf, STACK_OF(X509) * intermediates, const VerifyOptions& opts,
                  std::vector<Der>* verified) {
  if (roots == nullptr || leaf == nullptr) return Error::New("x509: certificate signed by unknown authority");
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf, intermediates) != 1) {
    return Error::New(fmt::format("x509: {}", ossl::LastError("verification setup failed")));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Every pool member is an anchor, as a pool of roots means "trust these".
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, opts.ClientAuth ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
  // Only subject alternative names count, never the common name, and a wildcard must fill its
  // whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // A zero time point means unset; OpenSSL then checks validity against the current time.
  if (opts.Time.time_since_epoch().count() != 0) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(opts.Time));
  }
  std::string name(opts.DNSName);
  if (!name.empty()) {
    if (IsIPLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      // A trailing dot marks an absolute DNS name, which certificates do not carry: "example.com."
      // is matched as "example.com".
      if (name.back() == '.') name.pop_back();
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  int ok = X509_verify_cert(ctx.get());
  if (ok == 1) {
    if (verified) {
      verified->clear();
      // The chain runs from the leaf upwards and still belongs to ctx, so it is converted before
      // ctx goes away. On failure the caller's list stays as it was.
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
      for (int i = 0; chain && i < sk_X509_num(chain); ++i) verified->push_back(ToDer(sk_X509_value(chain, i)));
    }
    ERR_clear_error();
    return {};
  }
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Error::New("x509: certificate signed by unknown authority");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error::New(fmt::format("x509: certificate is not valid for {}", name));
    default:
      return Error::New(fmt::format("x509: {}", X509_verify_cert_error_string(code)));
  }
}

}  // namespace drovane::ca
