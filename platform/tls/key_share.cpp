/*
 * Makes a key pair for one TLS key-exchange group and later combines it with a peer's public bytes
 * into a shared secret. Make stores the private key, the encoded public bytes and, for the hybrid
 * group, an ML-KEM secret; Shared then picks its path from the stored group_. The hybrid puts
 * ML-KEM first and X25519 second, and that order holds in the private key, the public bytes, the
 * peer's share and the result. Each object owns its EVP_PKEY, which moves hand over.
 */
#include "platform/tls/key_share.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "platform/crypto/mlkem.h"

namespace platform::tls {

namespace {

EVP_PKEY* pk(void* p) { return static_cast<EVP_PKEY*>(p); }

// Null means the group is not an EC curve. SupportedGroup and Make both rely on that, so a curve
// added here is accepted by both.
const char* curve_name(std::uint16_t g) {
  switch (static_cast<NamedGroup>(g)) {
    case NamedGroup::kSecp256r1: return "P-256";
    case NamedGroup::kSecp384r1: return "P-384";
    default: return nullptr;
  }
}

}  // namespace

bool SupportedGroup(std::uint16_t group) {
  return group == static_cast<std::uint16_t>(NamedGroup::kX25519) ||
         group == static_cast<std::uint16_t>(NamedGroup::kX25519MlKem768) || curve_name(group) != nullptr;
}

KeyShare::KeyShare(KeyShare&& o) noexcept
    : group_(o.group_), pkey_(o.pkey_), public_(std::move(o.public_)), mlkem_secret_(std::move(o.mlkem_secret_)) {
  // The destructor of o still runs, so without this the same key would be freed twice;
  // EVP_PKEY_free accepts null.
  o.pkey_ = nullptr;
}

KeyShare& KeyShare::operator=(KeyShare&& o) noexcept {
  // Without this test a self-assignment would free the key it is about to keep.
  if (this != &o) {
    EVP_PKEY_free(pk(pkey_));
    group_ = o.group_;
    pkey_ = o.pkey_;
    public_ = std::move(o.public_);
    mlkem_secret_ = std::move(o.mlkem_secret_);
    o.pkey_ = nullptr;
  }
  return *this;
}

KeyShare::~KeyShare() {
  EVP_PKEY_free(pk(pkey_));
  OPENSSL_cleanse(mlkem_secret_.data(), mlkem_secret_.size());
}

Result<KeyShare> KeyShare::Make(std::uint16_t group, ByteView private_key) {
  KeyShare k;
  k.group_ = group;
  EVP_PKEY* key = nullptr;
  Bytes mlkem_public;
  if (group == static_cast<std::uint16_t>(NamedGroup::kX25519MlKem768)) {
    // ML-KEM-768's encapsulation key, then X25519's public key.
    if (!private_key.empty() && private_key.size() != 96) return Fail(Alert::kInternalError, "bad hybrid private key");
    // The first 64 bytes seed ML-KEM and the 32 at offset 64 go to X25519 below; the size test (64
    // + 32 = 96) keeps both reads in range.
    auto kp = private_key.empty() ? platform::crypto::MlKem768KeyGen()
                                  : platform::crypto::MlKem768KeyGen(private_key.first<64>());
    mlkem_public.assign(kp.public_key.begin(), kp.public_key.end());
    k.mlkem_secret_.assign(kp.secret_key.begin(), kp.secret_key.end());
    // k holds its own copy by now, so the one in kp is wiped.
    OPENSSL_cleanse(kp.secret_key.data(), kp.secret_key.size());
    key = private_key.empty() ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                              : EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data() + 64, 32);
  } else if (group == static_cast<std::uint16_t>(NamedGroup::kX25519)) {
    // A raw X25519 key that is not 32 bytes makes OpenSSL return null, which ends in the key
    // generation failure below.
    key = private_key.empty() ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                              : EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                                             private_key.size());
  } else if (const char* curve = curve_name(group)) {
    if (!private_key.empty()) return Fail(Alert::kInternalError, "fixed private keys are for X25519 only");
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  } else {
    return Fail(Alert::kInternalError, "unsupported group");
  }
  if (!key) return Fail(Alert::kInternalError, "key generation failed");
  // From here k owns the key, so the failure return below frees it through the destructor.
  k.pkey_ = key;
  unsigned char* pub = nullptr;
  std::size_t len = EVP_PKEY_get1_encoded_public_key(key, &pub);
  if (len == 0) return Fail(Alert::kInternalError, "public key encoding failed");
  // Empty except for the hybrid, whose public bytes come to 1184 + 32 = 1216.
  k.public_ = std::move(mlkem_public);
  k.public_.insert(k.public_.end(), pub, pub + len);
  OPENSSL_free(pub);
  return k;
}

