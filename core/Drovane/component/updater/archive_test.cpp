/*
 * Tests format detection and the unpacking limits. Archives are built in memory, extracted into
 * temporary directories, and judged by the returned error text and by what is on disk afterwards.
 */
#include "component/updater/archive.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "component/resource/testutil.h"
#include "component/updater/archive_testutil.h"

namespace drovane::updater {
namespace {

using namespace updater::testing;
namespace fs = std::filesystem;

TEST(ArchiveTest, KindsByLeadingBytes) {
  // The explicit length of 8 covers the four signature bytes and "rest".
  EXPECT_EQ(DetectCompression(std::string("PK\x03\x04rest", 8)), CompressionType::Zip);
  EXPECT_EQ(DetectCompression("\x1f\x8b"), CompressionType::TarGz);
  EXPECT_EQ(DetectCompression("PK\x03"), CompressionType::Unknown);
  EXPECT_EQ(DetectCompression("<html>"), CompressionType::Unknown);
  EXPECT_EQ(String(CompressionType::Zip), "zip");
  EXPECT_EQ(String(CompressionType::TarGz), "tar.gz");
  EXPECT_EQ(String(static_cast<CompressionType>(7)), "unknown");
}

// Archives that unpack to far more than they weigh stop at the limits.
TEST(ArchiveTest, LimitsBoundWhatIsWritten) {
  resource::testing::TempDir dir;
  const std::string bomb = MakeArchive(Kind::Zip, {File("a", std::string(3 << 20, 'z'))});
  // Shows that the archive itself is small, so the failure below comes from the unpacked size.
  ASSERT_LT(bomb.size(), 64u << 10);
  UnpackLimits small;
  small.max_bytes = 1 << 20;
  auto st = Extract(bomb, dir.path(), small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "archive unpacks to more than 1048576 bytes");
  // The bound leaves room for one 64 KiB read buffer beyond the 1 MiB limit.
  EXPECT_LE(fs::file_size(dir.path() + "/a"), (1u << 20) + (64u << 10));

  resource::testing::TempDir many;
  std::vector<Entry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back(File("f" + std::to_string(i), "x"));
  UnpackLimits few;
  few.max_entries = 10;
  // With 20 entries and a cap of 10, the eleventh header raises the error.
  st = Extract(MakeArchive(Kind::TarGz, entries), many.path(), few);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "archive holds more than 10 entries");
  // Within them, the same archive unpacks.
  resource::testing::TempDir fine;
  EXPECT_TRUE(Extract(MakeArchive(Kind::TarGz, entries), fine.path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(fine.path()), fs::directory_iterator()), 20);
}

}  // namespace
}  // namespace drovane::updater
