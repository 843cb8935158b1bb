#include "component/memory/memory.h"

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

}  // namespace
}  // namespace drovane::memory
