/*
 * Puts hashing, key derivation, key agreement and packet encryption behind small functions over
 * OpenSSL, libsodium and a multi-buffer library. Seal and Open turn a counter into a nonce and
 * meet in Aead, which picks the backend; Kdf rests on Hmac, and Hmac on Hash. Fetched algorithms
 * and the backend choice are function statics set up on first use, while OpenSSL cipher contexts
 * are kept per thread. Hashing and Seal throw when the library fails, but a packet that does not
 * authenticate makes Open or XOpen return false.
 */
#include "platform/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "platform/crypto/multi_buffer.h"

namespace kalvento::wireguard {
namespace {

// Fetched once: EVP_MAC_fetch is costly on every message.
EVP_MAC* Blake2sMac() {
  // The static is initialised once even with several threads calling. A failed fetch is kept as
  // null, so later calls throw too instead of trying again.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (!mac) throw std::runtime_error("BLAKE2SMAC unavailable");
  return mac;
}

// The digest size goes in as a parameter because BLAKE2 mixes it into the hash: a 16-byte MAC is
// not the first half of the 32-byte one. The context is freed before the throw, so a failure leaks
// nothing.
void KeyedBlake2s(Bytes key, Bytes a, Bytes b, std::uint8_t* out, std::size_t size) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size);
  params[1] = OSSL_PARAM_construct_end();
  std::size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, a.data(), a.size()) == 1 && (b.empty() || EVP_MAC_update(ctx, b.data(), b.size()) == 1) &&
            EVP_MAC_final(ctx, out, &len, size) == 1 && len == size;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s MAC failed");
}

// Fetched once, and one context a thread and direction, set up once: an
// implicit fetch and a fresh context on every packet cost as much as the
// cipher itself.
EVP_CIPHER* ChaChaPoly() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) throw std::runtime_error("ChaCha20-Poly1305 unavailable");
  return c;
}

// Owns one context whose cipher and direction are set here. Aead later passes a null cipher, which
// keeps this setup and changes only key and nonce.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  explicit CipherCtx(bool seal) {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex2(ctx, ChaChaPoly(), nullptr, nullptr, seal ? 1 : 0, nullptr) != 1)
      throw std::runtime_error("ChaCha20-Poly1305 context failed");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// ChaCha20-Poly1305 runs through the multi-buffer library's direct calls
// where it has kernels for this CPU: a packet is one init, one update and a
// finalize, with nothing set up again. OpenSSL's EVP path re-initialised its
// context and looked its parameters up on every packet (about 1.2 µs a
// 1,420-byte seal against 0.7). Elsewhere OpenSSL serves.
const IMB_MGR* ChachaLibrary() {
  // One missing function pointer is enough to yield null and send Aead to OpenSSL. The choice is
  // made once and holds for the life of the process.
  static const IMB_MGR* const mgr = []() -> const IMB_MGR* {
    const IMB_MGR* m = platform::crypto::MultiBufferLibrary();
    const bool calls = m && m->chacha20_poly1305_init && m->chacha20_poly1305_enc_update &&
                       m->chacha20_poly1305_dec_update && m->chacha20_poly1305_finalize;
    return calls ? m : nullptr;
  }();
  return mgr;
}

// body is the text length without the tag in both directions. Sealing writes the tag at out +
// body. Opening computes its own tag and compares it with the one at in + body, after the text has
// been written to out, so out must not be used when this returns false.
bool LibraryAead(const IMB_MGR& m, bool seal, const std::uint8_t* key, const std::uint8_t* nonce, Bytes in, Bytes ad,
                 std::uint8_t* out, std::size_t body) {
  // Holds the packet's Poly1305 key: wiped after.
  chacha20_poly1305_context_data ctx;
  IMB_CHACHA20_POLY1305_INIT(&m, key, &ctx, nonce, ad.data(), ad.size());
  bool good = true;
  if (seal) {
    if (body > 0) IMB_CHACHA20_POLY1305_ENC_UPDATE(&m, key, &ctx, out, in.data(), body);
    IMB_CHACHA20_POLY1305_ENC_FINALIZE(&m, &ctx, out + body, kTagSize);
  } else {
    std::uint8_t tag[kTagSize];
    if (body > 0) IMB_CHACHA20_POLY1305_DEC_UPDATE(&m, key, &ctx, out, in.data(), body);
    IMB_CHACHA20_POLY1305_DEC_FINALIZE(&m, &ctx, tag, kTagSize);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a tag was right.
    good = CRYPTO_memcmp(tag, in.data() + body, kTagSize) == 0;
    // For a forged packet this is the tag that would have been accepted, so it does not stay on
    // the stack.
    OPENSSL_cleanse(tag, sizeof tag);
  }
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return good;
}

// For opening, in must hold at least kTagSize bytes, or the unsigned subtraction wraps to a huge
// body length. Open checks this before calling.
void Aead(bool seal, const std::uint8_t* key, const std::uint8_t* nonce, Bytes in, Bytes ad, std::uint8_t* out,
          bool* ok) {
  if (const IMB_MGR* m = ChachaLibrary()) {
    *ok = LibraryAead(*m, seal, key, nonce, in, ad, out, seal ? in.size() : in.size() - kTagSize);
    return;
  }
  // A context holds key and nonce state during a packet, so threads cannot share one. Separate
  // contexts for the two directions spare a switch between them.
  thread_local CipherCtx sealer(true), opener(false);
  EVP_CIPHER_CTX* ctx = seal ? sealer.ctx : opener.ctx;
  int len = 0;
  std::size_t body = seal ? in.size() : in.size() - kTagSize;
  // Associated data goes in through an update with a null output pointer, and has to come before
  // the text.
  bool good = EVP_CipherInit_ex2(ctx, nullptr, key, nonce, seal ? 1 : 0, nullptr) == 1 &&
              (ad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1);
  if (good && !seal) {
    // The expected tag has to be set before the final call, which does the comparison when
    // opening. The cast only satisfies the void pointer parameter; the tag is copied, not changed.
    good = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                               const_cast<std::uint8_t*>(in.data() + body)) == 1;
  }
  if (good && body > 0) good = EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(body)) == 1;
  if (good) good = EVP_CipherFinal_ex(ctx, out + body, &len) == 1;
  if (good && seal) good = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + body) == 1;
  *ok = good;
}

