/*
 * Runs batches of small coroutine jobs and checks the concurrency limit, the first error,
 * cancellation and the collected results. The limit tests send their jobs through a shared probe
 * that holds them back until the expected number is running, so the peak has to reach the limit
 * without passing it. Jobs are started before the waiting task, which works on a copy of the batch
 * handle, and results are read once that task has finished.
 */
#include "common/batch/batch.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"

namespace drovane::batch {
namespace {

using namespace std::chrono_literals;

// Posts the coroutine back to its own executor, so handlers already queued there run before it
// goes on.
Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable_t<Executor>{});
}

// Jobs record how many run at once. None may finish before `expect` of them
// are running together, so a limit that holds is also reached.
struct Probe {
  explicit Probe(int expect) : gate(1), expect(expect) {}
  std::atomic<int> running{0}, peak{0};
  // Lets only one job call gate.Done(): the running count can reach expect again after the gate
  // has opened.
  std::atomic<bool> opened{false};
  once::WaitGroup gate;
  const int expect;

  Task<void> enter() {
    int n = running.fetch_add(1) + 1;
    int p = peak.load();
    // A failed exchange reloads p, so the loop ends once this job's count is stored or another
    // thread has stored one at least as high.
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    if (n == expect && !opened.exchange(true)) gate.Done();
    co_await gate.Wait();
    // The job still counts as running while it yields, so jobs wrongly let through get a turn to
    // raise the peak.
    co_await yield();
    running.fetch_sub(1);
  }
};

struct LimitCase {
  const char* name;
  std::vector<Option> opts;
  int jobs;
  int peak;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class BatchLimit : public ::testing::TestWithParam<LimitCase> {};

// On one thread every job that is let through starts before any can finish,
// so a broken limit shows as a higher peak.
TEST_P(BatchLimit, NeverRunsMoreThanTheLimitOnOneThread) {
  const auto& c = GetParam();
  boost::asio::io_context io;
  Probe probe(c.peak);
  auto [b, ctx] = c.opts.empty() ? New<bool>(Context::Background()) : New<bool>(Context::Background(), c.opts[0]);
  for (int i = 0; i < c.jobs; ++i) {
    b.Go(io.get_executor(), "proxy-" + std::to_string(i), [&probe, i]() -> Task<drovane::Result<bool>> {
      co_await probe.enter();
      // Jobs 3, 13, 23 and so on fail, so even the five-job case has one failure.
      if (i % 10 == 3) co_return Fail(drovane::Error::New("timeout"));
      co_return true;
    });
  }
  std::optional<std::pair<std::unordered_map<std::string, batch::Result<bool>>, std::optional<batch::Error>>> out;
  // The init-capture copies the handle, and copies share one state, so this task waits for the
  // jobs started above.
  spawn(io.get_executor(), [&, b = b]() mutable -> Task<void> { out = co_await b.WaitAndGetResult(); }, "wait");
  // A limit that lets no job through leaves them all waiting: fail, not hang.
  io.run_for(20s);
  // run_for also returns when the time runs out; the context counts as stopped only when it has no
  // work left.
  ASSERT_TRUE(io.stopped()) << "the batch did not finish: " << probe.running.load() << " jobs running";
  EXPECT_EQ(probe.peak.load(), c.peak);
  ASSERT_TRUE(out);
  auto& [results, err] = *out;
  EXPECT_EQ(results.size(), static_cast<std::size_t>(c.jobs));
  int failed = 0;
  for (int i = 0; i < c.jobs; ++i) {
    auto it = results.find("proxy-" + std::to_string(i));
    ASSERT_NE(it, results.end()) << i;
    if (i % 10 == 3) {
      ++failed;
      EXPECT_EQ(it->second.Err.text(), "timeout");
      EXPECT_FALSE(it->second.Value);
    } else {
      EXPECT_FALSE(it->second.Err);
      EXPECT_TRUE(it->second.Value);
    }
  }
  EXPECT_GT(failed, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Key.substr(0, 6), "proxy-");
  // Key "proxy-13" gives 13, and 13 % 10 is 3, so the reported job is one that was made to fail.
  EXPECT_EQ(std::stoi(err->Key.substr(6)) % 10, 3);
  EXPECT_EQ(err->Err.text(), "timeout");
  EXPECT_TRUE(ctx->Err().is(kCanceled));
}

INSTANTIATE_TEST_SUITE_P(Limits, BatchLimit,
                         ::testing::Values(LimitCase{"limit50", {WithConcurrencyNum(50)}, 100, 50},
                                         LimitCase{"limit1", {WithConcurrencyNum(1)}, 5, 1},
                                         LimitCase{"nolimit", {}, 100, 100},
                                         LimitCase{"zeroIsNoLimit", {WithConcurrencyNum(0)}, 30, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Batch, LimitHoldsAcrossIoThreads) {
  IoPool pool(4);
  Probe probe(50);
  auto [b, ctx] = New<bool>(Context::Background(), WithConcurrencyNum(50));
  for (int i = 0; i < 100; ++i) {
    b.Go(pool.next(), std::to_string(i), [&probe]() -> Task<drovane::Result<bool>> {
      co_await probe.enter();
      co_return true;
    });
  }
  std::promise<std::optional<batch::Error>> done;
  spawn(pool.next(), [&, b = b]() mutable -> Task<void> { done.set_value(co_await b.Wait()); }, "wait");
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  // The gate needs 50 jobs together and the limit allows no more, so the peak is exact.
  EXPECT_EQ(probe.peak.load(), 50);
  EXPECT_EQ(b.Result().size(), 100u);
}

// The first failure cancels the batch's context for the jobs still running.
TEST(Batch, FirstFailureCancelsTheContext) {
  boost::asio::io_context io;
  auto [b, ctx] = New<int>(Context::Background());
  auto bad = drovane::Error::New("dial failed");
  b.Go(io.get_executor(), "slow", [ctx = ctx]() -> Task<drovane::Result<int>> {
    // Resumes once the other job fails and the batch cancels ctx; the error returned here comes
    // second and does not replace the stored one.
    co_await ctx->Wait();
    co_return Fail(ctx->Err());
  });
  b.Go(io.get_executor(), "bad", [bad]() -> Task<drovane::Result<int>> {
    co_await yield();
    co_return Fail(bad);
  });
  std::optional<batch::Error> err;
  spawn(io.get_executor(), [&, b = b]() mutable -> Task<void> { err = co_await b.Wait(); }, "wait");
  io.run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Key, "bad");
  EXPECT_EQ(err->Err, bad);
  auto r = b.Result();
  EXPECT_TRUE(r["slow"].Err.is(kCanceled));
  EXPECT_EQ(r["bad"].Err, bad);
}

TEST(Batch, LaterJobWithTheSameKeyReplacesTheEarlier) {
  boost::asio::io_context io;
  auto [b, ctx] = New<int>(Context::Background());
  b.Go(io.get_executor(), "k", []() -> Task<drovane::Result<int>> { co_return 1; });
  b.Go(io.get_executor(), "k", []() -> Task<drovane::Result<int>> {
    // Yielding once makes this job finish second; the result map keeps the value written last.
    co_await yield();
    co_return 2;
  });
  // Starts out set, so the check below passes only if Wait has finished and returned no error.
  std::optional<batch::Error> err = batch::Error{};
  spawn(io.get_executor(), [&, b = b]() mutable -> Task<void> { err = co_await b.Wait(); }, "wait");
  io.run();
  EXPECT_FALSE(err);
  auto r = b.Result();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["k"].Value, 2);
}

}  // namespace
}  // namespace drovane::batch
