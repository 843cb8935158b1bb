/*
 * Exercises WriteContent against a real file system and the port, network and protocol answers of
 * BaseSniffer. The fixture gives each file test its own temporary directory and a known umask, and
 * TearDown puts the former mask back before removing the tree. The tests write through
 * WriteContent, then inspect the result with stat and a binary read, so modes and bytes are
 * checked as the system holds them.
 */
#include "constant/rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace drovane::constant {
namespace {

namespace fs = std::filesystem;

// The span borrows the characters of s, so the string must outlive every use of it; the callers
// pass literals.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits and keeps permissions with setuid, setgid and sticky, so a regular
  // file of mode 0644 compares equal to 0644.
  return st.st_mode & 07777;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WriteContentTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, hence a writable array and not a literal.
    char tmpl[] = "/tmp/rules-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetMask(mode_t m) { ::umask(m); }

  fs::path root_;
  // umask is process-wide; this binary's tests run one at a time.
  mode_t old_mask_ = ::umask(022);
};

TEST_F(WriteContentTest, ModesDoNotDependOnUmask) {
  // Under mask 0777 a plain create would yield mode 0, so 0644 and 0755 can only come from modes
  // set explicitly.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    SetMask(mask);
    // A directory per mask, named in octal (022 gives "m22"), makes every round create its whole
    // path anew.
    const fs::path dir = root_ / fmt::format("m{:o}", mask);
    const fs::path file = dir / "a" / "b" / "provider.yaml";
    ASSERT_TRUE(provider::WriteContent(file.string(), Bytes("proxies: []\n")));
    ::umask(022);
    EXPECT_EQ(ModeOf(file), 0644u);
    EXPECT_EQ(ModeOf(dir), 0755u);
    EXPECT_EQ(ModeOf(dir / "a"), 0755u);
    EXPECT_EQ(ModeOf(dir / "a" / "b"), 0755u);
    EXPECT_EQ(ReadAll(file), "proxies: []\n");
  }
}

TEST_F(WriteContentTest, ReplacesContentAndLeavesNoTemporaryFile) {
  const fs::path file = root_ / "rules.txt";
  ASSERT_TRUE(provider::WriteContent(file.string(), Bytes("first, longer content")));
  // Shorter than the first content, so a write without truncation would leave its tail behind.
  ASSERT_TRUE(provider::WriteContent(file.string(), Bytes("second")));
  EXPECT_EQ(ReadAll(file), "second");
  ASSERT_TRUE(provider::WriteContent(file.string(), {}));
  EXPECT_EQ(ReadAll(file), "");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(WriteContentTest, ExistingDirectoryKeepsItsMode) {
  const fs::path dir = root_ / "own";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(provider::WriteContent((dir / "f").string(), Bytes("x")));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "f"), 0644u);
}

TEST_F(WriteContentTest, Failures) {
  // A file where a directory is needed.
  const fs::path blocker = root_ / "plain";
  ASSERT_TRUE(provider::WriteContent(blocker.string(), Bytes("x")));
  // "sub" would have to be created beneath a regular file, which the system refuses with ENOTDIR.
  auto r = provider::WriteContent((blocker / "sub" / "f").string(), Bytes("y"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_errno(ENOTDIR)) << r.error().text();

  // A directory where the file is to go.
  const fs::path d = root_ / "dir";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  r = provider::WriteContent(d.string(), Bytes("y"));
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(d));
}

TEST(BaseSnifferTest, SupportPort) {
  sniffer::BaseSniffer any({}, NetWork::TCP);
  EXPECT_TRUE(any.SupportPort(1));
  EXPECT_TRUE(any.SupportPort(65535));
  EXPECT_EQ(any.Protocol(), "unknown");
  EXPECT_EQ(any.SupportNetwork(), NetWork::TCP);
  EXPECT_FALSE(any.SniffData(Bytes("GET / HTTP/1.1\r\n")));

  // Ranges include both ends: 8080 matches and 8081 does not.
  sniffer::BaseSniffer some({{80, 80}, {8000, 8080}}, NetWork::UDP);
  struct Case {
    std::uint16_t port;
    bool want;
  } cases[] = {{80, true}, {79, false}, {81, false}, {8000, true}, {8080, true}, {8081, false}, {1, false}};
  for (const auto& c : cases) EXPECT_EQ(some.SupportPort(c.port), c.want) << c.port;
  EXPECT_EQ(some.SupportNetwork(), NetWork::UDP);
}

}  // namespace
}  // namespace drovane::constant