const EVP_MD* Blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) throw std::runtime_error("BLAKE2s unavailable");
  return md;
}

// libsodium picks its fastest X25519 once initialised.
bool SodiumReady() {
  // sodium_init returns 1 when the library was already initialised and -1 on failure, so both 0
  // and 1 count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Key Hash(Bytes a, Bytes b) {
  Key out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, Blake2s(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s failed");
  return out;
}

Mac KeyedMac(Bytes key, Bytes input, Bytes input2) {
  Mac out;
  KeyedBlake2s(key, input, input2, out.data(), out.size());
  return out;
}

Key KeyedHash(Bytes key, Bytes input) {
  Key out;
  KeyedBlake2s(key, input, {}, out.data(), out.size());
  return out;
}

// RFC 2104 over BLAKE2s (64-byte blocks); the keys here are never longer
// than a block.
Key Hmac(Bytes key, Bytes input) {
  constexpr std::size_t kBlock = 64;
  // HMAC would hash a longer key down to a digest first. That step is not implemented, so such a
  // key is refused; shorter ones are padded with zeros below.
  if (key.size() > kBlock) throw std::runtime_error("HMAC-BLAKE2s key too long");
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
  Key inner = Hash(Bytes(pad, kBlock), input);
  // Turns the inner pad into the outer one without reading the key again, as 0x36 ^ 0x5c is 0x6a.
  // A key byte of 0x01 was 0x37 and becomes 0x5d.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] ^= 0x36 ^ 0x5c;
  Key out = Hash(Bytes(pad, kBlock), inner);
  Wipe(std::span<std::uint8_t>(pad, kBlock));
  Wipe(inner);
  return out;
}

// HKDF with empty info: each output is an HMAC under prk of the previous output followed by a
// counter byte, the first having no predecessor. t1 must not be null; t2 and t3 may be.
void Kdf(Bytes key, Bytes input, Key* t1, Key* t2, Key* t3) {
  Key prk = Hmac(key, input);
  std::uint8_t buf[33];
  buf[0] = 1;
  Key o1 = Hmac(prk, Bytes(buf, 1));
  Key o2{}, o3{};
  // The second output is also needed when only t3 is asked for, because it feeds the third.
  if (t2 || t3) {
    std::memcpy(buf, o1.data(), 32);
    buf[32] = 2;
    o2 = Hmac(prk, Bytes(buf, 33));
  }
  if (t3) {
    std::memcpy(buf, o2.data(), 32);
    buf[32] = 3;
    o3 = Hmac(prk, Bytes(buf, 33));
  }
  *t1 = o1;
  if (t2) *t2 = o2;
  if (t3) *t3 = o3;
  Wipe(prk);
  Wipe(std::span<std::uint8_t>(buf, sizeof buf));
}

// libsodium's X25519: OpenSSL's through EVP_PKEY costs two and a half
// times as much, most of it making key objects (and a public key) per call.
bool Dh(const Key& priv, const Key& pub, Key* out) {
  if (!SodiumReady() || crypto_scalarmult(out->data(), priv.data(), pub.data()) != 0) {
    out->fill(0);  // an all-zero result: a low-order point
    return false;
  }
  return true;
}

Key PublicKey(const Key& priv) {
  Key out{};
  if (!SodiumReady() || crypto_scalarmult_base(out.data(), priv.data()) != 0)
    throw std::runtime_error("X25519 public key failed");
  return out;
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // X25519 clamping: the scalar becomes a multiple of 8, with bit 255 clear and bit 254 set. A
  // last byte of 0x00 becomes 0x40, and 0xff becomes 0x7f.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

void RandomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("RAND_bytes failed");
}

// The nonce is four zero bytes and then the counter, so counter 7 gives 00 00 00 00 07 followed by
// seven zeros. A counter must never repeat under the same key, as that would reuse the keystream.
void Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out) {
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  bool ok = false;
  Aead(true, key.data(), nonce, plain, ad, out, &ok);
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 seal failed");
}

bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  bool ok = false;
  Aead(false, key.data(), nonce, sealed, ad, out, &ok);
  return ok;
}

// nonce24 must hold 24 bytes, since the cipher reads that many from the pointer. The tag follows
// the text, so out needs plain.size() + 16 bytes.
void XSeal(const Key& key, Bytes nonce24, Bytes plain, Bytes ad, std::uint8_t* out) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce24.data(), key.data());
}

bool XOpen(const Key& key, Bytes nonce24, Bytes sealed, Bytes ad, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce24.data(), key.data()) == 0;
}

// The size test comes first because the comparison reads a.size() bytes from both. Only the
// contents are compared in constant time, not the lengths.
bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Unlike a plain memset, OPENSSL_cleanse is not dropped by the optimiser when the buffer is never
// read again.
void Wipe(std::span<std::uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

}  // namespace kalvento::wireguard
