/*
 * Hashes text with XXH3 under a random seed shared by the whole process, and lays the same hash
 * out as bytes for an id.
 */
#include "common/utils/global_id.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace drovane::utils {

namespace {

std::uint64_t draw_seed() noexcept {
  std::uint64_t seed = 0;
  // Zero is drawn again because XXH3 with seed 0 equals its unseeded form, which is the same in
  // every process.
  while (seed == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      std::fputs("random source unavailable for the hash seed\n", stderr);
      std::abort();
    }
  }
  return seed;
}

// Drawn on first use (thread-safe), then only read.
std::uint64_t hash_seed() noexcept {
  static const std::uint64_t seed = draw_seed();
  return seed;
}

}  // namespace

std::uint64_t MapHash(std::string_view text) noexcept {
  return XXH3_64bits_withSeed(text.data(), text.size(), hash_seed());
}

std::array<std::uint8_t, 8> GlobalID(std::string_view text) noexcept {
  std::uint64_t h = MapHash(text);
  std::array<std::uint8_t, 8> out{};
  // A hash of 0x0102030405060708 puts 0x08 in out[0] and 0x01 in out[7].
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace drovane::utils
