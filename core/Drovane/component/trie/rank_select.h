#pragma once

// A bit array of 64-bit words with a rank and select index, the navigation
// structure of the succinct domain set. Bit n is bit n % 64 (least
// significant first) of word n / 64.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace drovane::trie {

class RankSelect {
 public:
  RankSelect() = default;
  // Takes the words and builds the index. The bit count must stay below
  // 2^32 (the index holds 32-bit positions); the readers check this.
  explicit RankSelect(std::vector<std::uint64_t> words);

  // Bits addressable: 64 per word.
  std::size_t Size() const noexcept { return words_.size() * 64; }
  std::span<const std::uint64_t> Words() const noexcept { return words_; }
  // False past the end.
  bool Bit(std::size_t i) const noexcept {
    const std::size_t w = i >> 6;
    return w < words_.size() && ((words_[w] >> (i & 63)) & 1u) != 0;
  }

  // Number of 1 bits at positions below i; i may be at most Size().
  std::uint32_t Rank1(std::size_t i) const noexcept;
  std::size_t Zeros(std::size_t i) const noexcept { return i - Rank1(i); }
  // Position of the k-th 1 bit, counting from 0; Size() when there are not
  // that many.
  std::size_t Select1(std::size_t k) const noexcept;
  // Position of the first 1 bit at or after i; Size() when there is none.
  std::size_t NextOne(std::size_t i) const noexcept {
    std::size_t w = i >> 6;
    if (w >= words_.size()) return Size();
    std::uint64_t x = words_[w] & (~std::uint64_t{0} << (i & 63));
    while (x == 0) {
      if (++w == words_.size()) return Size();
      x = words_[w];
    }
    return w * 64 + static_cast<std::size_t>(std::countr_zero(x));
  }
  // Total number of 1 bits.
  std::uint32_t Ones() const noexcept { return ranks_.empty() ? 0 : ranks_.back(); }

  // The index, for tests: one rank per word plus the total, and the position
  // of every 32nd 1 bit.
  std::span<const std::uint32_t> Ranks() const noexcept { return ranks_; }
  std::span<const std::uint32_t> Selects() const noexcept { return selects_; }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> ranks_;
  std::vector<std::uint32_t> selects_;
};

// Sets bit i of a word array, growing it by whole zero words as needed.
void SetBit(std::vector<std::uint64_t>& words, std::size_t i);
// Bit i of a word array; false past the end.
inline bool GetBit(std::span<const std::uint64_t> words, std::size_t i) noexcept {
  const std::size_t w = i >> 6;
  return w < words.size() && ((words[w] >> (i & 63)) & 1u) != 0;
}

}  // namespace drovane::trie
