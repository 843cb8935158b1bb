/*
 * Exercises Group, which lets requests for one key share a single run of a function, through Do
 * for coroutines, DoChan for a result channel and DoBlocking for plain threads. Several tests hold
 * a call open with a Gated function, let more requests join, open the gate and then compare value,
 * error and shared flag. They run on one thread and rely on posted handlers running in order, so
 * the spawn order decides which request starts the call. The other tests cover stored outcomes,
 * faults, a call whose task is destroyed, and requests from many threads at once.
 */
#include "common/singleflight/singleflight.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "testing/task.h"

#include "common/async/io_pool.h"
#include "context/context.h"
#include "log/log.h"

namespace drovane::singleflight {
namespace {

using namespace std::chrono_literals;
using Out = std::tuple<int, drovane::Error, bool>;

// Posts the caller's resumption behind the handlers already queued, so coroutines spawned just
// before it get to run up to their first wait.
Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable_t<Executor>{});
}

template <typename F>
void run(F fn) {
  boost::asio::io_context io;
  spawn(io.get_executor(), std::move(fn), "test");
  // Returns once the context has no work left, so the checks after run() see the final results
  // without any locking.
  io.run();
}

// A function that counts its runs and ends only once its gate is opened;
// with `fault` set it throws instead of returning.
struct Gated {
  explicit Gated(drovane::Result<int> r = 0, const char* fault = nullptr) : result(std::move(r)), fault(fault) {}
  drovane::Result<int> result;
  const char* fault;
  int calls = 0;
  once::WaitGroup gate{1};

  auto fn() {
    // The lambda keeps only a pointer to this object, so the Gated must outlive the call that runs
    // it.
    return [this]() -> Task<drovane::Result<int>> {
      // Counted before the wait, so a test can see that the function has begun while its gate is
      // still shut.
      ++calls;
      co_await gate.Wait();
      // Thrown only after the gate opens, which gives other requests time to join the call that is
      // going to fail.
      if (fault) throw std::runtime_error(fault);
      co_return result;
    };
  }
};

