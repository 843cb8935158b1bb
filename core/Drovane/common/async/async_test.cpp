#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/async/parallel.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "log/log.h"
#include "testing/task.h"

namespace drovane {
namespace {

using kalvento::testing::ReactorContext;

using namespace std::chrono_literals;
constexpr auto kAwait = boost::asio::use_awaitable_t<Executor>{};

TEST(Spawn, EscapingExceptionIsReportedNotLost) {
  boost::asio::io_context io;
  bool after = false;
  spawn(io.get_executor(), []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }, "thrower");
  spawn(io.get_executor(), [&]() -> Task<void> {
    after = true;
    co_return;
  }, "other");
  log::Flush();
  auto sub = log::Subscribe();
  EXPECT_NO_THROW(io.run());
  log::Flush();
  EXPECT_TRUE(after);
  std::vector<std::string> errors;
  while (auto e = sub.TryRead())
    if (e->LogLevel == log::LogLevel::Error) errors.push_back(e->Payload);
  log::UnSubscribe(sub);
  EXPECT_EQ(errors, std::vector<std::string>{"task thrower ended with an exception: boom"});
}

TEST(Offload, RunsOffTheCallerThreadAndResumesOnIt) {
  ReactorContext io;
  std::thread::id caller, worker, resumed;
  int value = 0;
  spawn(io.get_executor(), [&]() -> Task<void> {
    caller = std::this_thread::get_id();
    value = co_await offload([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    resumed = std::this_thread::get_id();
  }, "offload");
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
}

TEST(Offload, ExceptionReachesTheCaller) {
  ReactorContext io;
  std::string caught;
  spawn(io.get_executor(), [&]() -> Task<void> {
    try {
      co_await offload([]() -> int { throw std::runtime_error("bad file"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
    co_await offload([] {});
  }, "offload-throw");
  io.run();
  EXPECT_EQ(caught, "bad file");
}

TEST(Offload, JobOwningStringsIsMovedIntact) {
  ReactorContext io;
  std::string got;
  spawn(io.get_executor(), [&]() -> Task<void> {
    std::string shortText = "ab";
    std::string longText(100, 'x');
    auto job = [shortText, longText] { return shortText + std::to_string(longText.size()); };
    got = co_await offload(std::move(job));
  }, "offload-strings");
  io.run();
  EXPECT_EQ(got, "ab100");
}

// Every index once, from a job on every pool thread at the same time: each
// caller works through its own indexes while the helpers it asked for wait
// behind the other callers.
TEST(ParallelFor, EachIndexOnceEvenWithEveryPoolThreadCalling) {
  constexpr std::size_t kCallers = 8, kN = 5000;
  std::vector<std::vector<std::atomic<int>>> seen;
  for (std::size_t c = 0; c < kCallers; ++c) seen.emplace_back(kN);
  std::vector<std::future<void>> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    auto p = std::make_shared<std::promise<void>>();
    callers.push_back(p->get_future());
    boost::asio::post(blocking_pool(), [&seen, c, p] {
      ParallelFor(kN, 3, [&](std::size_t i) { seen[c][i].fetch_add(1); });
      p->set_value();
    });
  }
  for (auto& f : callers) f.get();
  for (const auto& s : seen)
    for (const auto& v : s) ASSERT_EQ(v.load(), 1);
  int none = 0;
  ParallelFor(0, 3, [&](std::size_t) { ++none; });
  EXPECT_EQ(none, 0);
}

TEST(ParallelFor, TheFirstFailureReachesTheCallerAndTheRestIsSkipped) {
  // The caller alone: every call after the failing one is skipped. (With
  // helpers, a thread stalled between taking index 10 and calling it lets
  // the others run every call before it.)
  std::atomic<int> calls{0};
  EXPECT_THROW(ParallelFor(100000, 0,
                           [&](std::size_t i) {
                             calls.fetch_add(1);
                             if (i == 10) throw std::runtime_error("bad proxy");
                           }),
               std::runtime_error);
  EXPECT_EQ(calls.load(), 11);
  // Whichever thread's call fails, the failure reaches the caller.
  for (int round = 0; round < 20; ++round)
    EXPECT_THROW(ParallelFor(1000, 3,
                             [](std::size_t i) {
                               if (i == 500) throw std::runtime_error("bad proxy");
                             }),
                 std::runtime_error);
}

Task<Result<int>> slow(std::chrono::milliseconds d, bool* cancelled) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(kAwaitTuple);
  if (ec) {
    *cancelled = true;
    co_return Fail(Error::FromCode(ec));
  }
  co_return 5;
}

TEST(WithTimeout, ExpiresWithTimeoutSentinelAndCancelsTheOperation) {
  boost::asio::io_context io;
  bool cancelled = false;
  Result<int> r = 0;
  spawn(io.get_executor(), [&]() -> Task<void> { r = co_await with_timeout(slow(10s, &cancelled), 20ms); }, "t");
  auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimeout));
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_TRUE(cancelled);
}

TEST(WithTimeout, ResultPassesThroughWhenInTime) {
  boost::asio::io_context io;
  bool cancelled = false;
  Result<int> r = 0;
  spawn(io.get_executor(), [&]() -> Task<void> { r = co_await with_timeout(slow(1ms, &cancelled), 10s); }, "t");
  io.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  EXPECT_FALSE(cancelled);
}

TEST(Chan, CrossThreadChannelDeliversInOrder) {
  IoPool pool(2);
  XChan<int> ch(pool.at(0), 4);
  std::promise<std::vector<int>> got;
  spawn(pool.at(0), [&]() -> Task<void> {
    std::vector<int> v;
    for (int i = 0; i < 100; ++i) {
      auto [ec, x] = co_await ch.async_receive(kAwaitTuple);
      if (ec) break;
      v.push_back(x);
    }
    got.set_value(v);
  }, "recv");
  spawn(pool.at(1), [&]() -> Task<void> {
    for (int i = 0; i < 100; ++i) co_await ch.async_send(boost::system::error_code{}, i, kAwait);
  }, "send");
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto v = fut.get();
  ASSERT_EQ(v.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(v[i], i);
}

TEST(IoPool, SpreadsRoundRobin) {
  IoPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  auto a = pool.next(), b = pool.next(), c = pool.next(), d = pool.next();
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(a, d);
}

// Work moved apart from a thread stays in that thread's pool: an executor of
// another pool (or a pool of one thread) is given back as it is, so nothing
// moved outlives the pool its caller runs on.
TEST(IoPool, NextOtherStaysWithinThePoolItsCallerRunsOn) {
  IoPool pool(3), other(2), one(1);
  for (int i = 0; i < 6; ++i) {
    const Executor here = pool.at(static_cast<std::size_t>(i % 3));
    const Executor apart = pool.nextOther(here);
    EXPECT_NE(apart, here);
    const auto all = pool.executors();
    EXPECT_NE(std::find(all.begin(), all.end(), apart), all.end());
  }
  EXPECT_EQ(pool.nextOther(other.at(1)), other.at(1));
  EXPECT_EQ(one.nextOther(one.at(0)), one.at(0));
}

// Work may start and end on a context before its thread runs: a channel's or
// an offload's operation that completes at once, a work guard dropped. The
// context's count of work must not fall to zero then, or it stops for good
// and whatever is later posted there never runs.
TEST(IoPool, WorkEndingBeforeTheThreadsRunLeavesEveryThreadServing) {
  for (int round = 0; round < 20; ++round) {
    IoPool pool(4);
    for (std::size_t i = pool.size(); i-- > 0;) {
      auto passing = boost::asio::make_work_guard(pool.at(i));
    }
    std::vector<std::future<void>> ran;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      auto done = std::make_shared<std::promise<void>>();
      ran.push_back(done->get_future());
      boost::asio::post(pool.at(i), [done] { done->set_value(); });
    }
    for (std::size_t i = 0; i < ran.size(); ++i)
      ASSERT_EQ(ran[i].wait_for(10s), std::future_status::ready) << "round " << round << ", thread " << i;
  }
}

}  // namespace
}  // namespace drovane
