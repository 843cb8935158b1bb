#include "transport/vless/encryption/common.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto/blake3.h"
#include "platform/crypto/poly1305_keys.h"

namespace drovane::transport::vless::encryption {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CtxPtr newCtx(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, int enc) {
  CtxPtr c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), cipher, nullptr, key, iv, enc) != 1)
    throw std::runtime_error("vless encryption: cipher context");
  return c;
}

std::string_view asText(std::span<const std::uint8_t> p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// Room for the largest record the peer may send and the bytes behind it.
constexpr std::size_t kReadRoom = 32768;
// A stream that filled its last read gets the pool's largest block, read to
// whole full records: a read that ends inside a record leaves its front to
// be moved to the buffer's start before the rest fits (some 8 KiB a 32 KiB
// read when every record is full).
constexpr std::size_t kBusyReadRoom = 65536;
constexpr std::size_t kFullRecord = 5 + 8192 + 16;

// The room of one read of a record stream, cut to end where a record would
// end were the records from `need` on full ones; `room` itself when that
// leaves less than an ordinary read. need is at least a header, have the
// bytes of it already held.
std::size_t wholeRecords(std::size_t room, std::size_t need, std::size_t have) noexcept {
  const std::size_t first = (need == 5 ? kFullRecord : need) - std::min(have, need);
  if (room < first) return room;
  const std::size_t cut = first + (room - first) / kFullRecord * kFullRecord;
  return cut >= kReadRoom ? cut : room;
}

// The library's implementations, fetched once: a cipher named by its
// legacy constant is looked up again at every set-up with a key.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* legacy) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : legacy;
}

const EVP_CIPHER* aeadCipher(bool use_aes) {
  static const EVP_CIPHER* const gcm = fetched("AES-256-GCM", EVP_aes_256_gcm());
  static const EVP_CIPHER* const chacha = fetched("ChaCha20-Poly1305", EVP_chacha20_poly1305());
  return use_aes ? gcm : chacha;
}

// The cipher's own implementation, called without the library's generic
// layer: there each set-up with a nonce asks the implementation for its
// nonce length again, and each tag goes through a control call translated
// into parameters, about a tenth of a ChaCha20-Poly1305 record's time.
struct Direct {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set = nullptr;
  bool complete() const {
    return provctx && newctx && einit && dinit && update && final && freectx && get && set;
  }
};

// Calls take with each function of the implementation in prov's table for
// operation op whose first name is_a accepts.
template <class IsA, class Take>
void lookUp(const OSSL_PROVIDER* prov, int op, IsA is_a, Take take) {
  if (!prov) return;
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, op, &no_cache);
  for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; ++a) {
    const std::string_view names(a->algorithm_names);
    if (!is_a(std::string(names.substr(0, names.find(':'))).c_str())) continue;
    for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) take(*f);
    break;
  }
  if (algs) OSSL_PROVIDER_unquery_operation(prov, op, algs);
}

// The implementation behind cipher in its provider's table; empty when the
// provider does not offer every function (the generic layer is used then).
Direct directOf(const EVP_CIPHER* cipher) {
  Direct d;
  const OSSL_PROVIDER* prov = cipher ? EVP_CIPHER_get0_provider(cipher) : nullptr;
  lookUp(
      prov, OSSL_OP_CIPHER, [&](const char* name) { return EVP_CIPHER_is_a(cipher, name) == 1; },
      [&](const OSSL_DISPATCH& f) {
        switch (f.function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX: d.newctx = OSSL_FUNC_cipher_newctx(&f); break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT: d.einit = OSSL_FUNC_cipher_encrypt_init(&f); break;
          case OSSL_FUNC_CIPHER_DECRYPT_INIT: d.dinit = OSSL_FUNC_cipher_decrypt_init(&f); break;
          case OSSL_FUNC_CIPHER_UPDATE: d.update = OSSL_FUNC_cipher_update(&f); break;
          case OSSL_FUNC_CIPHER_FINAL: d.final = OSSL_FUNC_cipher_final(&f); break;
          case OSSL_FUNC_CIPHER_FREECTX: d.freectx = OSSL_FUNC_cipher_freectx(&f); break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: d.get = OSSL_FUNC_cipher_get_ctx_params(&f); break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: d.set = OSSL_FUNC_cipher_set_ctx_params(&f); break;
          default: break;
        }
      });
  if (prov) d.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  return d.complete() ? d : Direct{};
}

