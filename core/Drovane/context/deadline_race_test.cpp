// A parent cancelled on one thread while a child's deadline is being armed
// on another: the child's timer must only ever be touched on its executor.
// Run under the thread sanitizer to see a fault; elsewhere it checks that
// every child ends with the right error.

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "context/context.h"
#include "testing/task.h"

namespace drovane {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Await;
using kalvento::testing::Go;

constexpr int kRounds = 3000;

enum class Arming { OnCallersExecutor, WithoutExecutor };

struct RaceCase {
  const char* name;
  Arming arming;
  std::chrono::microseconds timeout;  // long: only the cancel ends it; short: both race
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class DeadlineRace : public ::testing::TestWithParam<RaceCase> {};

// Round i: the arming side announces it, then makes the child; the canceller
// waits for the announcement and cancels the parent at once, so the cancel
// lands while the child is being armed.
TEST_P(DeadlineRace, ParentCancelDuringArming) {
  const RaceCase& c = GetParam();
  IoPool pool(1);
  const Executor ex = pool.at(0);
  std::vector<Context::Ptr> parents(kRounds), children(kRounds);
  for (auto& p : parents) p = Context::WithCancel(Context::Background());
  std::atomic<int> started{-1};
  std::atomic<bool> gave_up{false};

  std::thread canceller([&] {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < kRounds; ++i) {
      while (started.load(std::memory_order_acquire) < i) {
        if (std::chrono::steady_clock::now() > end) {
          gave_up = true;
          return;
        }
      }
      parents[i]->Cancel();
    }
  });

  auto arm_round = [&](int i, const Executor& on) {
    started.store(i, std::memory_order_release);
    children[i] = Context::WithTimeout(parents[i], c.timeout, on);
  };
  if (c.arming == Arming::OnCallersExecutor) {
    auto body = [&]() -> Task<void> {
      const auto here = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < kRounds; ++i) {
        arm_round(i, here);
        // Lets the cancels and deadlines queued on this thread run.
        co_await boost::asio::post(here, boost::asio::use_awaitable_t<Executor>{});
      }
    };
    auto done = Go(ex, std::move(body));
    Await(done);
  } else {
    for (int i = 0; i < kRounds; ++i) arm_round(i, Executor{});
  }
  canceller.join();
  ASSERT_FALSE(gave_up.load()) << "the arming side stalled";

  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(children[i]->Done()) << "round " << i;
    const Error err = children[i]->Err();
    if (c.timeout > 1s) {
      ASSERT_TRUE(err.is(kCanceled)) << "round " << i << ": " << err.text();
    } else {
      ASSERT_TRUE(err.is(kCanceled) || err.is(kDeadlineExceeded)) << "round " << i << ": " << err.text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arming, DeadlineRace,
    ::testing::Values(RaceCase{"CallersExecutor", Arming::OnCallersExecutor, std::chrono::hours(1)},
                      RaceCase{"CallersExecutorShortDeadline", Arming::OnCallersExecutor, 20us},
                      RaceCase{"NoExecutor", Arming::WithoutExecutor, std::chrono::hours(1)},
                      RaceCase{"NoExecutorShortDeadline", Arming::WithoutExecutor, 20us}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovane
