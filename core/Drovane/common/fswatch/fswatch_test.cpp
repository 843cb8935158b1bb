#include "common/fswatch/fswatch.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "testing/log_capture.h"
#include "testing/task.h"

namespace drovane::fswatch {
namespace {

using kalvento::testing::Eventually;
using kalvento::testing::LogCapture;

class FsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fswatch-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (auto& w : watchers_) w->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string At(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::trunc) << data;
  }

  // A watcher whose changes land in seen_; kept until the test ends.
  Result<std::shared_ptr<Watcher>> Watch(std::vector<std::string> paths, Options options = {}) {
    auto on_change = [this](const std::string& path) -> Task<void> {
      std::lock_guard lk(mu_);
      seen_.insert(path);
      co_return;
    };
    auto w = Watcher::Start(pool_.at(0), std::move(paths), std::move(on_change), std::move(options));
    if (w) watchers_.push_back(*w);
    return w;
  }
  bool Saw(const std::string& path) {
    return Eventually([&] {
      std::lock_guard lk(mu_);
      return seen_.count(path) > 0;
    });
  }
  bool SawNow(const std::string& path) {
    std::lock_guard lk(mu_);
    return seen_.count(path) > 0;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

  std::string dir_;
  std::mutex mu_;
  std::set<std::string> seen_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  // Last: its thread is joined before the members the callbacks use go.
  IoPool pool_{1};
};

TEST_F(FsWatchTest, ReportsRewritesAndRenamesOfWatchedFilesOnly) {
  const auto a = At("a.pem"), b = At("b.pem");
  Write(a, "1");
  auto w = Watch({a, b});
  ASSERT_TRUE(w) << w.error().text();

  Write(a, "2");
  EXPECT_TRUE(Saw(a));
  Clear();
  Write(At("b.tmp"), "x");
  ASSERT_EQ(std::rename(At("b.tmp").c_str(), b.c_str()), 0);
  EXPECT_TRUE(Saw(b));
  // A file of the folder that is not watched: nothing (checked after a
  // watched change, which comes after it in the event order).
  Clear();
  Write(At("c.pem"), "x");
  Write(a, "3");
  EXPECT_TRUE(Saw(a));
  EXPECT_FALSE(SawNow(At("c.pem")));
}

TEST_F(FsWatchTest, FilesInSeveralFoldersAreReportedByTheirGivenPaths) {
  std::filesystem::create_directory(At("sub"));
  const auto top = At("top.yaml");
  // Given with a detour: reported as given, not normalised.
  const auto nested = dir_ + "/sub/../sub/nested.yaml";
  auto w = Watch({top, nested});
  ASSERT_TRUE(w) << w.error().text();
  Write(At("sub/nested.yaml"), "1");
  EXPECT_TRUE(Saw(nested));
  Write(top, "1");
  EXPECT_TRUE(Saw(top));
}

// A new hard link gives the folder a creation and nothing else.
TEST_F(FsWatchTest, CreationCountsOnlyWhenAskedFor) {
  struct Case {
    bool creation;
    bool reported;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.creation ? "creation" : "no creation");
    Clear();
    const auto linked = At(c.creation ? "l1.pem" : "l0.pem");
    const auto marker = At(c.creation ? "m1.pem" : "m0.pem");
    Write(At("source"), "x");
    Options options;
    options.creation = c.creation;
    auto w = Watch({linked, marker}, options);
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_EQ(::link(At("source").c_str(), linked.c_str()), 0);
    Write(marker, "x");
    ASSERT_TRUE(Saw(marker));
    EXPECT_EQ(SawNow(linked), c.reported);
    std::filesystem::remove(At("source"));
  }
}

TEST_F(FsWatchTest, NothingIsReportedOnceClosed) {
  const auto f = At("x");
  auto closed = Watch({f});
  ASSERT_TRUE(closed);
  // A second watcher of the same file shows when the change has been seen.
  std::mutex mu;
  bool witnessed = false;
  auto witness_change = [&](const std::string&) -> Task<void> {
    std::lock_guard lk(mu);
    witnessed = true;
    co_return;
  };
  auto witness = Watcher::Start(pool_.at(0), {f}, std::move(witness_change));
  ASSERT_TRUE(witness);
  (*closed)->Close();
  Write(f, "after close");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return witnessed;
  }));
  (*witness)->Close();
  EXPECT_FALSE(SawNow(f));
}

TEST_F(FsWatchTest, StartFailsOnMissingFolderOrNoFileName) {
  EXPECT_FALSE(Watch({At("missing/x")}));
  EXPECT_FALSE(Watch({dir_ + "/"}));
  // One bad path fails the whole watcher.
  EXPECT_FALSE(Watch({At("fine"), At("missing/x")}));
}

TEST_F(FsWatchTest, RemovedFolderEndsTheWatchWithALogLine) {
  LogCapture logs;
  std::filesystem::create_directory(At("gone"));
  Options options;
  options.log_tag = "[Test]";
  auto w = Watch({At("gone/f")}, options);
  ASSERT_TRUE(w);
  std::filesystem::remove_all(At("gone"));
  EXPECT_TRUE(Eventually([&] { return logs.Count("[Test] file watcher of f stopped: folder removed") == 1; }));
}

}  // namespace
}  // namespace drovane::fswatch