// Given to a request that has to join a running call or take a stored outcome. If it does run, the
// test fails but goes on, and -1 matches no expected value.
auto never() {
  return []() -> Task<drovane::Result<int>> {
    ADD_FAILURE() << "a joined request ran its function";
    co_return -1;
  };
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The error lines logged since the subscription (or the last call).
std::vector<std::string> logged_errors(const log::Subscription& sub) {
  // Flushed first, because the loop below stops at the first empty read instead of waiting for
  // more lines.
  log::Flush();
  std::vector<std::string> out;
  while (auto e = sub.TryRead())
    if (e->LogLevel == log::LogLevel::Error) out.push_back(e->Payload);
  return out;
}

TEST(Group, ConcurrentDoRequestsShareOneCall) {
  auto refused = drovane::Error::New("connection refused");
  struct Case {
    const char* name;
    drovane::Result<int> outcome;
    Out want;
  } cases[] = {
      {"value", 7, Out{7, {}, true}},
      {"error", Fail(refused), Out{0, refused, true}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group<int> g;
    Gated f(c.outcome);
    Out a, b;
    run([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Spawned first, so a starts the call; b then finds the key taken and its never() must stay
      // unused.
      spawn(ex, [&]() -> Task<void> { a = co_await g.Do("k", f.fn()); }, "a");
      spawn(ex, [&]() -> Task<void> { b = co_await g.Do("k", never()); }, "b");
      co_await yield();  // a runs the call, b waits for it
      f.gate.Done();
    });
    EXPECT_EQ(f.calls, 1);
    // The starter reports shared as well, because b joined before the call ended.
    EXPECT_EQ(a, c.want);
    EXPECT_EQ(b, c.want);
  }
}

TEST(Group, LoneDoIsNotSharedAndRunsAgainOnceDone) {
  Group<int> g;
  int calls = 0;
  auto fn = [&]() -> Task<drovane::Result<int>> { co_return ++calls; };
  Out a, b;
  run([&]() -> Task<void> {
    // Each request is awaited to its end before the next one starts, and this group stores
    // nothing, so calls goes to 1 and then to 2 with nobody sharing.
    a = co_await g.Do("k", fn);
    b = co_await g.Do("k", fn);
  });
  EXPECT_EQ(a, Out(1, {}, false));
  EXPECT_EQ(b, Out(2, {}, false));
}

// A lone request takes the value itself, unless the group keeps it for
// later requests: a value that moving empties (a text) shows which.
TEST(Group, ALoneRequestTakesTheValueOnlyWhenNothingKeepsIt) {
  for (const bool store : {false, true}) {
    SCOPED_TRACE(store ? "stored" : "not stored");
    Group<std::string> g(store);
    auto fn = []() -> Task<drovane::Result<std::string>> { co_return std::string(100, 'v'); };
    std::vector<std::tuple<std::string, drovane::Error, bool>> got;
    run([&]() -> Task<void> {
      got.push_back(co_await g.Do("k", fn));
      got.push_back(co_await g.Do("k", fn));
    });
    ASSERT_EQ(got.size(), 2u);
    for (const auto& [val, err, shared] : got) {
      EXPECT_EQ(val, std::string(100, 'v'));
      EXPECT_FALSE(err);
    }
    EXPECT_FALSE(std::get<2>(got[0]));
    // Without storing, the second request runs fn again and is unshared; with storing it gets the
    // kept outcome and is shared. Had the first request moved the kept text out, the second would
    // have failed the comparison with 100 letters above.
    EXPECT_EQ(std::get<2>(got[1]), store);
  }
}

TEST(Group, StoredOutcomeIsSharedUntilForgetOrReset) {
  Group<int> g(true);
  ASSERT_TRUE(g.StoreResult());
  int calls = 0;
  auto fn = [&]() -> Task<drovane::Result<int>> { co_return ++calls; };
  std::vector<Out> got;
  std::optional<Result<int>> at_once;
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    got.push_back(co_await g.Do("geoip:cn", fn));
    got.push_back(co_await g.Do("geoip:cn", fn));
    // Read without waiting: a stored outcome has to be in the channel by the time DoChan returns.
    at_once = g.DoChan(ex, "geoip:cn", never()).TryReceive();
    g.Forget("geoip:cn");
    got.push_back(co_await g.Do("geoip:cn", fn));
    g.Reset();
    got.push_back(co_await g.Do("geoip:cn", fn));
    got.push_back(co_await g.Do("geoip:cn", fn));
  });
  // The first request runs fn and gets 1, the second takes the stored 1. Forget forces a second
  // run (2), Reset a third (3), and the last request takes the stored 3.
  EXPECT_EQ(got, (std::vector<Out>{{1, {}, false}, {1, {}, true}, {2, {}, false}, {3, {}, false}, {3, {}, true}}));
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->Val, 1);
  EXPECT_FALSE(at_once->Err);
  EXPECT_TRUE(at_once->Shared);
}

TEST(Group, StoredErrorIsHandedOutAgainFromPlainThreads) {
  Group<int> g(true);
  auto missing = drovane::Error::New("file not found");
  int calls = 0;
  auto fn = [&]() -> drovane::Result<int> {
    ++calls;
    return Fail(missing);
  };
  EXPECT_EQ(g.DoBlocking("geosite:cn", fn), Out(0, missing, false));
  // An error is stored like a value: the second request gets it marked as shared while calls stays
  // at 1. Only after Forget does the function run again.
  EXPECT_EQ(g.DoBlocking("geosite:cn", fn), Out(0, missing, true));
  EXPECT_EQ(calls, 1);
  g.Forget("geosite:cn");  // what the loaders do after an unshared failure
  EXPECT_EQ(g.DoBlocking("geosite:cn", fn), Out(0, missing, false));
  EXPECT_EQ(calls, 2);
}

