#include "platform/quic/crypto.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

#include "platform/crypto/multi_buffer.h"
#include "platform/tls/key_schedule.h"

namespace platform::quic {
namespace {

// RFC 9001 section 5.2, version 1.
constexpr std::uint8_t kInitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                         0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

tls::Hash HashOf(Aead a) { return a == Aead::kAes256Gcm ? tls::Hash::kSha384 : tls::Hash::kSha256; }
std::size_t KeyLen(Aead a) { return a == Aead::kAes128Gcm ? 16 : 32; }

const EVP_CIPHER* AeadCipher(Aead a) {
  switch (a) {
    case Aead::kAes128Gcm: return EVP_aes_128_gcm();
    case Aead::kAes256Gcm: return EVP_aes_256_gcm();
    case Aead::kChacha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CtxPtr NewCtx(const EVP_CIPHER* cipher, const std::uint8_t* key, int enc) {
  CtxPtr c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), cipher, nullptr, key, nullptr, enc) != 1)
    throw std::runtime_error("quic: cipher context");
  return c;
}

// AES-GCM runs through the multi-buffer library's direct calls: the key
// schedule and the hash key's powers are made once per key, and a packet is
// one init, its updates and a finalize. OpenSSL's EVP path re-initialised
// its context and looked its parameters up by name on every packet (about
// 300 ns of a full packet's 750), and the library's kernels use the CPU's
// widest AES and carry-less multiply instructions. The library chooses them
// for the CPU it runs on; on one without AES-NI it has none, and AES-GCM
// stays on OpenSSL's EVP path as ChaCha20-Poly1305 does. The calls are pure
// functions of their arguments, so one manager serves every thread.
const IMB_MGR* GcmLibrary() {
  static const IMB_MGR* const mgr = []() -> const IMB_MGR* {
    const IMB_MGR* m = platform::crypto::MultiBufferLibrary();
    return m && m->gcm128_init && m->gcm256_init ? m : nullptr;
  }();
  return mgr;
}

// One key's schedule and hash powers (about 1 KiB).
struct GcmKey {
  alignas(64) gcm_key_data data;
  ~GcmKey() { OPENSSL_cleanse(&data, sizeof data); }
};

// The calls of one key length.
struct GcmCalls {
  aes_gcm_pre_t pre;
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t enc, dec;
  aes_gcm_enc_dec_finalize_t enc_final, dec_final;
};

GcmCalls CallsFor(const IMB_MGR& m, Aead a) {
  if (a == Aead::kAes128Gcm)
    return {m.gcm128_pre, m.gcm128_init, m.gcm128_enc_update, m.gcm128_dec_update, m.gcm128_enc_finalize,
            m.gcm128_dec_finalize};
  return {m.gcm256_pre, m.gcm256_init, m.gcm256_enc_update, m.gcm256_dec_update, m.gcm256_enc_finalize,
          m.gcm256_dec_finalize};
}

// Runs update(out, in, n) over the payload's runs in order: those between
// the spans in place, the spans from their sources; empty runs are skipped.
template <class Update>
void EachRun(std::uint8_t* payload, std::size_t len, std::span<const SealSpan> spans, Update&& update) {
  std::size_t done = 0;
  auto run = [&](std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    if (n) update(out, in, n);
  };
  for (const SealSpan& s : spans) {
    run(payload + done, payload + done, s.at - done);
    run(payload + s.at, s.src, s.len);
    done = s.at + s.len;
  }
  run(payload + done, payload + done, len - done);
}

}  // namespace

std::optional<Aead> AeadOfSuite(std::uint16_t suite) {
  switch (suite) {
    case 0x1301: return Aead::kAes128Gcm;
    case 0x1302: return Aead::kAes256Gcm;
    case 0x1303: return Aead::kChacha20Poly1305;
    default: return std::nullopt;
  }
}

std::size_t SecretLen(Aead a) { return tls::HashLen(HashOf(a)); }

