/*
 * Implements ML-KEM-768 on polynomials of 256 coefficients modulo 3329, with OpenSSL supplying the
 * hashes and random bytes. Key generation and encryption expand the same public matrix from a
 * 32-byte seed, and products are taken in the NTT domain, where the keys are also stored.
 * Encapsulation derives both the shared secret and the encryption randomness from the message and
 * the public key's hash. Decapsulation can therefore decrypt, encrypt again and compare, choosing
 * a rejection key on a mismatch. Coefficients are kept in 0..q-1 between steps, which the encoding
 * and compression helpers rely on.
 */
#include "platform/crypto/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace platform::crypto {

namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;
// The two widths fix the ciphertext size: 32 * (10 * 3 + 4) = 1088 bytes.
constexpr int kDu = 10;
constexpr int kDv = 4;

using Poly = std::array<std::int32_t, kN>;
using Vec = std::array<Poly, kK>;

// Reverses the low seven bits: 1 becomes 64 and 3 becomes 96.
int bitrev7(int x) {
  int r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// Square and multiply; both factors are below q after each reduction, so no product overflows 64
// bits.
std::int32_t pow_mod(std::int32_t b, int e) {
  std::int64_t r = 1, x = b;
  while (e) {
    if (e & 1) r = r * x % kQ;
    x = x * x % kQ;
    e >>= 1;
  }
  return static_cast<std::int32_t>(r);
}

// Powers of 17 in bit-reversed order, as the butterflies consume them: zetas[1] is 17^64 = 1729.
// The gammas are the odd powers for the pairwise products, gammas[1] being 17^129 = 3312, which is
// -17.
struct Tables {
  std::array<std::int32_t, 128> zetas{};
  std::array<std::int32_t, 128> gammas{};
  Tables() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = pow_mod(17, bitrev7(i));
      gammas[i] = pow_mod(17, 2 * bitrev7(i) + 1);
    }
  }
};
const Tables& tables() {
  // Built on first use; the language makes this initialization safe when threads race to it.
  static const Tables t;
  return t;
}

// The remainder takes the sign of x, so -1 first gives -1 and then becomes 3328.
std::int32_t mod_q(std::int64_t x) {
  std::int32_t r = static_cast<std::int32_t>(x % kQ);
  return r < 0 ? r + kQ : r;
}

// Works in place through seven layers and stops at len 2, leaving 128 pairs rather than 256 single
// values. The layers use 1 + 2 + ... + 64 = 127 zetas, entries 1 to 127 in order.
void ntt(Poly& f) {
  const auto& z = tables().zetas;
  int i = 1;
  for (int len = 128; len >= 2; len /= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = z[i++];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = mod_q(zeta * f[j + len]);
        // The upper half is written first because it needs the old f[j].
        f[j + len] = mod_q(f[j] - t);
        f[j] = mod_q(f[j] + t);
      }
    }
}

// Undoes ntt layer by layer, taking the zetas backwards from 127. The difference below is reversed
// compared with ntt; that supplies the minus sign which lets the same table serve for the inverse
// factors.
void ntt_inverse(Poly& f) {
  const auto& z = tables().zetas;
  int i = 127;
  for (int len = 2; len <= 128; len *= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = z[i--];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = f[j];
        f[j] = mod_q(t + f[j + len]);
        f[j + len] = mod_q(zeta * (f[j + len] - t));
      }
    }
  // 3303 is the inverse of 128 modulo q (128 * 3303 = 127 * 3329 + 1) and removes the factor of
  // two gained in each of the seven layers.
  for (auto& c : f) c = mod_q(std::int64_t{c} * 3303);
}

// Multiplies pair by pair, each as a0 + a1 X modulo X^2 - gamma, so the X^2 term folds back into
// the constant one. Both inputs must already be in the NTT domain.
Poly multiply_ntts(const Poly& f, const Poly& g) {
  const auto& gm = tables().gammas;
  Poly h{};
  for (int i = 0; i < 128; ++i) {
    const std::int64_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    h[2 * i] = mod_q(a0 * b0 + mod_q(a1 * b1) * std::int64_t{gm[i]});
    h[2 * i + 1] = mod_q(a0 * b1 + a1 * b0);
  }
  return h;
}

