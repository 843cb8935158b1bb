/*
 * Draws random seeds from one shared atomic counter and hashes byte strings under a seed with
 * XXH3.
 */
#include "common/maphash/maphash.h"

#include <atomic>
#include <chrono>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace drovane::maphash {

namespace {

std::uint64_t SplitMix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t StartState() {
  std::random_device rd;
  std::uint64_t s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return s ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

Seed MakeSeed() {
  // A Weyl sequence through a finaliser: cheap, lock-free and well spread.
  static std::atomic<std::uint64_t> state{StartState()};
  for (;;) {
    std::uint64_t v = SplitMix(state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed));
    // SplitMix is one-to-one and maps 0 to 0, so one counter value in 2^64 gives zero, and the
    // next step of the counter gets past it.
    if (v != 0) return Seed{v};
  }
}

std::uint64_t HashBytes(Seed seed, const void* data, std::size_t len) noexcept {
  return XXH3_64bits_withSeed(data, len, seed.value);
}

}  // namespace drovane::maphash