// Poly1305's own functions, as Direct is for a cipher.
struct DirectMac {
  void* provctx = nullptr;
  OSSL_FUNC_mac_newctx_fn* newctx = nullptr;
  OSSL_FUNC_mac_init_fn* init = nullptr;
  OSSL_FUNC_mac_update_fn* update = nullptr;
  OSSL_FUNC_mac_final_fn* final = nullptr;
  OSSL_FUNC_mac_freectx_fn* freectx = nullptr;
  bool complete() const { return provctx && newctx && init && update && final && freectx; }
};

DirectMac poly1305() {
  DirectMac d;
  // Never freed: it keeps the provider of the functions found loaded.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  const OSSL_PROVIDER* prov = mac ? EVP_MAC_get0_provider(mac) : nullptr;
  lookUp(
      prov, OSSL_OP_MAC, [&](const char* name) { return EVP_MAC_is_a(mac, name) == 1; },
      [&](const OSSL_DISPATCH& f) {
        switch (f.function_id) {
          case OSSL_FUNC_MAC_NEWCTX: d.newctx = OSSL_FUNC_mac_newctx(&f); break;
          case OSSL_FUNC_MAC_INIT: d.init = OSSL_FUNC_mac_init(&f); break;
          case OSSL_FUNC_MAC_UPDATE: d.update = OSSL_FUNC_mac_update(&f); break;
          case OSSL_FUNC_MAC_FINAL: d.final = OSSL_FUNC_mac_final(&f); break;
          case OSSL_FUNC_MAC_FREECTX: d.freectx = OSSL_FUNC_mac_freectx(&f); break;
          default: break;
        }
      });
  if (prov) d.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  return d.complete() ? d : DirectMac{};
}

const Direct* directFor(bool use_aes) {
  static const Direct gcm = directOf(aeadCipher(true));
  static const Direct chacha = directOf(aeadCipher(false));
  const Direct& d = use_aes ? gcm : chacha;
  return d.complete() && !detail::aeadThroughGenericLayer ? &d : nullptr;
}

// One direction's context of the implementation, keyed.
class DirectCtx {
 public:
  DirectCtx(const Direct& d, const std::uint8_t* key, bool enc) : d_(d), c_(d.newctx(d.provctx)) {
    if (!c_ || (enc ? d.einit : d.dinit)(c_, key, 32, nullptr, 0, nullptr) != 1) {
      if (c_) d.freectx(c_);
      throw std::runtime_error("vless encryption: cipher context");
    }
  }
  ~DirectCtx() { d_.freectx(c_); }
  DirectCtx(const DirectCtx&) = delete;
  DirectCtx& operator=(const DirectCtx&) = delete;

  // Sets the nonce and takes the additional data.
  bool start(bool enc, const std::uint8_t* nonce, std::span<const std::uint8_t> ad) {
    if ((enc ? d_.einit : d_.dinit)(c_, nullptr, 0, nonce, 12, nullptr) != 1) return false;
    return ad.empty() || data(nullptr, ad.data(), ad.size());
  }
  bool data(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    std::size_t outl = 0;
    return n == 0 || d_.update(c_, out, &outl, n, in, n) == 1;
  }
  // Writes nothing for these ciphers: the tag is asked for (or given) apart.
  bool finish(std::uint8_t* out) {
    std::size_t outl = 0;
    return d_.final(c_, out, &outl, 0) == 1 && outl == 0;
  }
  bool tag(std::uint8_t* t, bool set) {
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, t, kTagLen),
                            OSSL_PARAM_construct_end()};
    return (set ? d_.set(c_, params) : d_.get(c_, params)) == 1;
  }

 private:
  const Direct& d_;
  void* c_;
};

