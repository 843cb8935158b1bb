/*
 * Encrypts and authenticates with an 8-round ChaCha keystream and libsodium's Poly1305, with a
 * 12-byte nonce or, in the X form, a 24-byte one. Keystream block 0 keys the tag and the data
 * starts at block 1. Sealing encrypts first and tags the ciphertext; opening checks the tag before
 * it writes any plaintext. The X functions derive a subkey with HChacha8 and then call the plain
 * ones. Callers must not repeat a nonce under one key.
 */
#include "platform/crypto/chacha8.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace platform::crypto {

namespace {

constexpr int kDoubleRounds = 4;  // 8 rounds

inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = rotl(d ^ a, 16);
  c += d;
  b = rotl(b ^ c, 12);
  a += b;
  d = rotl(d ^ a, 8);
  c += d;
  b = rotl(b ^ c, 7);
}

// Each pass mixes the four columns and then the four diagonals. The input state is not added back
// here: Chacha8Xor does that itself, and HChacha8 leaves it out.
void rounds(std::uint32_t x[16]) {
  for (int i = 0; i < kDoubleRounds; ++i) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
}

// Fills the state with four constants, eight key words and four tail words. The tail is counter
// plus nonce for the cipher, or 16 nonce bytes for HChacha8. It reads 32 key bytes without
// checking the length.
void setup(std::uint32_t s[16], const std::uint8_t* key, const std::uint8_t* tail16) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = load32(key + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = load32(tail16 + 4 * i);
}

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
  });
}

// Adds nothing when n is 0 or a multiple of 16; for n = 20 it adds 12 zeros.
void pad16(crypto_onetimeauth_poly1305_state& st, std::size_t n) {
  static const std::uint8_t zeros[16] = {};
  if (n % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - n % 16);
}

// The RFC 8439 tag over aad and ciphertext, keyed from block 0.
void tag(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
         const std::uint8_t* ct, std::size_t n, std::uint8_t out[16]) {
  std::uint8_t otk[64] = {};
  // XOR over a zeroed buffer leaves the bare keystream of block 0. Poly1305 takes the first 32 of
  // these bytes as its one-time key.
  Chacha8Xor(key, nonce, 0, otk, otk, sizeof otk);
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, otk);
  crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
  pad16(st, aad.size());
  crypto_onetimeauth_poly1305_update(&st, ct, n);
  pad16(st, n);
  std::uint8_t lens[16];
  const std::uint64_t a = aad.size(), c = n;
  // Both lengths go in as 64-bit little-endian values, which fixes where the aad ends and the
  // ciphertext begins.
  for (int i = 0; i < 8; ++i) {
    lens[i] = static_cast<std::uint8_t>(a >> (8 * i));
    lens[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&st, lens, sizeof lens);
  crypto_onetimeauth_poly1305_final(&st, out);
  sodium_memzero(otk, sizeof otk);
  sodium_memzero(&st, sizeof st);
}

// The 12-byte nonce and subkey of the X form.
struct XKey {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 12> nonce{};
};

// The first 16 nonce bytes go into the subkey and the last 8 follow four zero bytes in the new
// nonce, so nonce must hold at least 24 bytes.
XKey xkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  XKey k{HChacha8(key, nonce.first(16))};
  std::memcpy(k.nonce.data() + 4, nonce.data() + 16, 8);
  return k;
}

}  // namespace

// Input and output may be the same buffer, as in tag. The 32-bit counter wraps without carrying
// into the nonce, so a message starting at block 1 must end before it returns to block 0.
void Chacha8Xor(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::uint32_t counter,
                const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::uint32_t s[16];
  std::uint8_t tail[16];
  store32(tail, counter);
  std::memcpy(tail + 4, nonce.data(), 12);
  setup(s, key.data(), tail);
  std::uint8_t block[64];
  while (n > 0) {
    std::uint32_t x[16];
    std::memcpy(x, s, sizeof x);
    rounds(x);
    for (int i = 0; i < 16; ++i) store32(block + 4 * i, x[i] + s[i]);
    const std::size_t k = n < 64 ? n : 64;
    for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ block[i]);
    in += k;
    out += k;
    n -= k;
    ++s[12];
  }
  sodium_memzero(block, sizeof block);
  sodium_memzero(s, sizeof s);
}

// Returns the first and last rows of the state, words 0 to 3 and 12 to 15, without adding the
// input.
std::array<std::uint8_t, 32> HChacha8(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce16) {
  std::uint32_t x[16];
  setup(x, key.data(), nonce16.data());
  rounds(x);
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 4; ++i) {
    store32(out.data() + 4 * i, x[i]);
    store32(out.data() + 16 + 4 * i, x[12 + i]);
  }
  sodium_memzero(x, sizeof x);
  return out;
}

void Chacha8Poly1305Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out) {
  sodium_ready();
  const std::size_t n = in.size();
  Chacha8Xor(key, nonce, 1, in.data(), out, n);
  // The tag goes right after the ciphertext, so out needs room for in.size() + 16 bytes.
  tag(key, nonce, aad, out, n, out + n);
}

bool Chacha8Poly1305Open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out) {
  sodium_ready();
  // Without this check the subtraction below would wrap around for input shorter than a tag.
  if (in.size() < kChacha8TagSize) return false;
  const std::size_t n = in.size() - kChacha8TagSize;
  std::uint8_t want[16];
  tag(key, nonce, aad, in.data(), n, want);
  // The comparison takes constant time, and on a mismatch out is left untouched.
  if (crypto_verify_16(want, in.data() + n) != 0) return false;
  Chacha8Xor(key, nonce, 1, in.data(), out, n);
  return true;
}

void XChacha8Poly1305Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out) {
  auto k = xkey(key, nonce);
  Chacha8Poly1305Seal(k.key, k.nonce, aad, in, out);
  sodium_memzero(k.key.data(), k.key.size());
}

bool XChacha8Poly1305Open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out) {
  auto k = xkey(key, nonce);
  const bool ok = Chacha8Poly1305Open(k.key, k.nonce, aad, in, out);
  // The subkey is wiped whether or not the tag matched, which is why the result is held in ok
  // first.
  sodium_memzero(k.key.data(), k.key.size());
  return ok;
}

}  // namespace platform::crypto