void add_to(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = mod_q(a[i] + b[i]);
}

// ---- hashes ----

void digest(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out,
            std::size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size());
  // Only the extendable-output hashes honour out_len; the fixed ones write their own full size, so
  // out must have room for that.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    ok = ok && EVP_DigestFinalXOF(ctx, out, out_len);
  } else {
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ML-KEM hash failed");
}

// ---- sampling ----

Poly sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) {
  // Column before row: swapping these bytes would yield the transposed matrix and keys no other
  // implementation accepts.
  const std::uint8_t idx[2] = {j, i};
  // OpenSSL 3.0 cannot squeeze a SHAKE in steps; a longer output has the
  // shorter one as its prefix, so asking again for more is the same stream.
  for (std::size_t len = 168 * 5;; len *= 2) {
    std::vector<std::uint8_t> b(len);
    digest(EVP_shake128(), {rho, idx}, b.data(), len);
    Poly a{};
    int n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates: 34 12 56 (hex) gives 0x234 and 0x561.
      const int d1 = b[p] | ((b[p + 1] & 15) << 8);
      const int d2 = (b[p + 1] >> 4) | (b[p + 2] << 4);
      // Values from 3329 to 4095 are dropped, not reduced, since reduction would make small
      // coefficients more likely. The second test checks n again because d1 may have filled the
      // last slot.
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;
  }
}

Poly sample_cbd(std::span<const std::uint8_t, 32> seed, std::uint8_t nonce) {
  std::uint8_t b[64 * kEta];
  const std::uint8_t n[1] = {nonce};
  digest(EVP_shake256(), {seed, n}, b, sizeof b);
  auto bit = [&](int k) { return (b[k / 8] >> (k % 8)) & 1; };
  Poly f{};
  // Each coefficient takes four bits, the first two summed minus the last two summed, giving -2..2
  // modulo q. Bits 0011 give 2; 0100 gives -1, stored as 3328.
  for (int i = 0; i < kN; ++i) {
    int x = 0, y = 0;
    for (int j = 0; j < kEta; ++j) {
      x += bit(2 * i * kEta + j);
      y += bit(2 * i * kEta + kEta + j);
    }
    f[i] = mod_q(x - y);
  }
  return f;
}

// ---- encoding ----

void byte_encode(const Poly& f, int d, std::uint8_t* out) {
  // The loop only ORs bits in, lowest bit first, so the 32 * d output bytes must start at zero.
  std::memset(out, 0, 32 * static_cast<std::size_t>(d));
  int k = 0;
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < d; ++j, ++k) out[k / 8] |= static_cast<std::uint8_t>(((f[i] >> j) & 1) << (k % 8));
}

Poly byte_decode(const std::uint8_t* in, int d) {
  Poly f{};
  int k = 0;
  for (int i = 0; i < kN; ++i) {
    std::int32_t a = 0;
    for (int j = 0; j < d; ++j, ++k) a |= ((in[k / 8] >> (k % 8)) & 1) << j;
    // Twelve bits reach 4095, so 3329 decodes to 0; the public key check in encapsulation depends
    // on this reduction.
    f[i] = d == 12 ? a % kQ : a;
  }
  return f;
}

// Rounds x * 2^d / q to the nearest integer; x must not be negative. The mask wraps the top of the
// range to zero: for d = 1, 3328 gives 8320 / 3329 = 2, then 0, as it lies next to 0 modulo q.
std::int32_t compress(std::int32_t x, int d) {
  return static_cast<std::int32_t>(((static_cast<std::uint64_t>(x) << d) + kQ / 2) / kQ) & ((1 << d) - 1);
}
std::int32_t decompress(std::int32_t y, int d) {
  return static_cast<std::int32_t>((static_cast<std::uint64_t>(y) * kQ + (1u << (d - 1))) >> d);
}

using Matrix = std::array<std::array<Poly, kK>, kK>;

Matrix expand_a(std::span<const std::uint8_t, 32> rho) {
  Matrix a;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) a[i][j] = sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
  return a;
}

