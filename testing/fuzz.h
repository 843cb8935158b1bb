#pragma once

// Mutation fuzzing of binary readers: random damage to a valid file.
// SETS_FUZZ_ITERATIONS and SETS_FUZZ_SEED let a longer campaign run from
// the same tests.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace kalvento::testing {

inline std::size_t FuzzIterations(std::size_t fallback) {
  if (const char* v = std::getenv("SETS_FUZZ_ITERATIONS")) return std::strtoull(v, nullptr, 10);
  return fallback;
}

inline std::uint64_t FuzzSeed(std::uint64_t fallback) {
  if (const char* v = std::getenv("SETS_FUZZ_SEED")) return std::strtoull(v, nullptr, 10);
  return fallback;
}

// One to four edits: a flipped bit, a random byte, a cut, a big-endian 64-bit
// value (a count, negative at times) written over eight bytes, a run of
// bytes put in or taken out.
inline void Mutate(std::string& b, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    switch (rng() % 6) {
      case 0:
        b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        b[rng() % b.size()] = static_cast<char>(rng());
        break;
      case 2:
        b.resize(rng() % (b.size() + 1));
        break;
      case 3:
        if (b.size() >= 8) {
          const std::size_t at = rng() % (b.size() - 7);
          std::uint64_t v = rng() >> (rng() % 64);
          if (rng() % 4 == 0) v = ~v;
          for (int i = 7; i >= 0; --i, v >>= 8) b[at + i] = static_cast<char>(v & 0xff);
        }
        break;
      case 4:
        b.insert(rng() % (b.size() + 1), std::string(1 + rng() % 24, static_cast<char>(rng())));
        break;
      default: {
        const std::size_t at = rng() % b.size();
        b.erase(at, 1 + rng() % 24);
        break;
      }
    }
  }
}

}  // namespace kalvento::testing