// ChaCha20-Poly1305 put together from the library's ChaCha20 and Poly1305
// (the construction of RFC 8439: the Poly1305 key is block 0 under the
// nonce, the data from block 1, the tag over the additional data, the
// ciphertext, each padded to 16 bytes, and both lengths). The library's
// AEAD makes each record's Poly1305 key with a lone ChaCha20 block, some
// 4 % of an 8 KiB record (one block's rounds run one after another); the
// counter nonces are known ahead, so here the keys are made a batch of
// nonces at a time.
struct ChachaParts {
  Direct chacha;
  DirectMac mac;
  bool complete() const { return chacha.complete() && mac.complete(); }
};

const ChachaParts* chachaParts() {
  static const ChachaParts p{directOf(fetched("ChaCha20", EVP_chacha20())), poly1305()};
  return p.complete() && !detail::aeadThroughGenericLayer ? &p : nullptr;
}

class ComposedChacha {
 public:
  ComposedChacha(const ChachaParts& p, std::span<const std::uint8_t, 32> key)
      : p_(p), key_(key), c_(p.chacha.newctx(p.chacha.provctx)), m_(p.mac.newctx(p.mac.provctx)) {
    const std::uint8_t iv[16] = {};
    if (!c_ || !m_ || p.chacha.einit(c_, key.data(), 32, iv, sizeof iv, nullptr) != 1) {
      free();
      throw std::runtime_error("vless encryption: cipher context");
    }
  }
  ~ComposedChacha() {
    free();
    OPENSSL_cleanse(keys_, sizeof keys_);
  }
  ComposedChacha(const ComposedChacha&) = delete;
  ComposedChacha& operator=(const ComposedChacha&) = delete;

  bool seal(std::uint8_t* out, const std::uint8_t* nonce, std::span<const std::uint8_t> in,
            std::span<const std::uint8_t> ad) {
    return crypt(nonce, in.data(), out, in.size()) && tag(nonce, out, in.size(), ad, out + in.size());
  }
  // Nothing is written to out unless want is the tag of ct.
  bool open(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* ct, std::size_t n,
            const std::uint8_t* want, std::span<const std::uint8_t> ad) {
    std::uint8_t got[kTagLen];
    if (!tag(nonce, ct, n, ad, got) || CRYPTO_memcmp(got, want, kTagLen) != 0) return false;
    return crypt(nonce, ct, out, n);
  }

 private:
  void free() {
    if (c_) p_.chacha.freectx(c_);
    if (m_) p_.mac.freectx(m_);
    c_ = m_ = nullptr;
  }
  bool crypt(const std::uint8_t* nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    std::uint8_t iv[16] = {1};  // block counter 1, little-endian, then the nonce
    std::memcpy(iv + 4, nonce, 12);
    if (p_.chacha.einit(c_, nullptr, 0, iv, sizeof iv, nullptr) != 1) return false;
    std::size_t outl = 0;
    return n == 0 || p_.chacha.update(c_, out, &outl, n, in, n) == 1;
  }
  bool tag(const std::uint8_t* nonce, const std::uint8_t* ct, std::size_t n, std::span<const std::uint8_t> ad,
           std::uint8_t* out) {
    static const std::uint8_t zeros[16] = {};
    // Each call into the MAC costs about as much as a block: a short
    // additional data (a record's header) goes in as one padded block, and
    // the ciphertext's padding and both lengths as one piece.
    std::uint8_t head[16] = {};
    std::uint8_t tail[32] = {};
    const std::size_t ct_pad = (16 - n % 16) % 16;
    for (int i = 0; i < 8; ++i) {
      tail[ct_pad + i] = static_cast<std::uint8_t>(std::uint64_t{ad.size()} >> (8 * i));
      tail[ct_pad + 8 + i] = static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i));
    }
    auto add = [&](const std::uint8_t* p, std::size_t len) { return len == 0 || p_.mac.update(m_, p, len) == 1; };
    bool ok = p_.mac.init(m_, polyKey(nonce), 32, nullptr) == 1;
    if (ad.size() <= sizeof head) {
      if (!ad.empty()) std::memcpy(head, ad.data(), ad.size());
      ok = ok && add(head, ad.empty() ? 0 : sizeof head);
    } else {
      ok = ok && add(ad.data(), ad.size()) && add(zeros, (16 - ad.size() % 16) % 16);
    }
    std::size_t outl = 0;
    return ok && add(ct, n) && add(tail, ct_pad + 16) && p_.mac.final(m_, out, &outl, kTagLen) == 1 &&
           outl == kTagLen;
  }
  // The key of nonce: the next of the batch when the counter went on by
  // one, else a new batch from nonce (a first record, a record refused
  // and asked for again, a nonce given by the caller).
  const std::uint8_t* polyKey(const std::uint8_t* nonce) {
    if (next_ < have_ && std::memcmp(nonces_[next_], nonce, 12) == 0) return keys_[next_++];
    constexpr std::size_t kBatch = platform::crypto::kPoly1305KeysBatch;
    std::memcpy(nonces_[0], nonce, 12);
    for (std::size_t j = 1; j < kBatch; ++j) {
      std::memcpy(nonces_[j], nonces_[j - 1], 12);
      IncreaseNonce(nonces_[j]);
    }
    platform::crypto::Poly1305KeysOf(key_, nonces_, kBatch, keys_);
    have_ = kBatch;
    next_ = 1;
    return keys_[0];
  }

  const ChachaParts& p_;
  std::span<const std::uint8_t, 32> key_;
  void* c_;
  void* m_;
  std::uint8_t nonces_[platform::crypto::kPoly1305KeysBatch][12]{};
  std::uint8_t keys_[platform::crypto::kPoly1305KeysBatch][32]{};
  std::size_t have_ = 0, next_ = 0;
};

}  // namespace

