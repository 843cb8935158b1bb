#include "platform/crypto/x25519.h"

#include <sodium.h>

#include <cstring>

namespace platform::crypto {

namespace {

// Field elements mod 2^255 - 19 in five 51-bit limbs.
using u64 = std::uint64_t;
using u128 = unsigned __int128;
struct Fe {
  u64 v[5];
};
constexpr u64 kMask = (u64{1} << 51) - 1;

Fe load(const std::uint8_t* s) {
  u64 w[4];
  std::memcpy(w, s, 32);  // little-endian host
  Fe f;
  f.v[0] = w[0] & kMask;
  f.v[1] = (w[0] >> 51 | w[1] << 13) & kMask;
  f.v[2] = (w[1] >> 38 | w[2] << 26) & kMask;
  f.v[3] = (w[2] >> 25 | w[3] << 39) & kMask;
  f.v[4] = (w[3] >> 12) & kMask;  // the top bit (the sign of x) dropped
  return f;
}

Fe carry(u128 t[5]) {
  Fe r;
  t[1] += static_cast<u64>(t[0] >> 51);
  r.v[0] = static_cast<u64>(t[0]) & kMask;
  t[2] += static_cast<u64>(t[1] >> 51);
  r.v[1] = static_cast<u64>(t[1]) & kMask;
  t[3] += static_cast<u64>(t[2] >> 51);
  r.v[2] = static_cast<u64>(t[2]) & kMask;
  t[4] += static_cast<u64>(t[3] >> 51);
  r.v[3] = static_cast<u64>(t[3]) & kMask;
  const u64 c = static_cast<u64>(t[4] >> 51);
  r.v[4] = static_cast<u64>(t[4]) & kMask;
  r.v[0] += c * 19;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask;
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const u64 b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  u128 t[5];
  t[0] = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1;
  t[1] = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 + (u128)a.v[4] * b2;
  t[2] = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
  t[3] =
      (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
  t[4] = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
         (u128)a.v[4] * b.v[0];
  return carry(t);
}

Fe sq(const Fe& a, int times = 1) {
  Fe r = a;
  for (int i = 0; i < times; ++i) {
    const u64 d0 = r.v[0] * 2, d1 = r.v[1] * 2, d2 = r.v[2] * 2;
    const u64 a3_19 = r.v[3] * 19, a4_19 = r.v[4] * 19;
    u128 t[5];
    t[0] = (u128)r.v[0] * r.v[0] + (u128)d1 * a4_19 + (u128)d2 * a3_19;
    t[1] = (u128)d0 * r.v[1] + (u128)r.v[3] * a3_19 + (u128)d2 * a4_19;
    t[2] = (u128)d0 * r.v[2] + (u128)r.v[1] * r.v[1] + (u128)(r.v[3] * 2) * a4_19;
    t[3] = (u128)d0 * r.v[3] + (u128)d1 * r.v[2] + (u128)r.v[4] * a4_19;
    t[4] = (u128)d0 * r.v[4] + (u128)d1 * r.v[3] + (u128)r.v[2] * r.v[2];
    r = carry(t);
  }
  return r;
}

// a^(p-2), by the usual chain of 254 squarings and 11 products.
Fe invert(const Fe& z) {
  const Fe z2 = sq(z);
  const Fe z9 = mul(sq(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z2_5_0 = mul(sq(z11), z9);
  const Fe z2_10_0 = mul(sq(z2_5_0, 5), z2_5_0);
  const Fe z2_20_0 = mul(sq(z2_10_0, 10), z2_10_0);
  const Fe z2_40_0 = mul(sq(z2_20_0, 20), z2_20_0);
  const Fe z2_50_0 = mul(sq(z2_40_0, 10), z2_10_0);
  const Fe z2_100_0 = mul(sq(z2_50_0, 50), z2_50_0);
  const Fe z2_200_0 = mul(sq(z2_100_0, 100), z2_100_0);
  const Fe z2_250_0 = mul(sq(z2_200_0, 50), z2_50_0);
  return mul(sq(z2_250_0, 5), z11);
}

// The canonical 32 bytes of f (fully reduced).
void store(std::uint8_t* s, Fe f) {
  // Limbs below 2^52 after carry(); two passes bring f below 2^255 + small.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      f.v[i + 1] += f.v[i] >> 51;
      f.v[i] &= kMask;
    }
    f.v[0] += 19 * (f.v[4] >> 51);
    f.v[4] &= kMask;
  }
  // Now f < 2^255; subtract p when f >= p, without branches: f + 19
  // carries out of bit 255 exactly then.
  u64 q = (f.v[0] + 19) >> 51;
  q = (f.v[1] + q) >> 51;
  q = (f.v[2] + q) >> 51;
  q = (f.v[3] + q) >> 51;
  q = (f.v[4] + q) >> 51;
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask;
  }
  f.v[4] &= kMask;
  const u64 w[4] = {f.v[0] | f.v[1] << 51, f.v[1] >> 13 | f.v[2] << 38, f.v[2] >> 26 | f.v[3] << 25,
                    f.v[3] >> 39 | f.v[4] << 12};
  std::memcpy(s, w, 32);
}

}  // namespace

void X25519PublicKey(std::span<std::uint8_t, 32> pub, std::span<const std::uint8_t, 32> priv) {
  // The clamped scalar times the Edwards base point, then u = (1 + y) / (1 - y),
  // the birational map that takes the Edwards base point to u = 9. A
  // clamped scalar is never a multiple of the group order, so 1 - y != 0.
  std::uint8_t ed[32];
  // libsodium refuses an all-zero scalar before clamping; the ladder takes it.
  if (crypto_scalarmult_ed25519_base(ed, priv.data()) != 0) {
    crypto_scalarmult_base(pub.data(), priv.data());
    return;
  }
  const Fe y = load(ed);
  Fe one{{1, 0, 0, 0, 0}};
  Fe num, den;
  // 1 + y and 1 - y (adding 2p keeps the limbs positive).
  constexpr u64 k2p0 = 0xfffffffffffda, k2pi = 0xffffffffffffe;
  for (int i = 0; i < 5; ++i) {
    num.v[i] = one.v[i] + y.v[i];
    den.v[i] = (i == 0 ? k2p0 : k2pi) + one.v[i] - y.v[i];
  }
  store(pub.data(), mul(num, invert(den)));
  sodium_memzero(ed, sizeof ed);
}

}  // namespace platform::crypto