// Keys serve one direction each, so a key's state is made on its first use:
// an idle connection holds three of them (1-RTT both ways and the next
// receive phase), each needing one, and each is about 1 KiB.
struct PacketAead::Impl {
  Aead aead;
  mutable std::unique_ptr<GcmKey> gcm;  // AES-GCM through the library
  GcmCalls calls{};                     // none: through OpenSSL
  mutable CtxPtr seal, open;  // ChaCha20-Poly1305 (or AES-GCM without the library), through OpenSSL
  std::uint8_t key[32];
  std::uint8_t iv[12];
  ~Impl() { OPENSSL_cleanse(key, sizeof key); }

  bool gcm_suite() const { return calls.init != nullptr; }
  const gcm_key_data& Key() const {
    if (!gcm) {
      gcm = std::make_unique<GcmKey>();
      calls.pre(key, &gcm->data);
    }
    return gcm->data;
  }
  void Nonce(std::uint64_t pn, std::uint8_t* out) const {
    std::memcpy(out, iv, 12);
    for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  }
};

PacketAead::PacketAead(Aead a, ByteView key, ByteView iv) : impl_(std::make_unique<Impl>()) {
  if (key.size() != KeyLen(a) || iv.size() != 12) throw std::invalid_argument("quic: key or iv length");
  impl_->aead = a;
  if (const IMB_MGR* m = GcmLibrary(); m && a != Aead::kChacha20Poly1305) impl_->calls = CallsFor(*m, a);
  std::memcpy(impl_->key, key.data(), key.size());
  std::memcpy(impl_->iv, iv.data(), 12);
}
PacketAead::~PacketAead() = default;
PacketAead::PacketAead(PacketAead&&) noexcept = default;
PacketAead& PacketAead::operator=(PacketAead&&) noexcept = default;

void PacketAead::Seal(std::uint64_t pn, ByteView header, std::uint8_t* payload, std::size_t len,
                      std::span<const SealSpan> spans) const {
  std::uint8_t nonce[12];
  impl_->Nonce(pn, nonce);
  if (impl_->gcm_suite()) {
    const gcm_key_data& k = impl_->Key();
    const GcmCalls& f = impl_->calls;
    gcm_context_data ctx;
    f.init(&k, &ctx, nonce, header.data(), header.size());
    EachRun(payload, len, spans,
            [&](std::uint8_t* out, const std::uint8_t* in, std::size_t n) { f.enc(&k, &ctx, out, in, n); });
    f.enc_final(&k, &ctx, payload + len, kAeadTagLen);
    return;
  }
  if (!impl_->seal) impl_->seal = NewCtx(AeadCipher(impl_->aead), impl_->key, 1);
  EVP_CIPHER_CTX* c = impl_->seal.get();
  int n = 0;
  bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
            EVP_CipherUpdate(c, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1;
  EachRun(payload, len, spans, [&](std::uint8_t* out, const std::uint8_t* in, std::size_t k) {
    if (ok) ok = EVP_CipherUpdate(c, out, &n, in, static_cast<int>(k)) == 1;
  });
  // The tag through a parameter of its own: the control call would build
  // one per packet.
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, payload + len, kAeadTagLen),
                      OSSL_PARAM_construct_end()};
  if (!ok || EVP_CipherFinal_ex(c, payload + len, &n) != 1 || EVP_CIPHER_CTX_get_params(c, tag) != 1)
    throw std::runtime_error("quic: seal");
}

bool PacketAead::Open(std::uint64_t pn, ByteView header, std::uint8_t* payload, std::size_t len) const {
  if (len < kAeadTagLen) return false;
  const std::size_t body = len - kAeadTagLen;
  std::uint8_t nonce[12];
  impl_->Nonce(pn, nonce);
  if (impl_->gcm_suite()) {
    const gcm_key_data& k = impl_->Key();
    const GcmCalls& f = impl_->calls;
    gcm_context_data ctx;
    f.init(&k, &ctx, nonce, header.data(), header.size());
    if (body) f.dec(&k, &ctx, payload, payload, body);
    std::uint8_t tag[kAeadTagLen];
    f.dec_final(&k, &ctx, tag, kAeadTagLen);
    return CRYPTO_memcmp(tag, payload + body, kAeadTagLen) == 0;
  }
  if (!impl_->open) impl_->open = NewCtx(AeadCipher(impl_->aead), impl_->key, 0);
  EVP_CIPHER_CTX* c = impl_->open.get();
  int n = 0;
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, payload + body, kAeadTagLen),
                      OSSL_PARAM_construct_end()};
  return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
         EVP_CipherUpdate(c, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
         EVP_CipherUpdate(c, payload, &n, payload, static_cast<int>(body)) == 1 &&
         EVP_CIPHER_CTX_set_params(c, tag) == 1 && EVP_CipherFinal_ex(c, payload + n, &n) == 1;
}