bool detail::aeadThroughGenericLayer = false;

// Each direction's context is set up on first use: most AEADs only seal
// (ours) or only open (the peer's), and a handshake makes several.
struct AEAD::Impl {
  const EVP_CIPHER* cipher;
  const Direct* direct;
  const ChachaParts* parts;
  std::array<std::uint8_t, 32> key;
  CtxPtr seal, open;
  std::unique_ptr<DirectCtx> direct_seal, direct_open;
  std::unique_ptr<ComposedChacha> composed;
  ~Impl() { OPENSSL_cleanse(key.data(), key.size()); }
  EVP_CIPHER_CTX* ctx(bool enc) {
    CtxPtr& c = enc ? seal : open;
    if (!c) c = newCtx(cipher, key.data(), nullptr, enc ? 1 : 0);
    return c.get();
  }
  ComposedChacha& composedCtx() {
    if (!composed) composed = std::make_unique<ComposedChacha>(*parts, key);
    return *composed;
  }
  DirectCtx& directCtx(bool enc) {
    auto& c = enc ? direct_seal : direct_open;
    if (!c) c = std::make_unique<DirectCtx>(*direct, key.data(), enc);
    return *c;
  }
};

AEAD::AEAD(std::span<const std::uint8_t, 32> key, bool use_aes) : impl_(std::make_unique<Impl>()) {
  impl_->cipher = aeadCipher(use_aes);
  impl_->direct = directFor(use_aes);
  impl_->parts = use_aes ? nullptr : chachaParts();
  std::copy(key.begin(), key.end(), impl_->key.begin());
}

AEAD::~AEAD() = default;

bool AEAD::NonceAllOnes() const noexcept {
  return std::all_of(Nonce.begin(), Nonce.end(), [](std::uint8_t b) { return b == 0xff; });
}

void AEAD::Seal(std::uint8_t* out, const std::uint8_t* nonce, std::span<const std::uint8_t> in,
                std::span<const std::uint8_t> ad) {
  if (!nonce) {
    IncreaseNonce(Nonce);
    nonce = Nonce.data();
  }
  bool ok = true;
  if (impl_->parts) {
    ok = impl_->composedCtx().seal(out, nonce, in, ad);
  } else if (impl_->direct) {
    DirectCtx& c = impl_->directCtx(true);
    ok = c.start(true, nonce, ad) && c.data(out, in.data(), in.size()) && c.finish(out + in.size()) &&
         c.tag(out + in.size(), false);
  } else {
    EVP_CIPHER_CTX* c = impl_->ctx(true);
    int n = 0;
    ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1;
    if (!ad.empty()) ok &= EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
    if (!in.empty()) ok &= EVP_EncryptUpdate(c, out, &n, in.data(), static_cast<int>(in.size())) == 1;
    ok &= EVP_EncryptFinal_ex(c, out + in.size(), &n) == 1;
    ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + in.size()) == 1;
  }
  if (!ok) throw std::runtime_error("vless encryption: seal");
}

