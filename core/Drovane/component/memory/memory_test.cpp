#include "component/memory/memory.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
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
#include <cstdint>
#include <cstdlib>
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
    std::size_t pool_freed, heap_freed;
    double busy;
    bool due;
  };
  const Case cases[] = {
      {0, 0, 0, false},      {M - 1, 0, 0, false}, {M, 0, 0, true},
      {0, M - 1, 0, false},  {0, M, 0, true},      {M / 2, 4 * M, 0, true},
      // under load the trim waits, however much is free
      {64 * M, 64 * M, kBusyShare, true}, {64 * M, 64 * M, kBusyShare + 0.01, false}, {M, 0, 2.5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrimDue(c.pool_freed, c.heap_freed, c.busy), c.due) << c.pool_freed << " " << c.heap_freed << " " << c.busy;
}

// Period by period: what the pools freed, the allocator's bytes in use, the
// share of a core used, and whether malloc_trim runs.
struct Period {
  std::size_t pool_freed, in_use;
  double busy;
  bool trims;
};

void ExpectPlan(const std::vector<Period>& periods) {
  TrimPlan plan;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    const auto& p = periods[i];
    const bool trims = plan.Due(p.pool_freed, p.in_use, p.busy);
    EXPECT_EQ(trims, p.trims) << "period " << i;
    if (trims) plan.Trimmed(p.in_use);
  }
}

TEST(GiveBack, TheTailOfALoadIsTrimmedForAsLongAsItFreesPagesWorth) {
  constexpr std::size_t M = kTrimWorth, K = kSettleWorth, U = 16 * M;
  ExpectPlan({
      {0, U, 0, false},
      {0, U, 1.0, false},  // busy
      // The tail: less than kTrimWorth a period, for longer than
      // kSettleTrims periods (the pools' arrays go a period after their
      // last use, the last connections' memory later still).
      {0, U - K, 0, true},
      {K, U - 3 * K, 0, true},
      {K / 2, U - 4 * K, 0, true},
      {0, U - 6 * K, 0, true},
      {0, U - 8 * K, 0, true},
      // Then bytes: kSettleTrims more, and no more.
      {0, U - 8 * K - 16, 0, true},
      {0, U - 8 * K - 32, 0, true},
      {0, U - 8 * K - 48, 0, true},
      {0, U - 8 * K - 64, 0, false},
      {0, U - 12 * K, 0, false},
      {0, U - 8 * K - 48 - M, 0, true},  // kTrimWorth since the last trim
  });
}

TEST(GiveBack, QuietPeriodsThatFreeNothingLeaveTheTailItsTrims) {
  constexpr std::size_t U = 16 * kTrimWorth;
  ExpectPlan({
      {0, U, 0, false},
      {0, U, 0.5, false},
      {0, U, 0, false},
      {0, U, 0, false},
      {0, U + 4096, 0, false},  // taken, not freed
      {0, U + 4096, 0, false},
      {0, U + 4000, 0, true},
      {0, U + 3900, 0, true},
      {0, U + 3800, 0, true},
      {0, U + 3700, 0, false},
      {0, U + 3600, 0.3, false},  // busy again
      {0, U + 3500, 0, true},
  });
}

// What was taken after a trim and given back by the next period was freed
// on pages the trim had given back: they are resident again.
TEST(GiveBack, MemoryTakenAndGivenBackSinceTheTrimCountsAsFreed) {
  constexpr std::size_t M = kTrimWorth, U = 16 * M;
  ExpectPlan({
      {0, U, 0, false},
      {0, U + 3 * M, 0, false},
      {0, U, 0, true},
      {0, U + 2 * M, 0, false},
      {0, U + M / 2, 0, true},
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

// Resident bytes of the mapping holding `p`: a thread's heap alone, so that
// what the process's other threads touch meanwhile (the give-back's rounds,
// a pool thread starting on a loaded machine) does not count.
std::size_t ResidentBytesOfMappingAt(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.rfind("Rss:", 0) == 0) return std::stoull(line.substr(4)) << 10;
  }
  return 0;
}

// A thread's heap gives the top it grew back once a load there has passed:
// by default 128 KiB of it stayed, resident, at every thread's heap.
TEST(GiveBack, AThreadsHeapGivesItsTopBackAfterALoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers bring their own allocator, which keeps freed memory in
  // quarantine: glibc's heaps are not what a thread allocates from there.
  // bare skip: a sanitizer build, not a missing program
  GTEST_SKIP() << "glibc's thread heaps are not in use under the sanitizers";
#endif
  // Blocks above the size malloc caches per thread, freed from the top down.
  constexpr std::size_t kBlocks = 1024, kBlock = 4096;
  StartGiveBack(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the give-back's first rounds
  std::size_t before = 0, loaded = 0, passed = 0;
  std::thread([&] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    void* const mark = std::malloc(16);  // the thread's heap made, and where it is
    before = ResidentBytesOfMappingAt(mark);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
    }
    loaded = ResidentBytesOfMappingAt(mark);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    passed = ResidentBytesOfMappingAt(mark);
    std::free(mark);
  }).join();
  ASSERT_GT(before, 0u) << "no mapping holds the thread's heap";
  EXPECT_GE(loaded, before + kBlocks * kBlock);
  EXPECT_LT(passed, before + (std::size_t{64} << 10)) << "before " << before << ", after " << passed;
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
