#include "component/memory/memory.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/async/io_pool.h"
#include "common/pool/pool.h"
#include "common/xsync/epoch.h"
#include "common/xsync/map.h"
#include "component/memory/giveback.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drovane::memory {
namespace {

TEST(GetMemoryInfo, OwnProcessGrowsWithTouchedPages) {
  auto before = GetMemoryInfo(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_GT(before->RSS, 0u);
  EXPECT_GE(before->VMS, before->RSS);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(before->RSS % page, 0u);

  // 64 MiB mapped and touched shows in both sizes.
  constexpr std::size_t kSize = 64 << 20;
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::memset(p, 1, kSize);
  auto after = GetMemoryInfo(static_cast<std::int32_t>(::getpid()));
  ::munmap(p, kSize);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_GE(after->VMS, before->VMS + kSize);
  EXPECT_GE(after->RSS + (4u << 20), before->RSS + kSize);  // some slack for pages released meanwhile
}

TEST(GetMemoryInfo, MissingProcessGivesTheSystemError) {
  for (std::int32_t pid : {0, -1}) {
    auto r = GetMemoryInfo(pid);
    ASSERT_FALSE(r) << pid;
    EXPECT_TRUE(r.error().is_errno(ENOENT)) << r.error().text();
  }
}

TEST(MemoryInfoStat, JsonKeys) {
  nlohmann::ordered_json j = MemoryInfoStat{4096, 1 << 20};
  EXPECT_EQ(j.dump(), R"({"rss":4096,"vms":1048576})");
  nlohmann::json k = MemoryInfoStat{};
  EXPECT_EQ(k.dump(), R"({"rss":0,"vms":0})");
}


TEST(GiveBack, TrimIsDueWhenEnoughWasFreed) {
  constexpr std::size_t M = kTrimWorth;
  struct Case {
    std::size_t pool_freed, free_now, free_after_trim;
    double busy;
    bool due;
  };
  const Case cases[] = {
      {0, 0, 0, 0, false},          {M - 1, 0, 0, 0, false},     {M, 0, 0, 0, true},
      {0, 3 * M, 3 * M, 0, false},  // free space as it was after the last trim
      {0, 4 * M - 1, 3 * M, 0, false}, {0, 4 * M, 3 * M, 0, true}, {M / 2, 5 * M, M, 0, true},
      // under load the trim waits, however much is free
      {64 * M, 64 * M, 0, kBusyShare, true}, {64 * M, 64 * M, 0, kBusyShare + 0.01, false}, {M, 0, 0, 2.5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrimDue(c.pool_freed, c.free_now, c.free_after_trim, c.busy), c.due)
        << c.pool_freed << " " << c.free_now << " " << c.free_after_trim << " " << c.busy;
}

// Period by period: what the pools freed, the allocator's free bytes, the
// share of a core used, and whether malloc_trim runs (it leaves the free
// bytes as they are).
struct Period {
  std::size_t pool_freed, free_now;
  double busy;
  bool trims;
};

void ExpectPlan(const std::vector<Period>& periods) {
  TrimPlan plan;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    const auto& p = periods[i];
    const bool trims = plan.Due(p.pool_freed, p.free_now, p.busy);
    EXPECT_EQ(trims, p.trims) << "period " << i;
    if (trims) plan.Trimmed(p.free_now);
  }
}

TEST(GiveBack, TheTailOfALoadIsTrimmedForAsLongAsItFreesPagesWorth) {
  constexpr std::size_t M = kTrimWorth, K = kSettleWorth, F = 16 * M;
  ExpectPlan({
      {0, F, 0, true},  // all of it free since the start
      {0, F, 1.0, false},  // busy
      // The tail: less than kTrimWorth a period, for longer than
      // kSettleTrims periods (the pools' arrays go a period after their
      // last use, the last connections' memory later still).
      {0, F + K, 0, true},
      {K, F + 3 * K, 0, true},
      {K / 2, F + 4 * K, 0, true},
      {0, F + 6 * K, 0, true},
      {0, F + 8 * K, 0, true},
      // Then bytes: kSettleTrims more, and no more.
      {0, F + 8 * K + 16, 0, true},
      {0, F + 8 * K + 32, 0, true},
      {0, F + 8 * K + 48, 0, true},
      {0, F + 8 * K + 64, 0, false},
      {0, F + 12 * K, 0, false},
      {0, F + 8 * K + 48 + M, 0, true},  // kTrimWorth since the last trim
  });
}

TEST(GiveBack, QuietPeriodsThatFreeNothingLeaveTheTailItsTrims) {
  constexpr std::size_t F = 16 * kTrimWorth;
  ExpectPlan({
      {0, F, 0, true},
      {0, F, 0.5, false},
      {0, F, 0, false},
      {0, F, 0, false},
      {0, F - 4096, 0, false},  // taken from the free space, not freed
      {0, F - 4096, 0, false},
      {0, F - 4000, 0, true},
      {0, F - 3900, 0, true},
      {0, F - 3800, 0, true},
      {0, F - 3700, 0, false},
      {0, F - 3600, 0.3, false},  // busy again
      {0, F - 3500, 0, true},
  });
}

TEST(GiveBack, WhatALoadLeftInAnIoThreadsCacheGoesBack) {
  constexpr int kClass = 9;  // 32 KiB
  StartGiveBack(std::chrono::milliseconds(20));
  const auto before = pool::Statistics().classes[kClass];
  // A burst on one io thread leaves its arrays in that thread's cache.
  std::promise<void> done;
  boost::asio::post(io_pool().at(0), [&done] {
    std::vector<pool::Bytes> held;
    for (int i = 0; i < 20; ++i) held.push_back(*pool::Get(32768));
    for (auto& b : held) (void)pool::Put(b);
    done.set_value();
  });
  done.get_future().wait();
  const auto loaded = pool::Statistics().classes[kClass];
  EXPECT_EQ(loaded.idle_cached - before.idle_cached, 20);
  // Within two periods they are freed; bounded well above that for a loaded machine.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto now = loaded;
  while (now.idle() > before.idle() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = pool::Statistics().classes[kClass];
  }
  EXPECT_LE(now.idle(), before.idle());
  EXPECT_GE(now.released - before.released, 20);
  EXPECT_EQ(now.outstanding(), before.outstanding());
}

// A map update retires the old entry, freed once the thread has read the
// map 256 times more; an io thread that goes idle right after would keep it
// for good.
TEST(GiveBack, WhatAnIdleIoThreadRetiredIsFreed) {
  StartGiveBack(std::chrono::milliseconds(20));
  // Only the task below reads the map, and the test waits for it: the map can
  // go with the test (its table is freed at once, never retired).
  xsync::Map<int, int> map;
  auto pendingOnThread0 = [] {
    std::promise<std::size_t> n;
    boost::asio::post(io_pool().at(0), [&n] { n.set_value(xsync::detail::PendingForTesting()); });
    return n.get_future().get();
  };
  std::promise<std::size_t> retired;
  boost::asio::post(io_pool().at(0), [&map, &retired] {
    const std::size_t before = xsync::detail::PendingForTesting();
    map.Store(1, 1);
    map.Delete(1);
    retired.set_value(xsync::detail::PendingForTesting() - before);
  });
  ASSERT_GE(retired.get_future().get(), 1u);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pendingOnThread0() != 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pendingOnThread0(), 0u);
}

}  // namespace
}  // namespace drovane::memory