bool AEAD::Open(std::uint8_t* out, const std::uint8_t* nonce, std::span<const std::uint8_t> in,
                std::span<const std::uint8_t> ad) {
  if (in.size() < kTagLen) return false;
  if (!nonce) {
    IncreaseNonce(Nonce);
    nonce = Nonce.data();
  }
  const std::size_t n_ct = in.size() - kTagLen;
  // Taken first: out may be in, and the tag sits where the plaintext ends.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, in.data() + n_ct, kTagLen);
  if (impl_->parts) return impl_->composedCtx().open(out, nonce, in.data(), n_ct, tag, ad);
  if (impl_->direct) {
    DirectCtx& c = impl_->directCtx(false);
    return c.start(false, nonce, ad) && c.data(out, in.data(), n_ct) && c.tag(tag, true) && c.finish(out + n_ct);
  }
  EVP_CIPHER_CTX* c = impl_->ctx(false);
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (n_ct > 0 && EVP_DecryptUpdate(c, out, &n, in.data(), static_cast<int>(n_ct)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + n_ct, &n) == 1;
}

void IncreaseNonce(std::span<std::uint8_t> nonce) noexcept {
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

std::unique_ptr<AEAD> NewAEAD(std::span<const std::uint8_t> ctx, std::span<const std::uint8_t> key, bool use_aes) {
  std::array<std::uint8_t, 32> k{};
  platform::crypto::Blake3DeriveKey(asText(ctx), key, k);
  auto a = std::make_unique<AEAD>(k, use_aes);
  OPENSSL_cleanse(k.data(), k.size());
  return a;
}

struct CTR::Impl {
  CtxPtr ctx;
};

CTR::CTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv) : impl_(std::make_unique<Impl>()) {
  std::array<std::uint8_t, 32> k{};
  platform::crypto::Blake3DeriveKey("VLESS", key, k);
  static const EVP_CIPHER* const ctr = fetched("AES-256-CTR", EVP_aes_256_ctr());
  impl_->ctx = newCtx(ctr, k.data(), iv.data(), 1);
  OPENSSL_cleanse(k.data(), k.size());
}

CTR::~CTR() = default;

void CTR::XORKeyStream(std::span<std::uint8_t> p) {
  int n = 0;
  if (!p.empty() && EVP_EncryptUpdate(impl_->ctx.get(), p.data(), &n, p.data(), static_cast<int>(p.size())) != 1)
    throw std::runtime_error("vless encryption: ctr");
}

std::unique_ptr<CTR> NewCTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  return std::make_unique<CTR>(key, iv.first<16>());
}

void EncodeHeader(std::uint8_t* h, std::size_t body_len) noexcept {
  h[0] = 0x17;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = static_cast<std::uint8_t>(body_len >> 8);
  h[4] = static_cast<std::uint8_t>(body_len);
}

Result<std::size_t> DecodeHeader(std::span<const std::uint8_t, 5> h) {
  std::size_t l = 0;
  if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) l = static_cast<std::size_t>(h[3]) << 8 | h[4];
  if (l < kMinBody || l > kMaxBody)
    return Fail(Errorf("invalid header: [{} {} {} {} {}]", h[0], h[1], h[2], h[3], h[4]));
  return l;
}

// XorConn

XorConn::XorConn(net::ConnPtr inner, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peer_ctr, std::size_t out_skip,
                 std::size_t in_skip)
    : Layer(std::move(inner)), ctr_(std::move(ctr)), peer_ctr_(std::move(peer_ctr)) {
  out_.skip = out_skip;
  in_.skip = in_skip;
}

XorConn::~XorConn() = default;

