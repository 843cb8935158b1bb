// The address races, on a clock the test drives: each family's dial ends
// when the test releases it, and ticks come when the test gives them.

#include <set>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "component/dialer/internal.h"
#include "component/dialer/testutil.h"
#include "context/guard.h"

namespace drovane::dialer::detail {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::NameOf;

// Throws away no error quietly: the tests pass literals only, and each gives one address for a
// dial list or a comparison.
netip::Addr A(std::string_view s) { return netip::Addr::MustParse(s); }

// Turns the channel's error and value into a Result, the form familyDial can pass to guard or
// await by itself. The value carries nothing; what the dial answers lies in Gate::result.
Task<Result<int>> receive(XChan<int>& ch) {
  auto [ec, v] = co_await ch.async_receive(kAwaitTuple);
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return v;
}

// One family's dial: waits for the test, then answers what the test set.
struct Gate {
  // Room for one signal lets Release come before the dial waits: started is set ahead of the
  // receive, so a test may release the gate in between.
  explicit Gate(const Executor& ex) : ch(ex, 1) {}
  XChan<int> ch;
  std::mutex mu;
  Result<net::ConnPtr> result = Fail(Error::New("unset"));
  std::atomic<bool> started{false};
  // Finishes its dial even when the race no longer wants it.
  bool ignoreCtx = false;

  // Stores the answer before the signal, so the dial that wakes finds it. The lock is needed
  // because the dial reads the result on a pool thread.
  void Release(Result<net::ConnPtr> r) {
    {
      std::lock_guard lk(mu);
      result = std::move(r);
    }
    ch.try_send(boost::system::error_code(), 1);
  }
};

class RaceTest : public ::testing::Test {
 protected:
  // The gates outlive every dial that waits on them.
  void TearDown() override {
    // A dial that is never released must end through its context. WithoutPreferenceIPv6FirstWins
    // leaves the IPv4 gate shut, so this wait passes only if the race ends the losing dial.
    EXPECT_TRUE(testing::Eventually([&] { return dialsFinished.load() == dialsStarted; }));
  }

  void SetUp() override {
    // Keeps the race's tick function instead of running a timer, so time moves only through Tick.
    // The function handed back is the race's way to stop the ticker, and here it just records
    // that.
    hooks.ticker = [this](const Executor&, std::function<void()> tick) {
      std::lock_guard lk(mu);
      tickFn = std::move(tick);
      return std::function<void()>([this] { tickerStopped = true; });
    };
    hooks.observe = [this](std::string_view what) {
      std::lock_guard lk(mu);
      events.emplace_back(what);
      cv.notify_all();
    };
  }

  FamilyDialFn familyDial() {
    return [this](Context::Ptr ctx, Addrs ips) -> Task<Result<net::ConnPtr>> {
      // Counts in the destructor, so an early return after a failed guard counts too. Being
      // declared first, it is destroyed last, after the lock on the gate's mutex below has been
      // let go.
      struct Finished {
        std::atomic<int>& n;
        ~Finished() { n++; }
      } finished{dialsFinished};
      Gate& g = ips.front().Is4() ? v4 : v6;
      g.started = true;
      auto wait = receive(g.ch);
      // Awaited bare, the receive ends only through Release, which lets a test deliver a
      // connection after the race is over. Under guard, the end of ctx also ends the wait, and the
      // dial fails with that error.
      if (g.ignoreCtx) {
        co_await std::move(wait);
      } else {
        auto r = co_await guard(ctx, std::move(wait));
        if (!r) co_return Fail(r.error());
      }
      std::lock_guard lk(g.mu);
      co_return g.result;
    };
  }