// Forget during a call: the next request starts a second call, and the first
// call's completion leaves the second one in place for later requests.
TEST(Group, ForgetDuringACall) {
  Group<int> g;
  Gated first(1), second(2);
  Out a, b;
  std::optional<Result<int>> c;
  // Lets the test wait until the first request has really ended, so the DoChan below is made after
  // that completion.
  once::WaitGroup a_done(1);
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, [&]() -> Task<void> {
      a = co_await g.Do("k", first.fn());
      a_done.Done();
    }, "a");
    co_await yield();
    g.Forget("k");
    spawn(ex, [&]() -> Task<void> { b = co_await g.Do("k", second.fn()); }, "b");
    co_await yield();
    EXPECT_EQ(second.calls, 1);
    // The first call ends while the key already belongs to the second. If its completion cleared
    // the key without regard to whose call is there, the DoChan below would find no call and run
    // never().
    first.gate.Done();
    co_await a_done.Wait();
    auto ch = g.DoChan(ex, "k", never());  // joins the second call
    // Still empty, since the second gate is shut: the request joined a running call.
    EXPECT_FALSE(ch.TryReceive());
    second.gate.Done();
    c = co_await ch.Receive();
  });
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  // Nobody joined the first call before Forget, so a is unshared. The DoChan request joined the
  // second call, so b and c are both shared.
  EXPECT_EQ(a, Out(1, {}, false));
  EXPECT_EQ(b, Out(2, {}, true));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Val, 2);
  EXPECT_TRUE(c->Shared);
}

TEST(Group, DoChanRequestsShareOneCall) {
  Group<int> g;
  Gated f(5);
  Result<int> r1, r2, lone;
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch1 = g.DoChan(ex, "example.com. A", f.fn());
    // The gate is still shut here, so this request joins the call made for ch1.
    auto ch2 = g.DoChan(ex, "example.com. A", never());
    co_await yield();
    f.gate.Done();
    r1 = co_await ch1.Receive();
    // Read after ch1, so each channel must hold its own copy of the outcome until it is read.
    r2 = co_await ch2.Receive();
    lone = co_await g.DoChan(ex, "example.com. AAAA", []() -> Task<drovane::Result<int>> { co_return 6; }).Receive();
  });
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(r1.Val, 5);
  EXPECT_TRUE(r1.Shared);
  EXPECT_EQ(r2.Val, 5);
  EXPECT_TRUE(r2.Shared);
  EXPECT_EQ(lone.Val, 6);
  EXPECT_FALSE(lone.Shared);
}

// The resolver waits on the queue or on its own cancellation.
TEST(Group, ReceiveRacesTheCallersContext) {
  using namespace boost::asio::experimental::awaitable_operators;
  Group<int> g;
  Gated f(9);
  auto ctx = Context::WithCancel(Context::Background());
  bool context_won = false;
  std::optional<Result<int>> later;
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch = g.DoChan(ex, "q", f.fn());
    // Cancelled before the wait begins and with the gate shut, so only the context side can
    // finish.
    ctx->Cancel();
    auto r = co_await (ch.Receive() || ctx->Wait());
    // The variant's index follows the operands of ||, so 1 means that ctx->Wait() finished first.
    context_won = r.index() == 1;
    f.gate.Done();
    // Gives the call time to end and fill the channel. Losing the race neither stops the call nor
    // spoils the channel, so the value 9 can still be read.
    co_await yield();
    co_await yield();
    later = ch.TryReceive();
  });
  EXPECT_TRUE(context_won);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Val, 9);
}