void XorConn::walk(Side& s, CTR& ctr, std::span<std::uint8_t> p, bool unmask) {
  while (!p.empty()) {
    if (s.skip > 0) {
      const std::size_t n = std::min(s.skip, p.size());
      s.skip -= n;
      p = p.subspan(n);
      continue;
    }
    const std::size_t n = std::min(kHeaderLen - s.have, p.size());
    if (!unmask) std::memcpy(s.header + s.have, p.data(), n);
    ctr.XORKeyStream(p.first(n));
    if (unmask) std::memcpy(s.header + s.have, p.data(), n);
    s.have += n;
    p = p.subspan(n);
    if (s.have == kHeaderLen) {
      s.have = 0;
      // The body length as the peer's reader will take it: what is not a
      // record header (raw bytes after a Vision direct switch) is masked the
      // same way on both ends.
      const std::size_t l = std::size_t{s.header[3]} << 8 | s.header[4];
      s.skip = s.header[0] == 0x17 && s.header[1] == 0x03 && s.header[2] == 0x03 ? l : 0;
    }
  }
}

Task<net::IoResult> XorConn::Read(std::span<std::uint8_t> p) {
  auto r = co_await inner_->Read(p);
  if (r.n > 0) {
    if (!peer_ctr_ && in_.skip < r.n) co_return net::IoResult{0, Error::New("vless encryption: keystream not ready")};
    if (peer_ctr_) walk(in_, *peer_ctr_, p.first(r.n), true);
    else in_.skip -= r.n;
  }
  co_return r;
}

Task<net::IoResult> XorConn::Write(std::span<const std::uint8_t> p) {
  if (p.empty()) co_return co_await inner_->Write(p);
  auto scratch = buf::Buffer::Make(p.size());
  if (!scratch) co_return net::IoResult{0, scratch.error()};
  std::span<std::uint8_t> out(scratch->data(), p.size());
  std::memcpy(out.data(), p.data(), p.size());
  walk(out_, *ctr_, out, false);
  auto r = co_await inner_->Write(out);
  if (r.err) co_return net::IoResult{0, r.err};
  co_return net::IoResult{p.size(), {}};
}

// CommonConn

CommonConn::CommonConn(net::ConnPtr inner, bool use_aes) : CodecLayer(std::move(inner)), UseAES(use_aes) {}

CommonConn::~CommonConn() { OPENSSL_cleanse(UnitedKey.data(), UnitedKey.size()); }

std::shared_ptr<CommonConn> NewCommonConn(net::ConnPtr conn, bool use_aes) {
  return std::make_shared<CommonConn>(std::move(conn), use_aes);
}

Task<Status> CommonConn::fill(std::size_t need, bool exact) {
  if (in_.Cap() == 0) {
    in_ = buf::Buffer::New(busy_ ? kBusyReadRoom : kReadRoom);
    in_off_ = in_end_ = 0;
  }
  if (in_end_ - in_off_ >= need) co_return Status{};
  if (in_.Cap() < need || (busy_ && in_.Cap() < kBusyReadRoom && in_.Cap() - in_off_ < need + 1024)) {
    // The peer's handshake padding may be longer than a record; a busy
    // stream moves to the larger block once rather than a record each read.
    auto bigger = buf::Buffer::New(std::max(need, busy_ ? kBusyReadRoom : kReadRoom));
    std::memcpy(bigger.data(), in_.data() + in_off_, in_end_ - in_off_);
    in_end_ -= in_off_;
    in_off_ = 0;
    in_ = std::move(bigger);
  } else if (in_off_ > 0 && in_.Cap() - in_off_ < need + 1024) {
    std::memmove(in_.data(), in_.data() + in_off_, in_end_ - in_off_);
    in_end_ -= in_off_;
    in_off_ = 0;
  }
  while (in_end_ - in_off_ < need) {
    std::span<std::uint8_t> room(in_.data() + in_end_, in_.Cap() - in_end_);
    if (exact) room = room.first(need - (in_end_ - in_off_));
    else room = room.first(wholeRecords(room.size(), need, in_end_ - in_off_));
    auto r = co_await inner_->Read(room);
    if (!exact) busy_ = r.n == room.size();
    in_end_ += r.n;
    if (r.err && in_end_ - in_off_ < need) {
      if (r.err.is(kEOF) && in_end_ > in_off_) co_return Fail(kUnexpectedEOF);
      co_return Fail(r.err);
    }
  }
  co_return Status{};
}

