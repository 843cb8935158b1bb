/*
 * Checks that Once, OnceFunc and OnceValue run their function a single time, also when it throws
 * or when threads race to call it. Run counters captured by reference show how often the function
 * really ran. Faults are followed through repeated calls, since the wrappers store the exception
 * and throw it again.
 */
#include "common/once/once.h"

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::once {
namespace {

TEST(Once, RunsOnceUntilReset) {
  Once o;
  int runs = 0;
  for (int i = 0; i < 3; ++i) o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(o.Done());
  Reset(o);
  EXPECT_FALSE(o.Done());
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Once, ThrowingFunctionStillCountsAsDone) {
  Once o;
  // The guard is marked done while the exception unwinds, so the next Do skips its function.
  EXPECT_THROW(o.Do([] { throw std::runtime_error("bad"); }), std::runtime_error);
  int runs = 0;
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(OnceFunc, RunsOnceAcrossCopiesAndFreesTheFunction) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  int runs = 0;
  // Moving held in makes the stored lambda the sole owner, so watch expires once that lambda is
  // destroyed.
  auto f = OnceFunc([&runs, held = std::move(held)] { ++runs; });
  auto g = f;
  EXPECT_FALSE(watch.expired());
  f();
  g();
  f();
  EXPECT_EQ(runs, 1);
  // f and g still keep the shared state alive here, so the expiry comes from the reset after the
  // first run.
  EXPECT_TRUE(watch.expired());
}

// A fault reaches the first caller and, the same exception object, every later one.
TEST(OnceFunc, FaultIsRaisedAgainUnchanged) {
  int runs = 0;
  auto f = OnceFunc([&] {
    ++runs;
    throw std::runtime_error("no cert pool");
  });
  std::vector<std::exception_ptr> seen;
  for (int i = 0; i < 3; ++i) {
    try {
      f();
      ADD_FAILURE() << "no fault raised";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no cert pool");
      seen.push_back(std::current_exception());
    }
  }
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(seen.size(), 3u);
  // Exception pointers are equal only when they refer to the same object, which is stricter than
  // matching text.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

TEST(OnceValue, ComputedOnceWhenManyThreadsCallAtOnce) {
  constexpr int kThreads = 16;
  std::atomic<int> runs{0};
  auto value = OnceValue([&] {
    runs.fetch_add(1);
    return std::string("fingerprint");
  });
  std::latch start(kThreads);
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it; each thread then writes its own element
    // of got without a lock.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& s : got) EXPECT_EQ(s, "fingerprint");
  EXPECT_EQ(value(), "fingerprint");
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceValue, FaultIsRaisedToEveryCaller) {
  int runs = 0;
  // The return type is spelled out because a body that only throws would deduce void, which
  // OnceValue cannot store.
  auto value = OnceValue([&]() -> int {
    ++runs;
    throw std::invalid_argument("broken");
  });
  EXPECT_THROW(value(), std::invalid_argument);
  EXPECT_THROW(value(), std::invalid_argument);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace drovane::once
