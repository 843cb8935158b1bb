/*
 * Runs ChaCha20 block 0 for up to 16 nonces side by side. Each vector holds one state word for all
 * lanes, so one pass through the rounds serves the whole batch. The public function caps the count
 * and passes on to a routine compiled for several vector widths, the one fitting the CPU being
 * picked at run time.
 */
#include "platform/crypto/poly1305_keys.h"

#include <openssl/crypto.h>

#include <cstring>

namespace platform::crypto {

namespace {

// One 32-bit state word of every lane.
using Lanes = std::uint32_t __attribute__((vector_size(4 * kPoly1305KeysBatch)));

// Built byte by byte, so neither alignment nor host byte order matters.
inline std::uint32_t loadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A quarter round over every lane at once (a macro: each clone below
// compiles it for its own vector width).
#define KEYS_ROTL(v, c) (((v) << (c)) | ((v) >> (32 - (c))))
// Arguments are assigned and repeated, so they must be plain variables without side effects.
#define KEYS_QUARTER(a, b, c, d) \
  a += b;                        \
  d = KEYS_ROTL(d ^ a, 16);      \
  c += d;                        \
  b = KEYS_ROTL(b ^ c, 12);      \
  a += b;                        \
  d = KEYS_ROTL(d ^ a, 8);       \
  c += d;                        \
  b = KEYS_ROTL(b ^ c, 7);

// Every lane's block; lanes past n run on zero nonces and are not stored.
__attribute__((target_clones("avx512f", "avx2", "default"))) void blocks(const std::uint8_t* key,
                                                                         const std::uint8_t (*nonces)[12],
                                                                         std::size_t n, std::uint8_t (*out)[32]) {
  static constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  Lanes s[16], x[16];
  // Adding a scalar to a zero vector copies it into every lane.
  for (int i = 0; i < 4; ++i) s[i] = Lanes{} + kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = Lanes{} + loadLe32(key + 4 * i);
  s[12] = Lanes{};  // block counter 0
  for (int w = 0; w < 3; ++w) {
    s[13 + w] = Lanes{};
    for (std::size_t j = 0; j < n; ++j) s[13 + w][j] = loadLe32(nonces[j] + 4 * w);
  }
  for (int i = 0; i < 16; ++i) x[i] = s[i];
  // Ten passes of four column and four diagonal quarter rounds make the 20 rounds.
  for (int r = 0; r < 10; ++r) {
    KEYS_QUARTER(x[0], x[4], x[8], x[12])
    KEYS_QUARTER(x[1], x[5], x[9], x[13])
    KEYS_QUARTER(x[2], x[6], x[10], x[14])
    KEYS_QUARTER(x[3], x[7], x[11], x[15])
    KEYS_QUARTER(x[0], x[5], x[10], x[15])
    KEYS_QUARTER(x[1], x[6], x[11], x[12])
    KEYS_QUARTER(x[2], x[7], x[8], x[13])
    KEYS_QUARTER(x[3], x[4], x[9], x[14])
  }
  // Words 0..7 of each block, little-endian.
  for (int i = 0; i < 8; ++i) {
    // The input state is added back as the cipher requires; words 8 to 15 are not needed for a
    // 32-byte key.
    const Lanes v = x[i] + s[i];
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t w = v[j];
      std::uint8_t* o = out[j] + 4 * i;
      o[0] = static_cast<std::uint8_t>(w);
      o[1] = static_cast<std::uint8_t>(w >> 8);
      o[2] = static_cast<std::uint8_t>(w >> 16);
      o[3] = static_cast<std::uint8_t>(w >> 24);
    }
  }
  // s holds the key itself and x the state derived from it.
  OPENSSL_cleanse(x, sizeof x);
  OPENSSL_cleanse(s, sizeof s);
}

#undef KEYS_QUARTER
#undef KEYS_ROTL

}  // namespace

void Poly1305KeysOf(std::span<const std::uint8_t, 32> key, const std::uint8_t (*nonces)[12], std::size_t n,
                    std::uint8_t (*out)[32]) {
  // The lane index must stay below 16; with n = 20, out[16] to out[19] are left unwritten.
  if (n > kPoly1305KeysBatch) n = kPoly1305KeysBatch;
  blocks(key.data(), nonces, n, out);
}

}  // namespace platform::crypto
