// Concurrent use of one map by several threads, bounded in operations. Run
// under the thread sanitizer as well: it checks the lock-free paths and the
// deferred release of entries and tables.
#include <atomic>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "common/xsync/map.h"

namespace drovane::xsync {
namespace {

constexpr int kThreads = 4;

// Starts n threads running fn(index) together and joins them.
template <typename F>
void RunThreads(int n, F fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
}

// Inserts then removes keys of its own, enough to grow the table several times
// and shrink it back, checking each answer on the way.
void Churn(Map<std::uint64_t, std::uint64_t>& m, std::uint64_t base, int rounds, int keys) {
  for (int r = 0; r < rounds; r++) {
    for (int i = 0; i < keys; i++) {
      const std::uint64_t k = base + i;
      if (i % 3 == 0) {
        m.Store(k, k);
      } else {
        auto [v, loaded] = m.LoadOrStore(k, k);
        ASSERT_FALSE(loaded);
        ASSERT_EQ(v, k);
      }
    }
    for (int i = 0; i < keys; i++) {
      const std::uint64_t k = base + i;
      ASSERT_EQ(m.Load(k), (std::pair{k, true}));
      if (i % 2 == 0) {
        ASSERT_EQ(m.LoadAndDelete(k), (std::pair{k, true}));
      } else {
        m.Delete(k);
      }
      ASSERT_FALSE(m.Load(k).second);
    }
  }
}

TEST(MapStress, ComputeCountsEveryIncrementThroughResizes) {
  Map<std::uint64_t, std::uint64_t> m;
  constexpr int kCounters = 64, kRounds = 600;
  RunThreads(kThreads + 2, [&](int t) {
    if (t >= kThreads) {
      Churn(m, 1'000'000ULL * (t + 1), 8, 3000);
      return;
    }
    for (int r = 0; r < kRounds; r++) {
      for (std::uint64_t k = 0; k < kCounters; k++) {
        m.Compute(k, [](std::uint64_t v, bool) { return std::pair{v + 1, ComputeUpdate}; });
      }
    }
  });
  for (std::uint64_t k = 0; k < kCounters; k++) EXPECT_EQ(m.Load(k), (std::pair<std::uint64_t, bool>{kThreads * kRounds, true}));
  EXPECT_EQ(m.Size(), kCounters);
  EXPECT_EQ(m.Stats().Size, kCounters);
}

TEST(MapStress, OwnedKeysChurn) {
  Map<std::uint64_t, std::uint64_t> m;
  RunThreads(kThreads, [&](int t) { Churn(m, 1'000'000ULL * (t + 1), 12, 2500); });
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Stats().Size, 0);
}

// All threads insert into an emptied map at once, then all delete: every
// grow and shrink runs while the others write, and no write may be lost.
TEST(MapStress, WritesDuringResizesAreKept) {
  Map<std::uint64_t, std::uint64_t> m;
  constexpr int kRounds = 20, kKeys = 2000;
  std::barrier sync(kThreads);
  // Counted, not asserted, so that every thread reaches every barrier.
  std::atomic<int> lost_stores{0}, lost_deletes{0};
  RunThreads(kThreads, [&](int t) {
    const std::uint64_t base = 1'000'000ULL * (t + 1);
    for (int r = 0; r < kRounds; r++) {
      for (int i = 0; i < kKeys; i++) m.Store(base + i, r);
      sync.arrive_and_wait();
      for (int i = 0; i < kKeys; i++) {
        if (m.Load(base + i) != std::pair<std::uint64_t, bool>(r, true)) lost_stores++;
      }
      sync.arrive_and_wait();
      for (int i = 0; i < kKeys; i++) m.Delete(base + i);
      sync.arrive_and_wait();
      for (int i = 0; i < kKeys; i++) {
        if (m.Load(base + i).second) lost_deletes++;
      }
      sync.arrive_and_wait();
    }
  });
  EXPECT_EQ(lost_stores.load(), 0);
  EXPECT_EQ(lost_deletes.load(), 0);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_GE(m.Stats().TotalShrinks, 1);
}

// Keys present for the whole walk are visited exactly once by Range and by
// RangeRelaxed, whatever other writers and resizes do meanwhile; Range never
// visits any key twice.
TEST(MapStress, RangeVisitingRulesUnderChurn) {
  Map<std::uint64_t, std::uint64_t> m;
  constexpr std::uint64_t kStable = 2000;
  for (std::uint64_t k = 0; k < kStable; k++) m.Store(k, k + 7);
  std::atomic<int> churning{kThreads - 1};
  RunThreads(kThreads, [&](int t) {
    if (t > 0) {
      Churn(m, 1'000'000ULL * t, 8, 3000);
      churning--;
      return;
    }
    int walks = 0;
    while (churning > 0 || walks < 4) {
      std::vector<int> seen(kStable);
      std::unordered_set<std::uint64_t> others;
      m.Range([&](std::uint64_t k, std::uint64_t v) {
        if (k < kStable) {
          EXPECT_EQ(v, k + 7);
          seen[k]++;
        } else {
          EXPECT_TRUE(others.insert(k).second) << "visited twice: " << k;
        }
        return true;
      });
      for (std::uint64_t k = 0; k < kStable; k++) ASSERT_EQ(seen[k], 1) << "Range, key " << k;

      std::vector<int> relaxed(kStable);
      m.RangeRelaxed([&](std::uint64_t k, std::uint64_t) {
        if (k < kStable) relaxed[k]++;
        return true;
      });
      for (std::uint64_t k = 0; k < kStable; k++) ASSERT_EQ(relaxed[k], 1) << "RangeRelaxed, key " << k;
      walks++;
    }
  });
  EXPECT_EQ(m.Size(), static_cast<std::ptrdiff_t>(kStable));
}

TEST(MapStress, LoadOrStoreFnCallsOncePerKey) {
  Map<std::string, int> m;
  constexpr int kKeys = 2000;
  std::vector<std::atomic<int>> calls(kKeys);
  std::vector<std::vector<int>> got(kThreads, std::vector<int>(kKeys));
  RunThreads(kThreads, [&](int t) {
    for (int i = 0; i < kKeys; i++) {
      // Threads walk the keys in different orders to meet on each one.
      const int k = t % 2 == 0 ? i : kKeys - 1 - i;
      auto [v, loaded] = m.LoadOrStoreFn("id-" + std::to_string(k), [&] {
        calls[k]++;
        return t * kKeys + k;
      });
      got[t][k] = v;
      if (!loaded) {
        EXPECT_EQ(v, t * kKeys + k);
      }
    }
  });
  for (int k = 0; k < kKeys; k++) {
    ASSERT_EQ(calls[k].load(), 1) << k;
    for (int t = 1; t < kThreads; t++) ASSERT_EQ(got[t][k], got[0][k]) << k;
  }
  EXPECT_EQ(m.Size(), kKeys);
}

// Visitors that write to the map while other threads resize it: no deadlock,
// and every write lands.
TEST(MapStress, RangeVisitorsWriteDuringResizes) {
  Map<std::uint64_t, std::uint64_t> m;
  constexpr std::uint64_t kKeys = 1000;
  for (std::uint64_t k = 0; k < kKeys; k++) m.Store(k, 0);
  std::atomic<int> churning{2};
  RunThreads(kThreads, [&](int t) {
    if (t >= 2) {
      Churn(m, 1'000'000ULL * t, 8, 3000);
      churning--;
      return;
    }
    // Two walkers: each bumps the keys of its parity once per walk.
    int walks = 0;
    while (churning > 0 || walks < 3) {
      m.Range([&](std::uint64_t k, std::uint64_t) {
        if (k < kKeys && static_cast<int>(k % 2) == t) {
          m.Compute(k, [](std::uint64_t v, bool) { return std::pair{v + 1, ComputeUpdate}; });
        }
        return true;
      });
      walks++;
      for (std::uint64_t k = t; k < kKeys; k += 2) ASSERT_EQ(m.Load(k).first, static_cast<std::uint64_t>(walks));
    }
  });
  EXPECT_EQ(m.Size(), static_cast<std::ptrdiff_t>(kKeys));
}

TEST(MapStress, DeleteMatchingAndClearUnderLoad) {
  Map<std::uint64_t, std::uint64_t> m;
  constexpr std::uint64_t kStable = 3000;
  for (std::uint64_t k = 0; k < kStable; k++) m.Store(k, k);
  std::atomic<std::ptrdiff_t> removed{0};
  RunThreads(kThreads, [&](int t) {
    if (t == 0) {
      removed += m.DeleteMatching([](std::uint64_t k, std::uint64_t) { return std::pair{k < kStable && k % 2 == 1, false}; });
      return;
    }
    Churn(m, 1'000'000ULL * t, 6, 2000);
  });
  EXPECT_EQ(removed.load(), static_cast<std::ptrdiff_t>(kStable / 2));
  for (std::uint64_t k = 0; k < kStable; k++) ASSERT_EQ(m.Load(k).second, k % 2 == 0) << k;

  // Clears racing with writers: the map stays consistent and usable.
  RunThreads(kThreads, [&](int t) {
    if (t == 0) {
      for (int i = 0; i < 20; i++) {
        m.Clear();
        std::this_thread::yield();
      }
      return;
    }
    for (std::uint64_t i = 0; i < 5000; i++) {
      const std::uint64_t k = 1'000'000ULL * t + i % 700;
      m.Store(k, i);
      m.Load(k);
      if (i % 3 == 0) m.Delete(k);
    }
  });
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  m.Store(1, 1);
  EXPECT_EQ(m.Stats().Size, 1);
  EXPECT_EQ(m.Size(), 1);
}

}  // namespace
}  // namespace drovane::xsync