// K-PKE encryption of m under ek with randomness r.
void pke_encrypt(std::span<const std::uint8_t> ek, std::span<const std::uint8_t, 32> m,
                 std::span<const std::uint8_t, 32> r, std::uint8_t* ct) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = byte_decode(ek.data() + 384 * i, 12);
  std::span<const std::uint8_t, 32> rho(ek.data() + 384 * kK, 32);
  const Matrix a = expand_a(rho);
  // The counter gives every sample its own stream: 0-2 for y, 3-5 for e1 and 6 for e2. Changing
  // the order changes the ciphertext.
  std::uint8_t nonce = 0;
  Vec y, e1;
  for (auto& p : y) p = sample_cbd(r, nonce++), ntt(p);
  for (auto& p : e1) p = sample_cbd(r, nonce++);
  Poly e2 = sample_cbd(r, nonce);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    // The indices are swapped against key generation: this is the transposed matrix, without which
    // decryption would not cancel the terms.
    for (int j = 0; j < kK; ++j) add_to(u, multiply_ntts(a[j][i], y[j]));
    ntt_inverse(u);
    add_to(u, e1[i]);
    for (auto& c : u) c = compress(c, kDu);
    byte_encode(u, kDu, ct + 32 * kDu * i);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) add_to(v, multiply_ntts(t[j], y[j]));
  ntt_inverse(v);
  add_to(v, e2);
  Poly mu = byte_decode(m.data(), 1);
  // A set message bit becomes 1665, about half of q, and a clear one 0, the widest spacing for the
  // noise to leave readable.
  for (auto& c : mu) c = decompress(c, 1);
  add_to(v, mu);
  for (auto& c : v) c = compress(c, kDv);
  byte_encode(v, kDv, ct + 32 * kDu * kK);
}

void pke_decrypt(std::span<const std::uint8_t> dk_pke, std::span<const std::uint8_t> ct, std::uint8_t* m) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = byte_decode(ct.data() + 32 * kDu * i, kDu);
    for (auto& c : u) c = decompress(c, kDu);
    // The secret vector is stored in the NTT domain, so u has to be moved there before the
    // product.
    ntt(u);
    Poly s = byte_decode(dk_pke.data() + 384 * i, 12);
    add_to(w, multiply_ntts(s, u));
  }
  ntt_inverse(w);
  Poly v = byte_decode(ct.data() + 32 * kDu * kK, kDv);
  for (int i = 0; i < kN; ++i) w[i] = mod_q(decompress(v[i], kDv) - w[i]);
  // What remains is the message plus small noise: values near 1665 round to 1, those near 0 or q
  // to 0.
  for (auto& c : w) c = compress(c, 1);
  byte_encode(w, 1, m);
}

}  // namespace

MlKem768KeyPair MlKem768KeyGen(std::span<const std::uint8_t, 64> seed) {
  MlKem768KeyPair kp{};
  // The rank is hashed along with the first seed half, so another parameter set would derive
  // different keys from the same seed.
  const std::uint8_t k[1] = {kK};
  std::uint8_t g[64];
  digest(EVP_sha3_512(), {seed.first<32>(), k}, g, 64);
  std::span<const std::uint8_t, 32> rho(g, 32), sigma(g + 32, 32);
  const Matrix a = expand_a(rho);
  std::uint8_t nonce = 0;
  Vec s, e;
  // s and e are transformed at once, so t is computed and encoded in the NTT domain with no
  // inverse transform.
  for (auto& p : s) p = sample_cbd(sigma, nonce++), ntt(p);
  for (auto& p : e) p = sample_cbd(sigma, nonce++), ntt(p);
  std::uint8_t* ek = kp.public_key.data();
  std::uint8_t* dk = kp.secret_key.data();
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) add_to(t, multiply_ntts(a[i][j], s[j]));
    byte_encode(t, 12, ek + 384 * i);
    byte_encode(s[i], 12, dk + 384 * i);
  }
  std::memcpy(ek + 384 * kK, rho.data(), 32);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + 384 * kK, ek, kMlKem768PublicKeyLen);
  // Offsets are 1152 for the public key, 2336 for its hash and 2368 for z, ending at 2400.
  // Decapsulation reads the stored hash instead of recomputing it.
  digest(EVP_sha3_256(), {kp.public_key}, dk + 384 * kK + kMlKem768PublicKeyLen, 32);
  std::memcpy(dk + 384 * kK + kMlKem768PublicKeyLen + 32, seed.data() + 32, 32);
  OPENSSL_cleanse(g, sizeof g);
  for (auto& p : s) OPENSSL_cleanse(p.data(), sizeof p);
  return kp;
}

