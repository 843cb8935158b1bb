/*
 * Runs the watcher against real files in a temporary folder made for each test. Callbacks arrive
 * on the watcher's thread and collect paths in a set under a mutex, while the test thread waits on
 * a condition variable until the path it expects appears.
 */
#include "component/ca/watcher.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

namespace drovane::ca {
namespace {

using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/watcher-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& data) {
    // The temporary stream is closed at the end of this statement, which raises the
    // close-after-write event the watcher listens for.
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << data;
  }

  void OnChange(const std::string& path) {
    std::lock_guard lk(mu_);
    seen_.insert(path);
    cv_.notify_all();
  }
  bool Saw(const std::string& path) {
    std::unique_lock lk(mu_);
    // Returns as soon as the path is there; false means ten seconds went by without it.
    return cv_.wait_for(lk, 10s, [&] { return seen_.count(path) > 0; });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

TEST_F(WatcherTest, ReportsRewritesAndRenamesOfWatchedFilesOnly) {
  auto a = dir_ + "/a.pem";
  auto b = dir_ + "/b.pem";
  Write("a.pem", "1");
  // b.pem does not exist yet, which is fine because only its folder has to.
  auto w = FileWatcher::Start({a, b}, [this](const std::string& p) { OnChange(p); });
  ASSERT_TRUE(w) << w.error().text();

  Write("a.pem", "2");
  EXPECT_TRUE(Saw(a));
  Clear();
  Write("b.tmp", "x");
  ASSERT_EQ(::rename((dir_ + "/b.tmp").c_str(), b.c_str()), 0);
  EXPECT_TRUE(Saw(b));
  // A file of the folder that is not watched: nothing (checked after a
  // watched change, which comes after it in the event order).
  Clear();
  Write("c.pem", "x");
  Write("a.pem", "3");
  EXPECT_TRUE(Saw(a));
  // Declared after w, so the lock is released before w's destructor joins a thread that may be
  // waiting for it in OnChange.
  std::lock_guard lk(mu_);
  EXPECT_EQ(seen_.count(dir_ + "/c.pem"), 0u);
}

TEST_F(WatcherTest, StopsCleanlyAndFailsOnMissingFolder) {
  std::atomic<int> calls{0};
  {
    // The inner scope destroys the watcher before the file is written, so any later call would be
    // counted.
    auto w = FileWatcher::Start({dir_ + "/x"}, [&](const std::string&) { ++calls; });
    ASSERT_TRUE(w);
  }
  Write("x", "after stop");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);
  auto bad = FileWatcher::Start({dir_ + "/missing/x"}, [](const std::string&) {});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace drovane::ca