  // Starts the race; its result arrives in the future.
  std::future<Result<net::ConnPtr>> Start(int prefer) {
    // Shared with the spawned task, which sets the result after this function has returned.
    auto p = std::make_shared<std::promise<Result<net::ConnPtr>>>();
    auto fut = p->get_future();
    auto dial = familyDial();
    // One dial for each family in the list below. TearDown compares this sum with dialsFinished,
    // so a change to the list must change it too.
    dialsStarted += 2;
    spawn(
        ex,
        [p, dial, prefer, this]() -> Task<void> {
          Addrs ips{A("192.0.2.1"), A("2001:db8::1")};
          p->set_value(co_await dualStackDial(Context::Background(), dial, ips, prefer, hooks));
        },
        "race");
    // Returns only with both dials begun and a tick function at hand, so that a test can release
    // either gate or call Tick straight away.
    EXPECT_TRUE(testing::Eventually([&] {
      std::lock_guard lk(mu);
      return v4.started && v6.started && tickFn;
    }));
    return fut;
  }

  // Waits until the race has handled n events of this kind.
  void WaitHandled(const std::string& what, int n = 1) {
    // Counts over all events kept so far, not just new ones: after one "result" has been seen,
    // waiting for the next needs n = 2 or a cleared list.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return std::count(events.begin(), events.end(), what) >= n; }))
        << "race never handled " << what;
  }

  void Tick() {
    std::function<void()> t;
    {
      // Copied under the lock but called outside it: the observe hook takes the same mutex, and
      // would deadlock if the race ran it within the tick.
      std::lock_guard lk(mu);
      t = tickFn;
    }
    ASSERT_TRUE(t);
    t();
  }

  std::shared_ptr<FakeConn> Conn(std::string name) { return std::make_shared<FakeConn>(ex, std::move(name)); }