TEST(Group, FaultInDoReachesTheStarterAndEveryWaiter) {
  auto sub = log::Subscribe();
  Group<int> g;
  Gated f(0, "boom");
  std::vector<std::string> faults;
  auto call = [&]() -> Task<void> {
    try {
      co_await g.Do("k", f.fn());
      ADD_FAILURE() << "no fault raised";
    } catch (const PanicError& p) {
      faults.push_back(p.what());
    }
  };
  Out after;
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, call, "a");
    spawn(ex, call, "b");
    co_await yield();
    f.gate.Done();
    co_await yield();
    co_await yield();
    // Made after the fault was handed out, so it shows that a failed call gives its key up: the
    // new function runs and returns 4.
    after = co_await g.Do("k", []() -> Task<drovane::Result<int>> { co_return 4; });
  });
  EXPECT_EQ(f.calls, 1);
  ASSERT_EQ(faults.size(), 2u);
  // Both callers get the same text, stack included, because it comes from the one run that failed.
  EXPECT_EQ(faults[0], faults[1]);
  EXPECT_TRUE(starts_with(faults[0], "boom\n\n")) << faults[0];
  EXPECT_GT(faults[0].size(), std::string("boom\n\n").size());  // the stack
  EXPECT_EQ(after, Out(4, {}, false));  // the group stays usable
  EXPECT_TRUE(logged_errors(sub).empty());  // the callers handle it
  log::UnSubscribe(sub);
}

// A fault in a call that DoChan requests wait for reaches them as an error;
// Do requests on the same call still get the fault. The process goes on.
TEST(Group, FaultReachesDoChanRequestsAsAnError) {
  auto sub = log::Subscribe();
  for (bool started_by_do : {false, true}) {
    SCOPED_TRACE(started_by_do ? "started by Do" : "started by DoChan");
    Group<int> g;
    Gated f(0, "nil map");
    std::vector<std::string> do_faults;
    Result<int> r1, r2, again;
    auto do_request = [&]() -> Task<void> {
      try {
        co_await g.Do("q", f.fn());
      } catch (const PanicError& p) {
        do_faults.push_back(p.what());
      }
    };
    run([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Stays empty when Do starts the call, as there is then only one DoChan request, the one
      // behind ch2.
      std::optional<ResultChan<int>> ch1;
      if (started_by_do) {
        spawn(ex, do_request, "do");
        // Lets the Do request start the call first; otherwise the DoChan below would be the
        // starter and run never().
        co_await yield();
      } else {
        ch1 = g.DoChan(ex, "q", f.fn());
        spawn(ex, do_request, "do");
      }
      auto ch2 = g.DoChan(ex, "q", never());
      co_await yield();
      f.gate.Done();
      r2 = co_await ch2.Receive();
      if (ch1) r1 = co_await ch1->Receive();
      again = co_await g.DoChan(ex, "q", []() -> Task<drovane::Result<int>> { co_return 8; }).Receive();
    });
    EXPECT_EQ(f.calls, 1);
    ASSERT_TRUE(r2.Err);
    EXPECT_TRUE(starts_with(r2.Err.text(), "nil map\n\n")) << r2.Err.text();
    EXPECT_TRUE(r2.Shared);
    if (!started_by_do) {
      EXPECT_EQ(r1.Err, r2.Err);
    }
    ASSERT_EQ(do_faults.size(), 1u);
    // One fault reaches the two kinds of request in different forms, thrown for Do and as an error
    // for DoChan, but with the same text.
    EXPECT_EQ(do_faults[0], r2.Err.text());
    EXPECT_EQ(again.Val, 8);
    EXPECT_FALSE(again.Err);
    auto lines = logged_errors(sub);
    // One line for each failed call, however many channels wait for it. Reading drains the
    // subscription, so the second round counts from zero again.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts_with(lines[0], "single-flight call for q failed with a fault: nil map\n\n")) << lines[0];
  }
  log::UnSubscribe(sub);
}

