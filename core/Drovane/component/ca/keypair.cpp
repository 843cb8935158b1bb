#include "component/ca/keypair.h"

#include <chrono>
#include <shared_mutex>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/fswatch/fswatch.h"
#include "constant/path/path.h"
#include "component/ca/fingerprint.h"
#include "component/ca/native.h"
#include "component/ca/ossl.h"
#include "component/ca/pem.h"

namespace drovane::ca {

namespace {

Error CombinedError(const Error& inline_err, const Error& path_err) {
  return Errorf("parse certificate failed, maybe format error:{}, or path error: {}", inline_err, path_err);
}

// A pair from two files, replaced whenever a reload of both succeeds.
class WatchedPair : public std::enable_shared_from_this<WatchedPair> {
 public:
  WatchedPair(std::string cert_path, std::string key_path, CertificatePtr first)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)), current_(std::move(first)) {}
  ~WatchedPair() {
    if (watcher_) watcher_->Close();
  }

  // Without a watcher the first pair is served for good. The watcher's task
  // runs on an io thread; the files are read on the blocking pool.
  void Watch() {
    std::weak_ptr<WatchedPair> weak = weak_from_this();
    auto on_change = [weak](const std::string&) -> Task<void> {
      auto self = weak.lock();
      if (!self) co_return;
      auto reload = [self] { self->Reload(); };
      co_await offload(std::move(reload));
    };
    fswatch::Options options;
    options.creation = true;
    options.log_tag = "[TLS]";
    auto w = fswatch::Watcher::Start(io_pool().next(), {cert_path_, key_path_}, std::move(on_change),
                                     std::move(options));
    if (w) watcher_ = std::move(*w);
  }

  CertificatePtr Get() const {
    std::shared_lock lk(mu_);
    return current_;
  }

 private:
  void Reload() {
    auto pair = Certificate::LoadKeyPair(cert_path_, key_path_);
    if (!pair) return;  // a half-written or broken pair keeps the previous one
    std::unique_lock lk(mu_);
    current_ = std::move(*pair);
  }

  const std::string cert_path_, key_path_;
  mutable std::shared_mutex mu_;
  CertificatePtr current_;
  std::shared_ptr<fswatch::Watcher> watcher_;
};

}  // namespace

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key) {
  std::string cert_text(certificate), key_text(private_key);
  if (cert_text.empty() && private_key.empty()) {
    auto fresh = NewRandomTLSKeyPair(KeyPairTypeRSA);
    if (!fresh) return Fail(fresh.error());
    cert_text = std::move(fresh->Certificate);
    key_text = std::move(fresh->PrivateKey);
  }
  auto inline_pair = Certificate::ParseKeyPair(cert_text, key_text);
  if (inline_pair) {
    CertificatePtr pair = std::move(*inline_pair);
    return KeyPairLoader([pair]() -> Result<CertificatePtr> { return pair; });
  }
  const auto& paths = constant::Path();
  auto cert_path = paths.Resolve(cert_text);
  auto key_path = paths.Resolve(key_text);
  Error path_err;
  if (!paths.IsSafePath(cert_path)) {
    path_err = paths.ErrNotSafePath(cert_path);
  } else if (!paths.IsSafePath(key_path)) {
    path_err = paths.ErrNotSafePath(key_path);
  } else {
    auto loaded = Certificate::LoadKeyPair(cert_path, key_path);
    if (loaded) {
      auto watched = std::make_shared<WatchedPair>(cert_path, key_path, std::move(*loaded));
      watched->Watch();
      return KeyPairLoader([watched]() -> Result<CertificatePtr> { return watched->Get(); });
    }
    path_err = loaded.error();
  }
  return Fail(CombinedError(inline_pair.error(), path_err));
}

Result<CertPoolPtr> LoadCertificates(std::string_view certificate) {
  auto pool = CertPool::New();
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  auto inline_err = Errorf("invalid certificate: {}", certificate);
  const auto& paths = constant::Path();
  auto path = paths.Resolve(certificate);
  Error path_err;
  if (!paths.IsSafePath(path)) {
    path_err = paths.ErrNotSafePath(path);
  } else {
    auto data = detail::ReadWholeFile(path);
    if (data) {
      // A readable file without certificates gives the empty pool.
      pool->AppendCertsFromPEM(*data);
      return pool;
    }
    path_err = data.error();
  }
  return Fail(CombinedError(inline_err, path_err));
}

namespace {

ossl::PkeyPtr GenerateKey(std::string_view kind) {
  ossl::PkeyCtxPtr ctx;
  if (kind == KeyPairTypeP256 || kind == KeyPairTypeP384) {
    ctx.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
    int nid = kind == KeyPairTypeP256 ? NID_X9_62_prime256v1 : NID_secp384r1;
    if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), nid) != 1) return nullptr;
    // Named-curve encoding, as every TLS stack expects.
    if (EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) != 1) return nullptr;
  } else if (kind == KeyPairTypeED25519) {
    ctx.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
  } else {
    ctx.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1) return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return nullptr;
  return ossl::PkeyPtr(key);
}

// The digest that goes with the key, as TLS stacks sign: SHA-384 for P-384,
// none for Ed25519, SHA-256 otherwise.
const EVP_MD* DigestFor(std::string_view kind) {
  if (kind == KeyPairTypeP384) return EVP_sha384();
  if (kind == KeyPairTypeED25519) return nullptr;
  return EVP_sha256();
}

}  // namespace

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  auto fail = [](std::string_view what) { return Fail(Errorf("{}: {}", what, ossl::LastError("failed"))); };
  auto key = GenerateKey(key_type);
  if (!key) return fail("generate key");

  ossl::X509Ptr cert(X509_new());
  if (!cert) return fail("new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  constexpr long kYear = 365L * 24 * 60 * 60;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kYear);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kYear);
  // Subject and issuer stay empty names: the template has none.
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("set public key");
  if (X509_sign(cert.get(), key.get(), DigestFor(key_type)) <= 0) return fail("sign certificate");

  auto der = ToDer(cert.get());
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("encode private key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::span<const std::uint8_t> pkcs8(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));

  RandomKeyPair out;
  out.Certificate = pem::Encode("CERTIFICATE", der);
  out.PrivateKey = pem::Encode("PRIVATE KEY", pkcs8);
  out.Fingerprint = CalculateFingerprint(der);
  return out;
}

}  // namespace drovane::ca