MlKem768KeyPair MlKem768KeyGen() {
  std::array<std::uint8_t, 64> seed;
  RAND_bytes(seed.data(), 64);
  auto kp = MlKem768KeyGen(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

std::optional<MlKem768Encapsulation> MlKem768Encapsulate(std::span<const std::uint8_t> ek,
                                                         std::span<const std::uint8_t, 32> m) {
  // Must come first: the decoding below reads through a raw pointer without bounds.
  if (ek.size() != kMlKem768PublicKeyLen) return std::nullopt;
  // Modulus check: every coefficient below q.
  for (int i = 0; i < kK; ++i) {
    Poly t = byte_decode(ek.data() + 384 * i, 12);
    std::uint8_t again[384];
    byte_encode(t, 12, again);
    // Decoding reduces modulo q, so a coefficient of 3329 comes back as 0 and the bytes differ.
    if (std::memcmp(again, ek.data() + 384 * i, 384) != 0) return std::nullopt;
  }
  std::uint8_t h[32], g[64];
  digest(EVP_sha3_256(), {ek}, h, 32);
  // The first half of g is the shared secret, the second the encryption randomness, so the
  // ciphertext is fully determined by m and ek.
  digest(EVP_sha3_512(), {m, h}, g, 64);
  MlKem768Encapsulation out{};
  std::memcpy(out.shared.data(), g, 32);
  pke_encrypt(ek, m, std::span<const std::uint8_t, 32>(g + 32, 32), out.ciphertext.data());
  OPENSSL_cleanse(g, sizeof g);
  return out;
}

std::optional<MlKem768Encapsulation> MlKem768Encapsulate(std::span<const std::uint8_t> ek) {
  std::array<std::uint8_t, 32> m;
  RAND_bytes(m.data(), 32);
  auto r = MlKem768Encapsulate(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return r;
}

std::optional<std::array<std::uint8_t, kMlKemSharedLen>> MlKem768Decapsulate(std::span<const std::uint8_t> dk,
                                                                           std::span<const std::uint8_t> c) {
  if (dk.size() != kMlKem768SecretKeyLen || c.size() != kMlKem768CiphertextLen) return std::nullopt;
  auto dk_pke = dk.first(384 * kK);
  auto ek = dk.subspan(384 * kK, kMlKem768PublicKeyLen);
  auto h = dk.subspan(384 * kK + kMlKem768PublicKeyLen, 32);
  auto z = dk.subspan(384 * kK + kMlKem768PublicKeyLen + 32, 32);
  std::array<std::uint8_t, 32> m;
  pke_decrypt(dk_pke, c, m.data());
  std::uint8_t g[64];
  digest(EVP_sha3_512(), {m, h}, g, 64);
  std::array<std::uint8_t, 32> reject;
  // Computed whether or not the ciphertext matches, so the final choice needs no branch. It
  // depends on z and c, so the same bad ciphertext gives the same key each time.
  digest(EVP_shake256(), {z, c}, reject.data(), 32);
  std::array<std::uint8_t, kMlKem768CiphertextLen> again;
  pke_encrypt(ek, m, std::span<const std::uint8_t, 32>(g + 32, 32), again.data());
  // Constant-time choice between the key and the rejection key.
  const bool same = CRYPTO_memcmp(again.data(), c.data(), c.size()) == 0;
  // true becomes -1 and so 0xff, which keeps g; false becomes 0x00, which keeps reject.
  const std::uint8_t mask = static_cast<std::uint8_t>(-static_cast<int>(same));
  std::array<std::uint8_t, kMlKemSharedLen> out;
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>((g[i] & mask) | (reject[i] & ~mask));
  OPENSSL_cleanse(g, sizeof g);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

}  // namespace platform::crypto
