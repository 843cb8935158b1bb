#pragma once

// One fast generator per thread for values that need no secrecy: jitter,
// padding lengths, a pick among addresses, ids whose uniqueness is checked.
// Its state is 32 bytes (xoshiro256**), seeded from getrandom on a thread's
// first draw. Every thread carries every thread_local of the program in its
// static block, cleared when the thread starts: a Mersenne Twister's 2.5 to
// 5 KB per use site cost each of the core's two dozen threads a dozen pages
// before it did anything.

#include <sys/random.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>

namespace drovane::utils {

class ThreadRandom {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return ~result_type{0}; }

  result_type operator()() noexcept {
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) [[unlikely]] Seed();
    const std::uint64_t out = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return out;
  }

 private:
  void Seed() noexcept {
    std::uint8_t bytes[sizeof s_];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      std::random_device rd;
      for (std::size_t i = 0; i < sizeof bytes; i += 4) {
        const std::uint32_t v = rd();
        std::memcpy(bytes + i, &v, 4);
      }
    }
    std::memcpy(s_, bytes, sizeof s_);
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // all-zero is the one state that never moves
  }

  std::uint64_t s_[4] = {0, 0, 0, 0};
};

// The calling thread's generator.
inline ThreadRandom& ThreadRng() noexcept {
  constinit thread_local ThreadRandom rng;
  return rng;
}

}  // namespace drovane::utils