  // Declared before the executor and the gates that are built from it, and so destroyed after
  // them.
  IoPool pool{2};
  Executor ex = pool.at(0);
  Gate v4{ex}, v6{ex};
  RaceHooks hooks;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::function<void()> tickFn;
  std::atomic<bool> tickerStopped{false};
  std::atomic<int> dialsFinished{0};
  int dialsStarted = 0;
};

Result<net::ConnPtr> Get(std::future<Result<net::ConnPtr>>& f) {
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

// Polls without waiting. The answer means something only after WaitHandled, since before that the
// race may simply not have got to the event.
bool Pending(std::future<Result<net::ConnPtr>>& f) { return f.wait_for(0s) == std::future_status::timeout; }

TEST_F(RaceTest, PreferredFamilyArrivingBeforeTheTickWinsAndTheHeldOneIsClosed) {
  auto fut = Start(4);
  auto c6 = Conn("v6"), c4 = Conn("v4");
  v6.Release(net::ConnPtr(c6));
  // Makes sure IPv6 is handled and held before IPv4 arrives; otherwise the two could be handled in
  // the other order and nothing would be held.
  WaitHandled("result");
  EXPECT_TRUE(Pending(fut));
  v4.Release(net::ConnPtr(c4));
  auto r = Get(fut);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(NameOf(*r), "v4");
  EXPECT_TRUE(c6->closed);
  EXPECT_FALSE(c4->closed);
  EXPECT_TRUE(tickerStopped);
}

TEST_F(RaceTest, HeldConnectionIsTakenAtTheNextTickAndTheLateOneClosed) {
  // Set before Start, as the flag is a plain bool that the dial reads on a pool thread. The IPv4
  // dial then outlives the race and can still connect below.
  v4.ignoreCtx = true;
  auto fut = Start(4);
  auto c6 = Conn("v6"), c4 = Conn("v4");
  v6.Release(net::ConnPtr(c6));
  WaitHandled("result");
  EXPECT_TRUE(Pending(fut));
  Tick();
  auto r = Get(fut);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(NameOf(*r), "v6");
  EXPECT_FALSE(c6->closed);
  // A connection that still arrives is closed by its own task.
  v4.Release(net::ConnPtr(c4));
  EXPECT_TRUE(testing::Eventually([&] { return c4->closed.load(); }));
}

TEST_F(RaceTest, TickWithNothingHeldChangesNothing) {
  auto fut = Start(6);
  // This tick finds no connection to take, so the race goes on. The second one, after IPv4 has
  // been handled, takes it although the preferred IPv6 never answers.
  Tick();
  WaitHandled("tick");
  EXPECT_TRUE(Pending(fut));
  auto c4 = Conn("v4");
  v4.Release(net::ConnPtr(c4));
  WaitHandled("result");
  Tick();
  auto r = Get(fut);
  ASSERT_TRUE(r);
  EXPECT_EQ(NameOf(*r), "v4");
}

// No tick is ever given here: the first family's connection comes back
// alone.
TEST_F(RaceTest, WithoutPreferenceIPv6FirstWins) {
  auto fut = Start(0);
  v6.Release(net::ConnPtr(Conn("v6")));
  auto r = Get(fut);
  ASSERT_TRUE(r);
  EXPECT_EQ(NameOf(*r), "v6");
}

TEST_F(RaceTest, WithoutPreferenceIPv4FirstWins) {
  auto fut = Start(0);
  v4.Release(net::ConnPtr(Conn("v4")));
  auto r = Get(fut);
  ASSERT_TRUE(r);
  EXPECT_EQ(NameOf(*r), "v4");
}

TEST_F(RaceTest, HeldConnectionIsTakenOnceBothFamiliesAreDone) {
  auto fut = Start(4);
  auto c6 = Conn("v6");
  v6.Release(net::ConnPtr(c6));
  WaitHandled("result");
  // No tick is given: the failure of the preferred family leaves nothing to wait for, and that
  // alone lets the held connection through.
  v4.Release(Fail(Error::New("v4 refused")));
  auto r = Get(fut);
  ASSERT_TRUE(r);
  EXPECT_EQ(NameOf(*r), "v6");
  EXPECT_FALSE(c6->closed);
}

TEST_F(RaceTest, BothFailingGiveBothErrorsPrimaryFirst) {
  struct Case {
    int prefer;
    bool v4first;
    std::string want;
  };
  // In both cases the family that is not preferred fails first, so the wanted text shows that
  // errors follow preference and not arrival.
  const Case cases[] = {
      {4, false, "connect failed: v4 refused\nconnect failed: v6 refused"},
      {6, true, "connect failed: v6 refused\nconnect failed: v4 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefer);
    {
      std::lock_guard lk(mu);
      // A "result" left from the first case would satisfy WaitHandled at once, before this case's
      // first failure was handled.
      events.clear();
    }
    v4.started = v6.started = false;
    auto fut = Start(c.prefer);
    auto e4 = Error::New("v4 refused"), e6 = Error::New("v6 refused");
    if (c.v4first) {
      v4.Release(Fail(e4));
      WaitHandled("result");
      v6.Release(Fail(e6));
    } else {
      v6.Release(Fail(e6));
      WaitHandled("result");
      v4.Release(Fail(e4));
    }
    auto r = Get(fut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // Both original errors must still be found inside the joined and prefixed one.
    EXPECT_TRUE(r.error().is(e4));
    EXPECT_TRUE(r.error().is(e6));
  }
}

TEST_F(RaceTest, OneFamilyIsDialledDirectly) {
  bool ticker = false;
  RaceHooks h;
  h.ticker = [&](const Executor&, std::function<void()>) {
    ticker = true;
    return std::function<void()>([] {});
  };
  auto boom = Error::New("refused");
  FamilyDialFn dial = [&](Context::Ptr, Addrs ips) -> Task<Result<net::ConnPtr>> {
    // Both addresses come in a single call and in their given order. The preference for IPv4
    // passed below changes nothing, as the list has only IPv6.
    EXPECT_EQ(ips, (Addrs{A("2001:db8::1"), A("2001:db8::2")}));
    co_return Fail(boom);
  };
  auto r = testing::RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
    Addrs ips{A("2001:db8::1"), A("2001:db8::2")};
    co_return co_await dualStackDial(Context::Background(), dial, ips, 4, h);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), boom);  // unwrapped
  EXPECT_FALSE(ticker);
  auto none = testing::RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
    Addrs ips;
    co_return co_await dualStackDial(Context::Background(), dial, ips, 0, h);
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoIPAddress);
}

class ListDialTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(ListDialTest, SerialTriesInOrderAndJoinsErrorsInAddressOrder) {
  std::vector<std::string> tried;
  AddrDialFn failing = [&](Context::Ptr, netip::Addr ip) -> Task<Result<net::ConnPtr>> {
    tried.push_back(ip.String());
    co_return Fail(Errorf("dial {}: refused", ip.String()));
  };
  auto r = testing::RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
    Addrs ips{A("192.0.2.1"), A("192.0.2.2"), A("192.0.2.3")};
    co_return co_await serialDial(Context::Background(), ips, failing);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial 192.0.2.1: refused\ndial 192.0.2.2: refused\ndial 192.0.2.3: refused");
  EXPECT_EQ(tried, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));

