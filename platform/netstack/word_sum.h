#pragma once

// The ones' complement sum of a run of 16-bit words in host order, folded
// to 16 bits: the checksums of the user-space stack and of the TUN's own
// packets both start from it. Eight bytes a load: the folded sum of wider
// words is that of their 16-bit halves. Only system headers.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kalvento::netstack {

// A wide ones' complement sum folded to 16 bits.
inline std::uint16_t FoldWords(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// len even.
inline std::uint16_t HostWordSum(const std::uint8_t* p, std::size_t len) {
  std::uint64_t sum = 0;
  for (; len >= 32; len -= 32, p += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    for (const std::uint64_t v : w) sum += (v & 0xffffffffu) + (v >> 32);
  }
  for (; len >= 8; len -= 8, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    sum += (v & 0xffffffffu) + (v >> 32);
  }
  for (; len >= 2; len -= 2, p += 2) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    sum += v;
  }
  return FoldWords(sum);
}

}  // namespace kalvento::netstack