TEST(PanicError, UnwrapGivesTheFaultOnlyWhenItIsAnError) {
  auto eof = drovane::Error::New("unexpected end of list");
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
    drovane::Error unwrapped;
  } cases[] = {
      {"error value", [&] { throw eof; }, "unexpected end of list", eof},
      {"exception", [] { throw std::out_of_range("index 3"); }, "index 3", {}},
      {"text", [] { throw std::string("plain text"); }, "plain text", {}},
      {"other", [] { throw 42; }, "unknown exception", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PanicError> p;
    try {
      c.raise();
    } catch (...) {
      // The fault can only be picked up inside the handler, where current_exception() still refers
      // to it.
      p.emplace(newPanicError(std::current_exception()));
    }
    ASSERT_TRUE(p);
    // Only the thrown Error comes back out; the exception, the text and the number each unwrap to
    // an empty Error.
    EXPECT_EQ(p->Unwrap(), c.unwrapped);
    EXPECT_EQ(std::string(p->what()), c.text + "\n\n" + p->Stack());
    EXPECT_FALSE(p->Stack().empty());
    EXPECT_TRUE(p->Value());
  }
}

TEST(Group, FaultingErrorValueStaysRecognisableForDoChan) {
  Group<int> g;
  auto eof = drovane::Error::New("unexpected end of list");
  Result<int> r;
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Named: g++ 12 destroys a capturing lambda temporary twice when it is
    // built inside a co_await expression.
    auto fn = [eof]() -> Task<drovane::Result<int>> {
      // Makes the function suspend once, so the fault is raised on a later resumption and not in
      // its first step.
      co_await yield();
      throw eof;
    };
    auto ch = g.DoChan(ex, "k", fn);
    r = co_await ch.Receive();
  });
  // The error must still match the thrown eof, not merely carry its text, so that callers can test
  // for known errors.
  EXPECT_TRUE(r.Err.is(eof));
  EXPECT_FALSE(r.Shared);
}

// A plain thread runs the call; a coroutine joins it.
TEST(Group, CoroutineJoinsACallOfAPlainThread) {
  Group<int> g;
  std::promise<void> started, release;
  Out plain;
  std::thread worker([&] {
    plain = g.DoBlocking("k", [&]() -> drovane::Result<int> {
      started.set_value();
      release.get_future().wait();
      return 3;
    });
  });
  // Waits until the worker's call is running. A joiner that came earlier would start the call
  // itself and run never().
  kalvento::testing::AwaitFuture(started.get_future(), "the plain call did not start");
  boost::asio::io_context io;
  Out joined;
  spawn(io.get_executor(), [&]() -> Task<void> { joined = co_await g.Do("k", never()); }, "joiner");
  boost::asio::post(io, [&] { release.set_value(); });  // after the joiner is waiting
  // The time limit turns a lost wake-up into a failed test instead of a hang; stopped() below is
  // true only if the context ran out of work before the limit.
  io.run_for(20s);
  ASSERT_TRUE(io.stopped()) << "the joiner did not finish";
  // The worker writes plain, so it has to be joined before plain is read.
  worker.join();
  EXPECT_EQ(plain, Out(3, {}, true));
  EXPECT_EQ(joined, Out(3, {}, true));
}

TEST(Group, FaultInDoBlockingReachesThePlainCaller) {
  Group<int> g;
  // The logic_error arrives wrapped as a PanicError. The next line shows that the key can be used
  // again afterwards.
  EXPECT_THROW(g.DoBlocking("k", []() -> drovane::Result<int> { throw std::logic_error("bug"); }), PanicError);
  EXPECT_EQ(g.DoBlocking("k", []() -> drovane::Result<int> { return 1; }), Out(1, {}, false));
}

