/*
 * Checks whole-file reads against real files in a fresh temporary folder, and against /proc for a
 * file without a size. Contents must match byte for byte, and failures must name both the step and
 * its errno.
 */
#include "common/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace drovane::utils {
namespace {

TEST(ReadWholeFile, ReadsToTheEndOrSaysWhichStepFailed) {
  char dir[] = "/tmp/read-whole-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  const auto write = [](const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  std::string big;
  // Grows past 5 MiB. Each multiple of 7 is followed by a zero byte, so a read that treated the
  // contents as a C string would come out short.
  for (int i = 0; big.size() < (5u << 20); ++i) big += std::to_string(i) + (i % 7 ? ',' : '\0');
  write(root + "/big", big);
  write(root + "/empty", "");
  write(root + "/one", "x");

  struct Case {
    std::string path;
    // Null marks a case that must fail with op and err; otherwise these are the expected contents.
    const std::string* bytes;
    const char* op;
    int err;
  };
  const std::string none, one = "x";
  // The folder itself passes stat and a read-only open, so its fault only appears at read.
  const Case cases[] = {
      {root + "/big", &big, nullptr, 0},
      {root + "/empty", &none, nullptr, 0},
      {root + "/one", &one, nullptr, 0},
      {root + "/missing", nullptr, "stat", ENOENT},
      {root, nullptr, "read", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = ReadWholeFile(c.path);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << got.error().op;
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_STREQ(got.error().op, c.op);
      EXPECT_EQ(got.error().err, c.err);
    }
  }
  // A file that tells no size is read to its end.
  const auto status = ReadWholeFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
  EXPECT_EQ(status->back(), '\n');
  // Root bypasses the permission bits, so the open would succeed. For other users stat still works
  // on a file of mode 0, which puts the fault at open.
  if (::geteuid() != 0) {
    write(root + "/closed", "secret");
    ::chmod((root + "/closed").c_str(), 0);
    const auto closed = ReadWholeFile(root + "/closed");
    ASSERT_FALSE(closed.has_value());
    EXPECT_STREQ(closed.error().op, "open");
    EXPECT_EQ(closed.error().err, EACCES);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace drovane::utils