struct HeaderProtector::Impl {
  CtxPtr ctx;
  bool chacha = false;
};

HeaderProtector::HeaderProtector(Aead a, ByteView hp_key) : impl_(std::make_unique<Impl>()) {
  if (hp_key.size() != KeyLen(a)) throw std::invalid_argument("quic: header key length");
  impl_->chacha = a == Aead::kChacha20Poly1305;
  const EVP_CIPHER* cipher = a == Aead::kAes128Gcm   ? EVP_aes_128_ecb()
                             : a == Aead::kAes256Gcm ? EVP_aes_256_ecb()
                                                     : EVP_chacha20();
  impl_->ctx = NewCtx(cipher, hp_key.data(), 1);
  if (!impl_->chacha) EVP_CIPHER_CTX_set_padding(impl_->ctx.get(), 0);
}
HeaderProtector::~HeaderProtector() = default;
HeaderProtector::HeaderProtector(HeaderProtector&&) noexcept = default;
HeaderProtector& HeaderProtector::operator=(HeaderProtector&&) noexcept = default;

void HeaderProtector::Mask(const std::uint8_t* sample, std::uint8_t* mask) const {
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  int n = 0;
  if (impl_->chacha) {
    // The sample is the block counter (little-endian) and the nonce, which
    // is the 16-byte IV OpenSSL's ChaCha20 takes.
    static constexpr std::uint8_t kZeros[5] = {};
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, sample, 1) != 1 ||
        EVP_CipherUpdate(c, mask, &n, kZeros, 5) != 1)
      throw std::runtime_error("quic: header mask");
    return;
  }
  std::uint8_t block[16];
  if (EVP_CipherUpdate(c, block, &n, sample, 16) != 1) throw std::runtime_error("quic: header mask");
  std::memcpy(mask, block, 5);
}

KeyMaterial DeriveKeys(Aead a, ByteView secret) {
  const tls::Hash h = HashOf(a);
  return {tls::HkdfExpandLabel(h, secret, "quic key", {}, KeyLen(a)), tls::HkdfExpandLabel(h, secret, "quic iv", {}, 12),
          tls::HkdfExpandLabel(h, secret, "quic hp", {}, KeyLen(a))};
}

Bytes NextSecret(Aead a, ByteView secret) {
  return tls::HkdfExpandLabel(HashOf(a), secret, "quic ku", {}, SecretLen(a));
}

DirectionKeys DirectionKeys::FromSecret(Aead a, ByteView secret) {
  KeyMaterial m = DeriveKeys(a, secret);
  return DirectionKeys{a, Bytes(secret.begin(), secret.end()), m.hp, PacketAead(a, m.key, m.iv),
                       HeaderProtector(a, m.hp)};
}

DirectionKeys DirectionKeys::Next() const {
  Bytes next = NextSecret(aead, secret);
  KeyMaterial m = DeriveKeys(aead, next);
  return DirectionKeys{aead, std::move(next), hp_key, PacketAead(aead, m.key, m.iv), HeaderProtector(aead, hp_key)};
}

InitialSecrets DeriveInitialSecrets(ByteView client_dcid) {
  const Bytes initial = tls::HkdfExtract(tls::Hash::kSha256, kInitialSalt, client_dcid);
  return {tls::HkdfExpandLabel(tls::Hash::kSha256, initial, "client in", {}, 32),
          tls::HkdfExpandLabel(tls::Hash::kSha256, initial, "server in", {}, 32)};
}

}  // namespace platform::quic
