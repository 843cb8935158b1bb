/*
 * Turns PEM and DER input into certificate pools and key pairs on top of OpenSSL. A pool takes a
 * certificate through hash, lookup, parse and insert, so a repeated one costs only its SHA-256,
 * and NativeStore gives verification the store that results. A key pair goes from files through
 * ReadFile to ParseKeyPair and is handed out as a const object. After failed parses and after
 * store inserts the thread's OpenSSL error queue is cleared, so that a stale entry is not taken
 * for the cause of a later failure.
 */
#include "component/ca/cert.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <array>
#include <mutex>
#include <set>

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "component/ca/native.h"
#include "component/ca/ossl.h"
#include "component/ca/pem.h"

namespace drovane::ca {

// ---- OpenSSL helpers ----

namespace ossl {

// Accepts exactly one certificate. d2i_X509 moves p past what it consumed, so p must land on the
// end: a 700-byte certificate with 1 byte behind it leaves p at 700 of 701 and gives null, as does
// empty input.
X509Ptr ParseDer(std::span<const std::uint8_t> der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

// Uses up the calling thread's error queue, so a second call in a row gives the fallback, as does
// a code without a reason text.
std::string LastError(std::string_view fallback) {
  // The earliest entry is the root cause; the rest only add context.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(first);
  if (reason == nullptr) return std::string(fallback);
  return reason;
}

void Sha256(std::span<const std::uint8_t> in, std::uint8_t out[32]) { SHA256(in.data(), in.size(), out); }

}  // namespace ossl

Der ToDer(X509* cert) {
  Der out;
  // The first call only measures. The second writes and moves its pointer forward, which is why it
  // gets the copy p; an encoding failure comes back as an empty vector.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// ---- CertPool ----

struct CertPool::Impl {
  // store, certs and seen describe one set and are updated under mu: the store serves
  // verification, certs keeps the order of addition, and seen holds the SHA-256 sums that reveal
  // repeats.
  ossl::StorePtr store{X509_STORE_new()};
  mutable std::mutex mu;
  std::vector<ossl::X509Ptr> certs;
  std::set<std::array<std::uint8_t, 32>> seen;

  using Sum = std::array<std::uint8_t, 32>;
  static Sum SumOf(std::span<const std::uint8_t> der) {
    Sum sum;
    ossl::Sha256(der, sum.data());
    return sum;
  }
  bool Holds(const Sum& sum) const {
    std::lock_guard lk(mu);
    return seen.contains(sum);
  }

  // Takes the certificate; false when it was already there.
  bool Add(ossl::X509Ptr cert, const Sum& sum) {
    std::lock_guard lk(mu);
    // This insert settles repeats: callers ask Holds first and the lock is released in between, so
    // two threads may both arrive with the same certificate, and the second one stops here.
    if (!seen.insert(sum).second) return false;
    // libcrypto fills a certificate's extension cache on first use; doing it
    // here, before the store is shared, keeps concurrent verifications from
    // racing to fill it.
    X509_check_purpose(cert.get(), -1, 0);
    X509_STORE_add_cert(store.get(), cert.get());
    ERR_clear_error();
    certs.push_back(std::move(cert));
    return true;
  }
};

CertPool::CertPool() : impl_(std::make_unique<Impl>()) {}
CertPool::~CertPool() = default;

std::shared_ptr<CertPool> CertPool::New() { return std::shared_ptr<CertPool>(new CertPool()); }

// True means that the text held at least one usable certificate, even one already in the pool, so
// a text of nothing but repeats succeeds without adding.
bool CertPool::AppendCertsFromPEM(std::string_view text) {
  bool ok = false;
  for (auto& block : pem::DecodeAll(text)) {
    if (block.Type != "CERTIFICATE" || !block.Headers.empty()) continue;
    // Parsing is the costly part (the system's store lists most roots
    // twice): a certificate already here is not parsed again.
    const auto sum = Impl::SumOf(block.Bytes);
    if (impl_->Holds(sum)) {
      ok = true;
      continue;
    }
    auto cert = ossl::ParseDer(block.Bytes);
    if (!cert) continue;
    impl_->Add(std::move(cert), sum);
    ok = true;
  }
  return ok;
}

Status CertPool::AddCertDER(std::span<const std::uint8_t> der) {
  // The sum covers the whole input, so a known certificate with extra bytes behind it is not found
  // here and goes on to ParseDer, which refuses it.
  const auto sum = Impl::SumOf(der);
  if (impl_->Holds(sum)) return {};
  auto cert = ossl::ParseDer(der);
  if (!cert) return Fail(Error::New("x509: malformed certificate"));
  impl_->Add(std::move(cert), sum);
  return {};
}

std::shared_ptr<CertPool> CertPool::Clone() const {
  auto out = New();
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->certs) {
    // Both pools share the X509 objects, and this reference belongs to the new certs entry. out is
    // still private to this call, so locking the source is enough.
    X509_up_ref(c.get());
    X509_STORE_add_cert(out->impl_->store.get(), c.get());
    out->impl_->certs.emplace_back(c.get());
  }
  out->impl_->seen = impl_->seen;
  ERR_clear_error();
  return out;
}

std::size_t CertPool::Size() const {
  std::lock_guard lk(impl_->mu);
  return impl_->certs.size();
}

std::vector<Der> CertPool::Certificates() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Der> out;
  out.reserve(impl_->certs.size());
  for (auto& c : impl_->certs) out.push_back(ToDer(c.get()));
  return out;
}

// Hands out a borrowed pointer without taking mu; it is valid only while the pool lives.
X509_STORE* NativeStore(const CertPool& pool) noexcept { return pool.impl().store.get(); }

// ---- Certificate ----

struct Certificate::Impl {
  std::vector<Der> der;
  ossl::X509Ptr leaf;
  ossl::StackPtr intermediates{sk_X509_new_null()};
  ossl::PkeyPtr key;
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

const std::vector<Der>& Certificate::Chain() const noexcept { return impl_->der; }

// This pointer and the two below are borrowed: the Certificate must outlive their use, and the
// caller does not free them.
X509* NativeLeaf(const Certificate& cert) noexcept { return cert.impl().leaf.get(); }
STACK_OF(X509) * NativeIntermediates(const Certificate& cert) noexcept { return cert.impl().intermediates.get(); }
EVP_PKEY* NativeKey(const Certificate& cert) noexcept { return cert.impl().key.get(); }

namespace {

bool IsKeyType(const std::string& type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

}  // namespace

Result<CertificatePtr> Certificate::ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  bool skipped_key = false;
  bool saw_begin = false;
  for (auto& block : pem::DecodeAll(cert_pem, &saw_begin)) {
    if (block.Type == "CERTIFICATE") {
      impl->der.push_back(std::move(block.Bytes));
    } else if (IsKeyType(block.Type)) {
      skipped_key = true;
    }
  }
  // The messages tell apart swapped inputs, input without any PEM, and PEM that only has blocks of
  // other types.
  if (impl->der.empty()) {
    if (skipped_key)
      return Fail(Error::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
          "have been switched"));
    if (!saw_begin) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
    return Fail(Error::New("tls: failed to find \"CERTIFICATE\" PEM block in certificate input"));
  }
  for (std::size_t i = 0; i < impl->der.size(); ++i) {
    auto cert = ossl::ParseDer(impl->der[i]);
    if (!cert) return Fail(Error::New("x509: malformed certificate"));
    if (i == 0) {
      impl->leaf = std::move(cert);
    } else {
      sk_X509_push(impl->intermediates.get(), cert.release());
    }
  }