Task<net::IoResult> CommonConn::ReadPayload(std::span<std::uint8_t> p) {
  if (p.empty()) co_return net::IoResult{};
  if (fatal_) co_return net::IoResult{0, fatal_};
  if (!PeerAead) {
    if (auto st = co_await fill(16, true); !st) co_return net::IoResult{0, st.error()};
    std::span<const std::uint8_t> random(in_.data() + in_off_, 16);
    PeerAead = NewAEAD(random, UnitedKey, UseAES);
    if (auto* x = dynamic_cast<XorConn*>(inner_.get())) x->SetPeerCTR(NewCTR(UnitedKey, random));
    in_off_ += 16;
  }
  if (PeerPadding > 0) {
    if (auto st = co_await fill(PeerPadding, false); !st) co_return net::IoResult{0, st.error()};
    std::uint8_t* at = in_.data() + in_off_;
    if (!PeerAead->Open(at, nullptr, std::span<const std::uint8_t>(at, PeerPadding), {}))
      co_return net::IoResult{0, fatal_ = Error::New("cipher: message authentication failed")};
    in_off_ += PeerPadding;
    PeerPadding = 0;
  }
  if (plain_off_ < plain_end_) {
    const std::size_t n = std::min(p.size(), plain_end_ - plain_off_);
    std::memcpy(p.data(), plain_.data() + plain_off_, n);
    plain_off_ += n;
    if (plain_off_ == plain_end_) plain_.Release();
    co_return net::IoResult{n, {}};
  }
  // fill is only awaited when the buffer runs short: most records arrive
  // several to a read.
  if (in_end_ - in_off_ < kHeaderLen)
    if (auto st = co_await fill(kHeaderLen, false); !st) co_return net::IoResult{0, st.error()};
  const std::span<const std::uint8_t, 5> header(in_.data() + in_off_, 5);
  auto l = DecodeHeader(header);
  if (!l) {
    if (Client) {
      Client->ExpireTicket(UnitedKey);
      Client.reset();
      co_return net::IoResult{0, fatal_ = kNewHandshakeNeeded};
    }
    co_return net::IoResult{0, fatal_ = l.error()};
  }
  Client.reset();
  if (in_end_ - in_off_ < kHeaderLen + *l)
    if (auto st = co_await fill(kHeaderLen + *l, false); !st) co_return net::IoResult{0, st.error()};
  const std::size_t plain = *l - kTagLen;
  if (p.size() < plain) {
    // The caller's span is short: the record opens into plain_, where the
    // rest waits.
    plain_ = buf::Buffer::New(plain);
    if (!openRecord(plain_.data(), *l)) {
      plain_.Release();
      co_return net::IoResult{0, fatal_ = Error::New("cipher: message authentication failed")};
    }
    std::memcpy(p.data(), plain_.data(), p.size());
    plain_off_ = p.size();
    plain_end_ = plain;
    consumed(kHeaderLen + *l);
    co_return net::IoResult{p.size(), {}};
  }
  if (!openRecord(p.data(), *l))
    co_return net::IoResult{0, fatal_ = Error::New("cipher: message authentication failed")};
  consumed(kHeaderLen + *l);
  std::size_t n = plain;
  // Whole records already buffered open into the rest of the span, without
  // another read. One that does not authenticate is left as it is, the
  // counter untouched: it may be the raw stream after Vision's direct
  // switch, which the next read (or Vision) takes as it comes.
  while (in_end_ - in_off_ >= kHeaderLen) {
    const std::uint8_t* h = in_.data() + in_off_;
    const std::size_t len = std::size_t{h[3]} << 8 | h[4];
    if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03 || len < kMinBody || len > kMaxBody) break;
    if (in_end_ - in_off_ < kHeaderLen + len || p.size() - n < len - kTagLen) break;
    const auto nonce = PeerAead->Nonce;
    if (!openRecord(p.data() + n, len)) {
      PeerAead->Nonce = nonce;
      break;
    }
    consumed(kHeaderLen + len);
    n += len - kTagLen;
  }
  co_return net::IoResult{n, {}};
}

