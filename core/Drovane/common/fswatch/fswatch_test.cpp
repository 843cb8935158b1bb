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

// The changes one watcher got, for tests with several; its callbacks hold
// it, as one may still be under way when the test ends.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mu;
  std::set<std::string> seen;
  Watcher::OnChange OnChange() {
    return [self = shared_from_this()](const std::string& path) -> Task<void> {
      std::lock_guard lk(self->mu);
      self->seen.insert(path);
      co_return;
    };
  }
  bool Saw(const std::string& path) {
    return Eventually([&] { return SawNow(path); });
  }
  bool SawNow(const std::string& path) {
    std::lock_guard lk(mu);
    return seen.count(path) > 0;
  }
};

// Watchers of one folder share its watch: each gets the changes of its own
// files, and one closing leaves the others (and later ones) working.
TEST_F(FsWatchTest, WatchersOfOneFolderEachGetTheirChanges) {
  const auto a = At("a"), b = At("b");
  auto ra = std::make_shared<Recorder>(), rab = std::make_shared<Recorder>(), rlate = std::make_shared<Recorder>();
  auto wa = Watcher::Start(pool_.at(0), {a}, ra->OnChange());
  ASSERT_TRUE(wa) << wa.error().text();
  Options creation;
  creation.creation = true;
  auto wab = Watcher::Start(pool_.at(0), {a, b}, rab->OnChange(), creation);
  ASSERT_TRUE(wab) << wab.error().text();

  Write(a, "1");
  EXPECT_TRUE(ra->Saw(a));
  EXPECT_TRUE(rab->Saw(a));
  // A creation, which only the watcher asking for them gets.
  Write(At("source"), "x");
  ASSERT_EQ(::link(At("source").c_str(), b.c_str()), 0);
  EXPECT_TRUE(rab->Saw(b));
  EXPECT_FALSE(ra->SawNow(b));

  (*wa)->Close();
  {
    std::lock_guard lk(rab->mu);
    rab->seen.clear();
  }
  Write(a, "2");
  EXPECT_TRUE(rab->Saw(a));

  // The last watcher of the folder gone, a new one watches it afresh.
  (*wab)->Close();
  auto late = Watcher::Start(pool_.at(0), {a}, rlate->OnChange());
  ASSERT_TRUE(late) << late.error().text();
  Write(a, "3");
  EXPECT_TRUE(rlate->Saw(a));
  (*late)->Close();
  {
    std::lock_guard lk(ra->mu);
    EXPECT_EQ(ra->seen, std::set<std::string>{a});
  }
}

int InotifyDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// More watchers at once than a user may have inotify instances by default
// (128), started and closed in quick succession over shared and own folders.
TEST_F(FsWatchTest, ManyWatchersComeAndGoQuickly) {
  constexpr int kWatchers = 300;
  std::filesystem::create_directory(At("own"));
  auto closed = std::make_shared<Recorder>();
  std::vector<std::shared_ptr<Watcher>> many;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kWatchers; ++i) {
      std::vector<std::string> paths{At("shared")};
      if (i % 3 == 0) {
        const auto own = At("own/" + std::to_string(i));
        std::filesystem::create_directories(own);
        paths.push_back(own + "/f");
      }
      auto w = Watcher::Start(pool_.at(0), std::move(paths), closed->OnChange());
      ASSERT_TRUE(w) << i << ": " << w.error().text();
      many.push_back(*w);
    }
    EXPECT_LE(InotifyDescriptors(), 1);
    for (auto& w : many) w->Close();
    many.clear();
  }
  auto live = std::make_shared<Recorder>();
  auto w = Watcher::Start(pool_.at(0), {At("shared"), At("own/0/f")}, live->OnChange());
  ASSERT_TRUE(w) << w.error().text();
  Write(At("shared"), "x");
  Write(At("own/0/f"), "x");
  EXPECT_TRUE(live->Saw(At("shared")));
  EXPECT_TRUE(live->Saw(At("own/0/f")));
  (*w)->Close();
  std::lock_guard lk(closed->mu);
  EXPECT_TRUE(closed->seen.empty());
}

}  // namespace
}  // namespace drovane::fswatch
