/*
 * Checks RankSelect against a bit-by-bit model: the same random bits go into packed 64-bit words
 * and into a plain vector, and rank, select and the sampled select index have to agree. A second
 * test covers the empty structure and the SetBit and GetBit helpers on a word vector that grows.
 */
#include "component/trie/rank_select.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::trie {
namespace {

// Reference answers by walking the bits.
struct Naive {
  std::vector<bool> bits;
  std::uint32_t rank1(std::size_t i) const {
    std::uint32_t r = 0;
    for (std::size_t k = 0; k < i; ++k) r += bits[k];
    return r;
  }
  std::size_t select1(std::size_t k) const {
    for (std::size_t i = 0; i < bits.size(); ++i) {
      // k drops only at 1 bits: for bits 0, 1, 1 and k = 1, the first 1 lowers k to 0 and the
      // second returns index 2.
      if (bits[i] && k-- == 0) return i;
    }
    return bits.size();
  }
};

TEST(RankSelect, MatchesNaiveOnRandomDensities) {
  std::mt19937_64 rng(12345);
  for (double density : {0.01, 0.3, 0.5, 0.9, 1.0}) {
    std::vector<std::uint64_t> words(37);
    Naive naive;
    std::bernoulli_distribution bit(density);
    for (std::size_t i = 0; i < words.size() * 64; ++i) {
      const bool b = bit(rng);
      naive.bits.push_back(b);
      if (b) words[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    RankSelect rs(words);
    ASSERT_EQ(rs.Size(), words.size() * 64);
    ASSERT_EQ(rs.Ranks().size(), words.size() + 1);
    // The end position is included because rank counts the bits before i, so Rank1(Size()) is the
    // total.
    for (std::size_t i = 0; i <= rs.Size(); ++i) ASSERT_EQ(rs.Rank1(i), naive.rank1(i)) << i;
    const std::uint32_t ones = naive.rank1(naive.bits.size());
    EXPECT_EQ(rs.Ones(), ones);
    for (std::size_t k = 0; k < ones; ++k) ASSERT_EQ(rs.Select1(k), naive.select1(k)) << k;
    EXPECT_EQ(rs.Select1(ones), rs.Size());
    // Every 32nd 1 bit is indexed.
    ASSERT_EQ(rs.Selects().size(), (ones + 31) / 32);
    for (std::size_t j = 0; j < rs.Selects().size(); ++j) EXPECT_EQ(rs.Selects()[j], naive.select1(j * 32));
  }
}

TEST(RankSelect, EmptyAndBitAccess) {
  RankSelect empty;
  EXPECT_EQ(empty.Ones(), 0u);
  EXPECT_EQ(empty.Rank1(0), 0u);
  EXPECT_EQ(empty.Select1(0), 0u);
  EXPECT_FALSE(empty.Bit(0));

  std::vector<std::uint64_t> w;
  SetBit(w, 0);
  SetBit(w, 130);
  ASSERT_EQ(w.size(), 3u);  // grows by whole words
  EXPECT_TRUE(GetBit(w, 0));
  EXPECT_TRUE(GetBit(w, 130));
  EXPECT_FALSE(GetBit(w, 129));
  EXPECT_FALSE(GetBit(w, 100000));
  RankSelect rs(w);
  // Of the 131 bits before position 131, two are set (0 and 130), which leaves 129.
  EXPECT_EQ(rs.Zeros(131), 129u);
  EXPECT_EQ(rs.Select1(1), 130u);
}

}  // namespace
}  // namespace drovane::trie