bool CommonConn::openRecord(std::uint8_t* dst, std::size_t len) {
  const std::uint8_t* rec = in_.data() + in_off_;
  // The counter wraps with this record: the next key comes from the record
  // as sealed, taken before it is opened (maybe in place).
  std::unique_ptr<AEAD> next;
  if (PeerAead->NonceAllOnes()) next = NewAEAD(std::span<const std::uint8_t>(rec, kHeaderLen + len), UnitedKey, UseAES);
  if (!PeerAead->Open(dst, nullptr, std::span<const std::uint8_t>(rec + kHeaderLen, len),
                      std::span<const std::uint8_t>(rec, kHeaderLen)))
    return false;
  if (next) PeerAead = std::move(next);
  return true;
}

void CommonConn::consumed(std::size_t n) noexcept {
  in_off_ += n;
  if (in_off_ == in_end_) {
    // An idle connection keeps no read buffer.
    in_off_ = in_end_ = 0;
    in_.Release();
  }
}

Task<net::IoResult> CommonConn::WritePayload(std::span<const std::uint8_t> p) {
  if (p.empty()) co_return net::IoResult{};
  const std::size_t records = (p.size() + kMaxPlain - 1) / kMaxPlain;
  // A few records per write: fewer calls, one pooled buffer.
  constexpr std::size_t kPerWrite = 6;
  constexpr std::size_t kRecordRoom = kHeaderLen + kMaxPlain + kTagLen;
  const std::size_t pre = PreWrite.size();
  auto made = buf::Buffer::Make(std::max(pre + kRecordRoom, std::min(records, kPerWrite) * kRecordRoom));
  if (!made) co_return net::IoResult{0, made.error()};
  auto& out = *made;
  std::size_t done = 0;
  while (done < p.size()) {
    std::size_t used = 0;
    if (!PreWrite.empty()) {
      std::memcpy(out.data(), PreWrite.data(), PreWrite.size());
      used = PreWrite.size();
    }
    for (std::size_t k = 0; k < (used ? 1 : kPerWrite) && done < p.size(); ++k) {
      const std::size_t n = std::min(kMaxPlain, p.size() - done);
      std::uint8_t* rec = out.data() + used;
      EncodeHeader(rec, n + kTagLen);
      const bool rekey = Aead->NonceAllOnes();
      Aead->Seal(rec + kHeaderLen, nullptr, p.subspan(done, n), std::span<const std::uint8_t>(rec, kHeaderLen));
      if (rekey) Aead = NewAEAD(std::span<const std::uint8_t>(rec, kHeaderLen + n + kTagLen), UnitedKey, UseAES);
      used += kHeaderLen + n + kTagLen;
      done += n;
    }
    auto r = co_await inner_->Write(std::span<const std::uint8_t>(out.data(), used));
    if (r.err) co_return net::IoResult{0, r.err};
    PreWrite.clear();
  }
  co_return net::IoResult{p.size(), {}};
}

std::optional<std::size_t> CommonConn::TakeInput(std::span<std::uint8_t> p) {
  if (input_gone_) return std::nullopt;
  if (plain_off_ == plain_end_) {
    input_gone_ = true;
    return std::nullopt;
  }
  const std::size_t n = std::min(p.size(), plain_end_ - plain_off_);
  std::memcpy(p.data(), plain_.data() + plain_off_, n);
  plain_off_ += n;
  return n;
}

std::optional<std::size_t> CommonConn::TakeRawInput(std::span<std::uint8_t> p) {
  if (raw_input_gone_) return std::nullopt;
  if (in_off_ == in_end_) {
    raw_input_gone_ = true;
    return std::nullopt;
  }
  const std::size_t n = std::min(p.size(), in_end_ - in_off_);
  std::memcpy(p.data(), in_.data() + in_off_, n);
  in_off_ += n;
  return n;
}

}  // namespace drovane::transport::vless::encryption
