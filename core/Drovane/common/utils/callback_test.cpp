/*
 * Exercises the handler list through its public calls: register, emit, drain the io pool, then
 * check what the handlers recorded. Draining must come before a check that expects a handler to
 * have run, because Emit only posts tasks. It also lets handlers capture test locals by reference,
 * since no posted task is left when those locals die. Handlers can run at the same time, so what
 * they share is atomic or under a mutex.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/utils/callback.h"
#include "testing/task.h"

namespace drovane::utils {
namespace {

using namespace std::chrono_literals;

// Waits until every task posted to the io pool so far has run: each io
// thread runs its queue in order, so a marker behind them all suffices.
void drain_io_pool() {
  auto& pool = io_pool();
  std::vector<std::future<void>> done;
  // Emit takes its thread from next(), so a test can't tell which queue holds a handler; each
  // thread therefore gets its own marker.
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // The marker shares ownership of the promise, so it still exists when set_value runs, whatever
    // has become of this frame.
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    boost::asio::post(pool.at(i), [p] { p->set_value(); });
  }
  for (auto& f : done) kalvento::testing::AwaitFuture(f, "an io thread did not reach the marker");
}

TEST(Callback, EveryHandlerGetsTheValueOnAnIoThread) {
  Callback<int> cb;
  std::mutex mu;
  std::vector<int> got;
  std::atomic<bool> on_caller{false};
  auto caller = std::this_thread::get_id();
  std::vector<CallbackCloser<int>> closers;
  for (int k = 1; k <= 3; ++k) {
    closers.push_back(cb.Register([&, k](const int& v) {
      if (std::this_thread::get_id() == caller) on_caller = true;
      std::lock_guard lock(mu);
      got.push_back(v * k);
    }));
  }
  cb.Emit(10);
  cb.Emit(100);
  drain_io_pool();
  // Handlers finish in no fixed order, so only the sorted values can be compared: 10 gives 10, 20,
  // 30 and 100 gives 100, 200, 300. The drain has already waited for the writers, so no lock is
  // taken here.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{10, 20, 30, 100, 200, 300}));
  EXPECT_FALSE(on_caller);
}

TEST(Callback, EmitDoesNotWaitForABlockedHandler) {
  Callback<bool> cb;
  std::promise<void> release;
  // Handler is a std::function, which needs a copyable callable; a shared_future can be copied
  // into it, a plain future can't.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished{0};
  auto closer = cb.Register([gate, &finished](const bool&) {
    gate.wait();
    ++finished;
  });
  cb.Emit(true);  // would hang here if Emit waited
  EXPECT_EQ(finished.load(), 0);
  // The gate must open before the drain, or the marker queued behind the blocked handler would
  // never run.
  release.set_value();
  drain_io_pool();
  EXPECT_EQ(finished.load(), 1);
}

TEST(Callback, CloseRemovesOnceAndLaterEmitsSkipTheHandler) {
  Callback<int> cb;
  std::atomic<int> a{0}, b{0};
  auto ca = cb.Register([&](const int&) { ++a; });
  auto cbb = cb.Register([&](const int&) { ++b; });
  cb.Emit(0);
  drain_io_pool();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 1);

  EXPECT_FALSE(ca.Close());  // null error: success
  // Copied after the removal, yet it shares the node whose linked flag is already false, so
  // neither later Close reaches the erase.
  auto copy = ca;
  EXPECT_FALSE(ca.Close());
  EXPECT_FALSE(copy.Close());
  cb.Emit(0);
  drain_io_pool();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 2) << "closing one handler twice must not remove another";

  EXPECT_FALSE(cbb.Close());
  cb.Emit(0);
  drain_io_pool();
  EXPECT_EQ(b.load(), 2);
}

TEST(Callback, CloserOutlivingItsCallbackIsHarmless) {
  CallbackCloser<int> closer;
  EXPECT_FALSE(closer.Close());  // empty closer
  {
    Callback<int> cb;
    // The Callback holds the only lasting strong reference to its state. Once the scope ends, the
    // closer's weak pointer no longer locks and Close returns early.
    closer = cb.Register([](const int&) {});
  }
  EXPECT_FALSE(closer.Close());
}

TEST(Callback, HandlerOutlivesRemovalDuringEmit) {
  Callback<std::string> cb;
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  std::atomic<int> calls{0};
  auto blocker = cb.Register([&, gate](const std::string&) {
    // A promise can be set only once, so this handler must be closed before the second Emit.
    entered.set_value();
    gate.wait();
  });
  auto other = cb.Register([&](const std::string& v) {
    EXPECT_EQ(v, "value");
    ++calls;
  });
  cb.Emit("value");
  kalvento::testing::AwaitFuture(entered.get_future(), "the blocking handler did not run");
  // Both tasks were started before the removal: the one for the removed
  // handler still runs, with the handler kept alive.
  EXPECT_FALSE(other.Close());
  EXPECT_FALSE(blocker.Close());
  release.set_value();
  drain_io_pool();
  EXPECT_EQ(calls.load(), 1);
  cb.Emit("value");
  drain_io_pool();
  EXPECT_EQ(calls.load(), 1);
}

// The exception ends in the catch of StartHandlerTask, so the io threads carry on and the second
// handler counts both values.
TEST(Callback, ThrowingHandlerDoesNotStopOthers) {
  Callback<int> cb;
  std::atomic<int> ok{0};
  auto c1 = cb.Register([](const int&) { throw std::runtime_error("handler failed"); });
  auto c2 = cb.Register([&](const int&) { ++ok; });
  cb.Emit(1);
  cb.Emit(2);
  drain_io_pool();
  EXPECT_EQ(ok.load(), 2);
}

TEST(Callback, ConcurrentRegisterEmitClose) {
  Callback<int> cb;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 2; ++t)
    emitters.emplace_back([&] {
      // The cap bounds the number of tasks queued if the writers are slow to finish.
      for (int i = 0; i < 5000 && !stop; ++i) cb.Emit(1);
    });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto c = cb.Register([&](const int&) { ++calls; });
        // Even rounds close twice, here and then through a copy on another thread; odd rounds
        // close only through that copy.
        if (i % 2 == 0) c.Close();
        std::thread([c]() mutable { c.Close(); }).join();
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& e : emitters) e.join();
  drain_io_pool();
  // How many calls the race produced depends on timing, so the count after the drain serves as the
  // baseline.
  int before = calls.load();
  cb.Emit(1);  // every handler was closed
  drain_io_pool();
  EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace drovane::utils
