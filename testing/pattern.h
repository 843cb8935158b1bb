#pragma once

#include <cstdint>
#include <string>

namespace kalvento::testing {

// n bytes of xorshift32 from seed: cheap, reproducible and without the
// repeats a short period would give a framing bug to hide behind.
inline std::string Pattern(std::size_t n, std::uint32_t seed = 2463534242u) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return s;
}

}  // namespace kalvento::testing
