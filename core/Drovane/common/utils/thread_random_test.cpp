#include "common/utils/thread_random.h"

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::utils {
namespace {

// Each thread is seeded on its first draw, apart from the others, and its
// sequence moves on (a state left at zero would repeat zeros for ever).
TEST(ThreadRandom, EachThreadDrawsASequenceOfItsOwn) {
  constexpr int kThreads = 4, kDraws = 64;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(ThreadRng()());
    });
  for (auto& t : ts) t.join();
  std::set<std::uint64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
}

// As a standard generator under a distribution: every value of a small
// range comes up, none outside it.
TEST(ThreadRandom, ServesADistributionOverItsWholeRange) {
  std::uniform_int_distribution<int> dist(3, 10);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(dist(ThreadRng()));
  EXPECT_EQ(seen, (std::set<int>{3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace drovane::utils
