#include "adapter/outbound/stackdevice/serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace drovane::stackdevice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A serial over an io thread of the test's own.
struct Fixture {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  Serial serial{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  asio::any_io_executor ex{SerialExecutor(&serial)};
  ~Fixture() {
    guard.reset();
    io.stop();
    thread.join();
  }
  // Waits until everything posted to the serial so far has run.
  void Settle() {
    std::promise<void> done;
    asio::post(ex, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
};

// Posted handlers run one at a time, in order, on the io thread; within
// stack work a dispatch runs at once and a post after what is queued.
TEST(Serial, PostedHandlersRunInOrderOneAtATimeAndDispatchWithinRunsAtOnce) {
  Fixture f;
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0};
  // All are queued before the first runs.
  std::promise<void> go;
  asio::post(f.ex, [gate = go.get_future().share()] { gate.wait(); });
  for (int i = 0; i < 200; ++i)
    asio::post(f.ex, [&, i] {
      most = std::max(most.load(), ++inside);
      EXPECT_TRUE(f.serial.Here());
      EXPECT_TRUE(f.io.get_executor().running_in_this_thread());
      order.push_back(i);
      if (i == 0) {
        asio::post(f.ex, [&] { order.push_back(1000); });
        asio::dispatch(f.ex, [&] { order.push_back(-1); });
      }
      --inside;
    });
  go.set_value();
  // Twice: the first handler's post comes after the first marker.
  f.Settle();
  f.Settle();
  ASSERT_EQ(order.size(), 202u);
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[1], -1);
  for (int i = 1; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i) + 1], i);
  EXPECT_EQ(order.back(), 1000);
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(f.serial.Here());
}

// TryRun runs at once on the calling thread when no stack work runs, and
// not at all while some runs on another thread; what it queued runs after
// it on its thread, at most kAfterInline handlers, the rest on the io
// thread. Run waits for the work elsewhere to end.
TEST(Serial, TryRunTakesTheStackOnlyWhenFreeAndRunsWhatItQueuedAfter) {
  Fixture f;
  const auto me = std::this_thread::get_id();
  std::vector<std::thread::id> where;
  bool ran = false;
  EXPECT_TRUE(f.serial.TryRun([&] {
    ran = true;
    EXPECT_TRUE(f.serial.Here());
    // Nested: just runs.
    EXPECT_TRUE(f.serial.TryRun([&] { where.push_back(std::this_thread::get_id()); }));
    for (std::size_t i = 0; i < Serial::kAfterInline + 10; ++i)
      asio::post(f.ex, [&] { where.push_back(std::this_thread::get_id()); });
  }));
  EXPECT_TRUE(ran);
  f.Settle();
  ASSERT_EQ(where.size(), Serial::kAfterInline + 11);
  EXPECT_EQ(std::count(where.begin(), where.end(), me), static_cast<std::ptrdiff_t>(Serial::kAfterInline + 1));
  EXPECT_EQ(where.back(), f.thread.get_id());

  // Held by a handler on the io thread.
  std::promise<void> in, out;
  auto release = out.get_future().share();
  asio::post(f.ex, [&, release] {
    in.set_value();
    release.wait();
  });
  in.get_future().wait();
  EXPECT_FALSE(f.serial.TryRun([&] { ADD_FAILURE() << "ran while the stack was held"; }));
  auto waited = std::async(std::launch::async, [&] { return f.serial.Run([&] { return f.serial.Here(); }); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  out.set_value();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  f.Settle();
}

}  // namespace
}  // namespace drovane::stackdevice