// A call whose task is destroyed mid-call (its io_context goes away) ends
// with kTaskEnded for every request that waited for it.
TEST(Group, CallDestroyedMidwayEndsItsWaiters) {
  Group<int> g;
  // Held by pointer so that the test can destroy this context, and the call suspended on it, while
  // io2 lives on.
  auto io1 = std::make_unique<boost::asio::io_context>();
  spawn(io1->get_executor(), [&]() -> Task<void> {
    co_await g.Do("k", []() -> Task<drovane::Result<int>> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
      co_await t.async_wait(boost::asio::use_awaitable_t<Executor>{});
      co_return 1;
    });
    ADD_FAILURE() << "the call returned";
  }, "starter");
  // Runs what is ready and returns without waiting for the one-hour timer, which leaves the call
  // suspended midway.
  io1->poll();
  auto ch = g.DoChan(io1->get_executor(), "k", never());
  boost::asio::io_context io2;
  Out joined;
  spawn(io2.get_executor(), [&]() -> Task<void> { joined = co_await g.Do("k", never()); }, "joiner");
  io2.poll();
  io1.reset();
  // io1 is gone, so nothing can be awaited on it; the outcome must already have been put in the
  // channel during the destruction.
  auto r = ch.TryReceive();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Err.is(kTaskEnded));
  // A context that ran out of work in poll() is stopped and would run nothing more until
  // restarted.
  io2.restart();
  io2.run();
  EXPECT_EQ(joined, Out(0, kTaskEnded, true));
  // The key is free again.
  EXPECT_EQ(g.DoBlocking("k", []() -> drovane::Result<int> { return 2; }), Out(2, {}, false));
}

// Requests from io threads and plain threads at once (for tsan): every
// request gets its key's value, and a key never has two calls at a time.
TEST(Group, ParallelRequestsFromThreadsAndCoroutines) {
  IoPool pool(4);
  Group<int> g;
  constexpr int kKeys = 4, kTasks = 400, kThreads = 3, kPerThread = 200;
  std::atomic<int> inside[kKeys] = {}, overlap{0}, calls{0}, bad{0};
  auto body = [&](int k) {
    // fetch_add gives the count before the increment, so anything but 0 means that another call
    // for this key is inside at the same moment.
    if (inside[k].fetch_add(1) != 0) overlap.fetch_add(1);
    calls.fetch_add(1);
    inside[k].fetch_sub(1);
    return 100 + k;
  };
  once::WaitGroup done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    int k = i % kKeys;
    auto key = std::to_string(k);
    auto ex = pool.next();
    // With four keys, i and k are both odd or both even: keys 1 and 3 are asked for through Do,
    // keys 0 and 2 through DoChan. The plain threads below mix in DoBlocking on all four.
    if (i % 2) {
      // k and key are copied because the loop's variables are gone by the time the coroutine runs.
      spawn(ex, [&, k, key]() -> Task<void> {
        auto [v, e, shared] = co_await g.Do(key, [&, k]() -> Task<drovane::Result<int>> {
          co_await yield();
          co_return body(k);
        });
        if (v != 100 + k || e) bad.fetch_add(1);
        done.Done();
      }, "do");
    } else {
      spawn(ex, [&, k, key, ex]() -> Task<void> {
        auto r = co_await g.DoChan(ex, key, [&, k]() -> Task<drovane::Result<int>> { co_return body(k); }).Receive();
        if (r.Val != 100 + k || r.Err) bad.fetch_add(1);
        done.Done();
      }, "dochan");
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t begins at key t, so thread 1 goes through 1, 2, 3, 0 and the threads start on
        // different keys.
        int k = (t + i) % kKeys;
        auto [v, e, shared] = g.DoBlocking(std::to_string(k), [&, k]() -> drovane::Result<int> { return body(k); });
        if (v != 100 + k || e) bad.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  done.WaitBlocking();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  // At worst no request shares: 400 + 3 * 200 = 1000 runs. How many do share depends on timing, so
  // only this upper bound is checked.
  EXPECT_LE(calls.load(), kTasks + kThreads * kPerThread);
}

}  // namespace
}  // namespace drovane::singleflight