  tried.clear();
  AddrDialFn second = [&](Context::Ptr, netip::Addr ip) -> Task<Result<net::ConnPtr>> {
    tried.push_back(ip.String());
    // The second address connects, so the third must not be tried: the list of tried addresses
    // ends at 192.0.2.2.
    if (ip == A("192.0.2.2")) co_return net::ConnPtr(std::make_shared<FakeConn>(ex, ip.String()));
    co_return Fail(Error::New("refused"));
  };
  auto ok = testing::RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
    Addrs ips{A("192.0.2.1"), A("192.0.2.2"), A("192.0.2.3")};
    co_return co_await serialDial(Context::Background(), ips, second);
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(NameOf(*ok), "192.0.2.2");
  EXPECT_EQ(tried, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(ListDialTest, ParallelDialsAllAtOnceAndTakesTheFirstConnection) {
  // Every dial waits until all have started, so the race can only end if
  // they run at the same time; then only the last address connects.
  std::atomic<int> started{0};
  std::atomic<bool> gave_up{false};
  const Addrs ips{A("192.0.2.1"), A("2001:db8::1"), A("192.0.2.2"), A("2001:db8::2")};
  AddrDialFn dial = [&](Context::Ptr, netip::Addr ip) -> Task<Result<net::ConnPtr>> {
    started++;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // Bounded: a serial race leaves the others unstarted and fails below.
    for (int i = 0; started.load() < 4 && i < 5000; i++) {
      t.expires_after(1ms);
      co_await t.async_wait(kAwaitTuple);
    }
    if (started.load() < 4) gave_up = true;
    if (ip == A("2001:db8::2")) co_return net::ConnPtr(std::make_shared<FakeConn>(ex, ip.String()));
    co_return Fail(Errorf("{} refused", ip.String()));
  };
  auto r = testing::RunOn(
      ex, [&]() -> Task<Result<net::ConnPtr>> { co_return co_await parallelDial(Context::Background(), ips, dial); });
  EXPECT_FALSE(gave_up.load()) << "the dials did not run side by side";
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(NameOf(*r), "2001:db8::2");

  AddrDialFn failing = [&](Context::Ptr, netip::Addr ip) -> Task<Result<net::ConnPtr>> {
    co_return Fail(Errorf("{} refused", ip.String()));
  };
  auto all = testing::RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
    co_return co_await parallelDial(Context::Background(), ips, failing);
  });
  ASSERT_FALSE(all);
  // In arrival order: every address once, unwrapped.
  std::multiset<std::string> lines;
  std::string text = all.error().text();
  // Splits at newlines: for "a\nb" it takes "a" from 0, goes on at 2, finds no newline, takes "b"
  // and stops. A multiset ignores order yet still shows an address reported twice.
  for (std::size_t at = 0; at != std::string::npos;) {
    auto nl = text.find('\n', at);
    lines.insert(text.substr(at, nl == std::string::npos ? nl : nl - at));
    at = nl == std::string::npos ? nl : nl + 1;
  }
  EXPECT_EQ(lines, (std::multiset<std::string>{"192.0.2.1 refused", "2001:db8::1 refused", "192.0.2.2 refused",
                                               "2001:db8::2 refused"}));
  auto none = testing::RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
    Addrs empty;
    co_return co_await parallelDial(Context::Background(), empty, failing);
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no ip address");
}

}  // namespace
}  // namespace drovane::dialer::detail