Result<Bytes> KeyShare::Shared(ByteView peer) const {
  Bytes prefix;  // the hybrid's ML-KEM secret comes first
  if (group_ == static_cast<std::uint16_t>(NamedGroup::kX25519MlKem768)) {
    // An ML-KEM-768 ciphertext is 1088 bytes, so a hybrid share must be exactly 1120; the split
    // below relies on it.
    if (peer.size() != platform::crypto::kMlKem768CiphertextLen + 32)
      return Fail(Alert::kIllegalParameter, "bad X25519MLKEM768 key share");
    auto ss = platform::crypto::MlKem768Decapsulate(mlkem_secret_, peer.first(platform::crypto::kMlKem768CiphertextLen));
    if (!ss) return Fail(Alert::kIllegalParameter, "bad X25519MLKEM768 key share");
    prefix.assign(ss->begin(), ss->end());
    // What is left is the 32-byte X25519 key, so the hybrid goes on through the same branch as a
    // plain X25519 share.
    peer = peer.subspan(platform::crypto::kMlKem768CiphertextLen);
  }
  EVP_PKEY* theirs = nullptr;
  if (group_ == static_cast<std::uint16_t>(NamedGroup::kX25519) ||
      group_ == static_cast<std::uint16_t>(NamedGroup::kX25519MlKem768)) {
    if (peer.size() != 32) return Fail(Alert::kIllegalParameter, "bad X25519 key share");
    theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  } else {
    // Only uncompressed points are allowed in TLS 1.3.
    if (peer.empty() || peer[0] != 4) return Fail(Alert::kIllegalParameter, "bad EC key share");
    // An encoded point can only be read against a curve, so the parameters are copied from our own
    // key before the point is set.
    theirs = EVP_PKEY_new();
    if (theirs && (EVP_PKEY_copy_parameters(theirs, pk(pkey_)) <= 0 ||
                   EVP_PKEY_set1_encoded_public_key(theirs, peer.data(), peer.size()) <= 0)) {
      EVP_PKEY_free(theirs);
      theirs = nullptr;
    }
  }
  if (!theirs) return Fail(Alert::kIllegalParameter, "bad key share");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk(pkey_), nullptr);
  Bytes out;
  std::size_t len = 0;
  // Deriving into null only asks for the size; the second call writes the secret and may lower
  // len, hence the second resize.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, theirs) > 0 &&
            EVP_PKEY_derive(ctx, nullptr, &len) > 0;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_derive(ctx, out.data(), &len) > 0;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  if (!ok) return Fail(Alert::kIllegalParameter, "key agreement failed");
  // X25519 with a low-order point gives all zeros.
  bool zero = true;
  // An empty result also leaves zero true and is refused.
  for (auto b : out) zero = zero && b == 0;
  if (zero) return Fail(Alert::kIllegalParameter, "key agreement gave zeros");
  // Only the hybrid has a prefix: its result is 32 ML-KEM bytes, then 32 X25519 bytes. The X25519
  // part has been copied by then, so out is wiped.
  if (!prefix.empty()) {
    prefix.insert(prefix.end(), out.begin(), out.end());
    OPENSSL_cleanse(out.data(), out.size());
    return prefix;
  }
  return out;
}

// Works from pkey_ alone and leaves the ML-KEM secret out, so a hybrid share gives just its
// 32-byte X25519 result here. The size is fixed, so it derives straight into 32 bytes without
// asking for the length first.
Result<Bytes> KeyShare::X25519Shared(ByteView peer) const {
  if (group_ != static_cast<std::uint16_t>(NamedGroup::kX25519) &&
      group_ != static_cast<std::uint16_t>(NamedGroup::kX25519MlKem768))
    return Fail(Alert::kInternalError, "not an X25519 share");
  if (peer.size() != 32) return Fail(Alert::kIllegalParameter, "bad X25519 key share");
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  if (!theirs) return Fail(Alert::kIllegalParameter, "bad X25519 key share");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk(pkey_), nullptr);
  Bytes out(32);
  std::size_t len = out.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, theirs) > 0 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  if (!ok) return Fail(Alert::kIllegalParameter, "key agreement failed");
  return out;
}

}  // namespace platform::tls