  const pem::Block* key_block = nullptr;
  bool skipped_cert = false;
  // Kept in a variable because key_block points into it until the key is decoded. The first key
  // block wins and ends the search.
  auto key_blocks = pem::DecodeAll(key_pem, &saw_begin);
  for (auto& block : key_blocks) {
    if (IsKeyType(block.Type)) {
      key_block = &block;
      break;
    }
    if (block.Type == "CERTIFICATE") skipped_cert = true;
  }
  if (key_block == nullptr) {
    if (skipped_cert) return Fail(Error::New("tls: found a certificate rather than a key in the PEM for the private key"));
    if (!saw_begin) return Fail(Error::New("tls: failed to find any PEM data in key input"));
    return Fail(Error::New("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"));
  }
  const unsigned char* p = key_block->Bytes.data();
  impl->key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->Bytes.size())));
  if (!impl->key) {
    ERR_clear_error();
    return Fail(Error::New("tls: failed to parse private key"));
  }
  // Only the first certificate is compared with the key, so a file that lists an intermediate
  // before its leaf fails here even though the right leaf follows.
  if (X509_check_private_key(impl->leaf.get(), impl->key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl)));
}

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read before another call can change it. Lowering the first letter gives messages
    // such as "open a.pem: no such file or directory".
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail(Errorf("open {}: {}", path, why));
  }
  // A folder opens but its first read throws (EISDIR) instead of failing.
  std::string data;
  try {
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return Fail(Errorf("read {}: is a directory or cannot be read", path));
  }
  if (in.bad()) return Fail(Errorf("read {}: input/output error", path));
  return data;
}

}  // namespace

Result<CertificatePtr> Certificate::LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(key_file);
  if (!key) return Fail(key.error());
  return ParseKeyPair(*cert, *key);
}

namespace detail {
Result<std::string> ReadWholeFile(const std::string& path) { return ReadFile(path); }
}  // namespace detail

}  // namespace drovane::ca
