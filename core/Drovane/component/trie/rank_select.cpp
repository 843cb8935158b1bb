#include "component/trie/rank_select.h"

#include <array>
#include <bit>
#include <utility>

namespace drovane::trie {

namespace {

// The build targets baseline x86-64, where std::popcount is a library call;
// the word-parallel count is several times faster than that.
inline unsigned popcount64(std::uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

// kInByte[b][r]: position of the r-th set bit of the byte b.
constexpr auto kInByte = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((b >> i) & 1u) t[b][r++] = static_cast<std::uint8_t>(i);
    }
  }
  return t;
}();

// Position of the r-th (from 0) set bit of x; x has more than r set bits.
// Byte counts summed in parallel find the byte, a table the bit in it.
inline unsigned select_in_word(std::uint64_t x, unsigned r) noexcept {
  std::uint64_t s = x - ((x >> 1) & 0x5555555555555555ull);
  s = (s & 0x3333333333333333ull) + ((s >> 2) & 0x3333333333333333ull);
  s = (s + (s >> 4)) & 0x0f0f0f0f0f0f0f0full;
  const std::uint64_t sums = s * 0x0101010101010101ull;  // byte i: ones in bytes 0..i
  // High bit of byte i set when sums[i] <= r; those bytes form a prefix.
  const std::uint64_t le = ((r * 0x0101010101010101ull) | 0x8080808080808080ull) - sums;
  const unsigned byte = static_cast<unsigned>(std::countr_zero(~le & 0x8080808080808080ull)) >> 3;
  const unsigned before = byte == 0 ? 0 : static_cast<unsigned>((sums >> (8 * byte - 8)) & 0xff);
  return byte * 8 + kInByte[(x >> (8 * byte)) & 0xff][r - before];
}

}  // namespace

RankSelect::RankSelect(std::vector<std::uint64_t> words) : words_(std::move(words)) {
  ranks_.reserve(words_.size() + 1);
  std::uint32_t total = 0;
  for (std::size_t w = 0; w < words_.size(); ++w) {
    ranks_.push_back(total);
    std::uint64_t x = words_[w];
    // Every 1 bit whose rank is a multiple of 32 is recorded.
    while (x != 0) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(x));
      if (total % 32 == 0) selects_.push_back(static_cast<std::uint32_t>(w * 64 + bit));
      ++total;
      x &= x - 1;
    }
  }
  ranks_.push_back(total);
}

std::uint32_t RankSelect::Rank1(std::size_t i) const noexcept {
  const std::size_t w = i >> 6;
  const unsigned b = static_cast<unsigned>(i & 63);
  if (w >= words_.size()) return Ones();
  std::uint32_t r = ranks_[w];
  if (b != 0) r += static_cast<std::uint32_t>(popcount64(words_[w] << (64 - b)));
  return r;
}

std::size_t RankSelect::Select1(std::size_t k) const noexcept {
  if (k >= Ones()) return Size();
  // The sampled 1 bit has rank exactly (k / 32) * 32; walk forward from it
  // over the words alone.
  const std::size_t p0 = selects_[k / 32];
  unsigned r = static_cast<unsigned>(k % 32);
  std::size_t w = p0 >> 6;
  std::uint64_t x = words_[w] & (~std::uint64_t{0} << (p0 & 63));
  for (;;) {
    const auto c = popcount64(x);
    if (r < c) return w * 64 + select_in_word(x, r);
    r -= c;
    x = words_[++w];
  }
}

void SetBit(std::vector<std::uint64_t>& words, std::size_t i) {
  const std::size_t w = i >> 6;
  if (w >= words.size()) words.resize(w + 1, 0);
  words[w] |= std::uint64_t{1} << (i & 63);
}

}  // namespace drovane::trie
