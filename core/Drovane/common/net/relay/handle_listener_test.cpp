/*
 * Exercises the handling listener over real loopback sockets, and the retrying accept and its
 * back-off over a scripted listener. The test thread blocks on futures while accepts and handlers
 * run as tasks on the pool, so results cross over through promises and atomics. Each handling test
 * has to start an Accept before its connections can be handled, because the first Accept starts
 * the loop. What a client reads up to the end shows whether its connection was closed and what it
 * got before. The descriptor test fills a process-wide table, so its body runs in a child process.
 */
#include "common/net/relay/handle_listener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/testutil.h"
#include "testing/log_capture.h"

namespace drovane::net {
namespace {

using namespace relay::testing;

class HandleListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = ListenTcp(ex, loopback());
    ASSERT_TRUE(l);
    inner = *l;
    port = port_of(inner->Addr());
  }

  // Starts an Accept; the future gets its result.
  std::future<Result<ConnPtr>> accept_async(const ListenerPtr& l) {
    // Shared between the caller and the task, so the promise is still there when Accept finishes
    // after this method has returned.
    auto p = std::make_shared<std::promise<Result<ConnPtr>>>();
    auto f = p->get_future();
    spawn(ex, [l, p]() -> Task<void> { p->set_value(co_await l->Accept()); }, "accept");
    return f;
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<TcpListener> inner;
  std::uint16_t port = 0;
};

ConnHandler pass_through() {
  return [](Context::Ptr, ConnPtr c) -> Task<Result<ConnPtr>> { co_return c; };
}

// With no accept loop running there is no failure to wait for, so Close itself records kClosed as
// the reason and marks accepting as ended. The later Accept finds that and returns without
// starting a loop.
TEST_F(HandleListenerTest, CloseBeforeAnyAcceptFailsAcceptAtOnce) {
  std::atomic<int> handled{0};
  auto l = NewHandleContextListener(Context::Background(), inner,
                                    [&](Context::Ptr, ConnPtr c) -> Task<Result<ConnPtr>> {
                                      handled++;
                                      co_return c;
                                    });
  EXPECT_EQ(l->Addr()->String(), inner->Addr()->String());
  EXPECT_TRUE(l->Close());
  auto r = RunOn(ex, [&]() { return l->Accept(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kClosed));
  EXPECT_EQ(r.error().text(), "use of closed network connection");
  // Nothing accepts any more: the wrapped listener is closed.
  std::this_thread::sleep_for(20ms);
  Client c;
  EXPECT_EQ(c.Connect(port), ECONNREFUSED);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HandleListenerTest, AFailedHandshakeClosesItsConnectionAndAcceptWaitsForTheNext) {
  auto l = NewHandleContextListener(Context::Background(), inner,
                                    [](Context::Ptr, ConnPtr c) -> Task<Result<ConnPtr>> {
                                      // Taking the byte off the socket matters: closing TCP with
                                      // unread data can reset the peer, and the refused client
                                      // expects a plain end with error 0.
                                      std::uint8_t b[1];
                                      auto r = co_await c->Read(b);
                                      if (r.err) co_return Fail(r.err);
                                      if (b[0] == 'x') co_return Fail(Error::New("bad hello"));
                                      co_return c;
                                    });
  auto accepted = accept_async(l);
  Client bad, good;
  ASSERT_EQ(bad.Connect(port), 0);
  bad.Send("x");
  EXPECT_EQ(bad.ReadToEnd(), std::pair(std::string(), 0));
  // A refused handshake yields no result, so the one pending Accept must still be waiting.
  EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(good.Connect(port), 0);
  good.Send("o");
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto c = accepted.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(port_of((*c)->RemoteAddr()), good.LocalPort());
  RunOn(ex, [&]() -> Task<int> {
    co_await (*c)->Write(bytes("hi"));
    co_return 0;
  });
  (void)(*c)->Close();
  EXPECT_EQ(good.ReadToEnd(), std::pair(std::string("hi"), 0));
  EXPECT_TRUE(l->Close());
}

TEST_F(HandleListenerTest, AnExceptionInAHandlerGoesToThePanicLog) {
  std::promise<std::string> caught;
  auto l = NewHandleContextListener(
      Context::Background(), inner,
      [](Context::Ptr, ConnPtr) -> Task<Result<ConnPtr>> {
        // The co_return after this is never reached, but it makes the lambda a coroutine, so the
        // exception surfaces where the listener awaits the handler.
        throw std::runtime_error("boom");
        co_return nullptr;
      },
      [&](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          caught.set_value(x.what());
        }
      });
  auto accepted = accept_async(l);
  Client c;
  ASSERT_EQ(c.Connect(port), 0);
  auto f = caught.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "boom");
  // The listener closes the connection before it reports the exception, so the end is already on
  // its way here.
  EXPECT_EQ(c.ReadToEnd(), std::pair(std::string(), 0));
  EXPECT_TRUE(l->Close());
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(accepted.get());
}

TEST_F(HandleListenerTest, CloseEndsAPendingAcceptWithTheListenersFailure) {
  auto l = NewHandleContextListener(Context::Background(), inner, pass_through());
  auto accepted = accept_async(l);
  // Gives the Accept time to start the loop and wait in it. A Close that came first would take the
  // other path, where it sets the error itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(l->Close());
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kClosed));
  // Later calls fail the same way at once.
  auto again = RunOn(ex, [&]() { return l->Accept(); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kClosed));
}

TEST_F(HandleListenerTest, AConnectionHandledAfterCloseIsClosedNotLeaked) {
  std::promise<void> handed;
  std::atomic<int> n{0};
  Context::Ptr seen_ctx;
  auto l = NewHandleContextListener(Context::Background(), inner,
                                    [&](Context::Ptr ctx, ConnPtr c) -> Task<Result<ConnPtr>> {
                                      // n counts from 0, so 1 means the second connection. The
                                      // context is stored before the promise is set, which makes
                                      // it visible to the test thread once the future is ready.
                                      if (n++ == 1) {
                                        seen_ctx = ctx;
                                        handed.set_value();
                                      }
                                      co_return c;
                                    });
  Client first, second;
  auto accepted = accept_async(l);
  ASSERT_EQ(first.Connect(port), 0);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto c1 = accepted.get();
  ASSERT_TRUE(c1);
  // The second is handled while nobody accepts: it waits to be taken.
  ASSERT_EQ(second.Connect(port), 0);
  ASSERT_EQ(handed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(seen_ctx->Done());
  // Close cancels the context before it returns, but the waiting connection is closed a little
  // later: the accept loop fails and closes the stop channel, then the handler task loses its send
  // and closes what it held.
  EXPECT_TRUE(l->Close());
  EXPECT_TRUE(seen_ctx->Done());
  EXPECT_EQ(second.ReadToEnd(), std::pair(std::string(), 0));
  // The one delivered before is the caller's and stays open.
  ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> {
    auto w = co_await (*c1)->Write(bytes("still"));
    co_return !w.err;
  }));
  (void)(*c1)->Close();
  EXPECT_EQ(first.ReadToEnd(), std::pair(std::string("still"), 0));
}

// Cancelling the parent reaches the handler through the derived context, and the handler's failure
// then closes the connection. The accept loop does not end by that, so the test still has to call
// Close.
TEST_F(HandleListenerTest, HandlersSeeTheirParentContextEnd) {
  auto parent = Context::WithCancel(Context::Background());
  std::promise<Error> ended;
  auto l = NewHandleContextListener(parent, inner, [&](Context::Ptr ctx, ConnPtr) -> Task<Result<ConnPtr>> {
    co_await ctx->Wait();
    ended.set_value(ctx->Err());
    co_return Fail(ctx->Err());
  });
  auto accepted = accept_async(l);
  Client c;
  ASSERT_EQ(c.Connect(port), 0);
  std::this_thread::sleep_for(20ms);
  parent->Cancel();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get().is(kCanceled));
  EXPECT_EQ(c.ReadToEnd(), std::pair(std::string(), 0));
  EXPECT_TRUE(l->Close());
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
}

// Fills this process's descriptor table for a while; restores it on scope exit.
class FdExhaustion {
 public:
  // Lowers the soft limit to just above the highest open descriptor, then duplicates descriptor 0
  // until none is left. With 11 as the highest and a headroom of 0 the limit becomes 12, so only
  // the gaps below 11 remain to be filled.
  explicit FdExhaustion(int headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 65536 && fd < static_cast<int>(saved_.rlim_cur); ++fd)
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + headroom);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      fillers_.push_back(fd);
    }
  }
  ~FdExhaustion() { Release(); }
  bool full() const { return lowered_ && full_; }
  // May run twice, by hand and from the destructor: the emptied list and the cleared lowered_
  // leave the second run nothing to do.
  void Release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false, full_ = false;
  std::vector<int> fillers_;
};

// Runs this test again in a child process of its own with the variable set,
// so that exhausting descriptors (process-wide) touches no other test; its
// wait status.
int run_in_child(const char* variable) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(variable) + "=1");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // The pointers in argv and envp lead into filter and env, so neither string storage may change
  // from here until the spawn.
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // This value stays when the spawn fails; WIFEXITED does not hold for it, so the caller sees a
  // failure.
  int status = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) == 0)
    ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace
}  // namespace drovane::net

// Present when the undefined-behaviour sanitizer checks dynamic types.
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort() __attribute__((weak));

namespace drovane::net {
namespace {

TEST_F(HandleListenerTest, KeepsAcceptingAfterABurstOfEmfile) {
  // That sanitizer probes memory through a pipe on its first check of a
  // type; with no descriptor left the probe fails and it reports a type
  // error that is not there.
  // bare skip: a sanitizer build, not a missing program
  if (&__ubsan_handle_dynamic_type_cache_miss_abort != nullptr)
    GTEST_SKIP() << "the type checks of the undefined-behaviour sanitizer need free descriptors";
  constexpr const char* kChild = "DROVANE_EMFILE_CHILD";
  // The parent only judges the child's exit status; the child finds the variable set and goes on
  // to the body.
  if (std::getenv(kChild) == nullptr) {
    const int status = run_in_child(kChild);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return;
  }
  constexpr int kClients = 3;
  auto l = NewHandleContextListener(Context::Background(), inner, pass_through());
  auto got = std::make_shared<std::promise<std::vector<ConnPtr>>>();
  auto got_f = got->get_future();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  spawn(ex, [l, got, failed]() -> Task<void> {
    std::vector<ConnPtr> conns;
    while (conns.size() < kClients) {
      auto r = co_await l->Accept();
      if (!r) {
        failed->store(true);
        break;
      }
      conns.push_back(*r);
    }
    got->set_value(std::move(conns));
  }, "acceptor");
  // The clients' sockets exist before the table is full; connecting needs no
  // descriptor, accepting does.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>());
  {
    FdExhaustion full(0);
    ASSERT_TRUE(full.full());
    // The kernel completes these connects into the listen backlog, before anyone accepts them.
    for (auto& c : clients) ASSERT_EQ(c->Connect(port), 0);
    // Long enough for several retries to fail: the first four waits of 5, 10, 20 and 40 ms add up
    // to 75 ms.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(::dup(0), -1);
    EXPECT_FALSE(failed->load());
    EXPECT_EQ(got_f.wait_for(0s), std::future_status::timeout);
  }
  // Freeing the descriptors is enough: the loop wakes from its current delay, tries again and
  // succeeds.
  ASSERT_EQ(got_f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(failed->load());
  auto conns = got_f.get();
  ASSERT_EQ(conns.size(), std::size_t(kClients));
  for (auto& c : conns) (void)c->Close();
  EXPECT_TRUE(l->Close());
}

}  // namespace
}  // namespace drovane::net

namespace drovane::net {
namespace {

// Fails with the scripted errors, then accepts (a null connection).
class ScriptedListener final : public Listener {
 public:
  explicit ScriptedListener(std::vector<Error> errors) : errors_(std::move(errors)) {}
  Task<Result<ConnPtr>> Accept() override {
    ++calls;
    if (next_ < errors_.size()) co_return Fail(errors_[next_++]);
    // A null connection still counts as success here, since the retry loop looks only at whether
    // there is an error.
    co_return ConnPtr{};
  }
  Status Close() override { return {}; }
  AddrPtr Addr() const override { return nullptr; }
  int calls = 0;

 private:
  std::vector<Error> errors_;
  std::size_t next_ = 0;
};

TEST(AcceptWithBackoffTest, OutOfDescriptorsWaitsDoublingAndOtherFailuresReturnAtOnce) {
  IoPool pool{1};
  const auto ex = pool.at(0);
  const auto emfile = Error::FromErrno(EMFILE, "accept");
  ScriptedListener busy({emfile, emfile, emfile, emfile});
  kalvento::testing::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto r = kalvento::testing::RunOn(ex, [&]() { return AcceptWithBackoff(busy); });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.has_value());
  // Four scripted failures and the success after them. Only the first failure is logged, because
  // the later ones find a delay already set.
  EXPECT_EQ(busy.calls, 5);
  EXPECT_EQ(logs.Count("accept: ", log::LogLevel::Warning), 1) << "one line for the whole outage";
  // 5 + 10 + 20 + 40 ms between the five tries, never a busy loop.
  EXPECT_GE(waited, std::chrono::milliseconds(75));

  // kClosed is not a transient failure, so it comes back after one call and without a wait.
  ScriptedListener closed({kClosed});
  auto c = kalvento::testing::RunOn(ex, [&]() { return AcceptWithBackoff(closed); });
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(kClosed));
  EXPECT_EQ(closed.calls, 1);

  RetryBackoff b;
  // Doubling 640 would give 1280, which the cap turns into 1000. These are real sleeps, about 3.3
  // s in all.
  for (int want : {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}) {
    kalvento::testing::RunOn(ex, [&]() { return b.Wait(); });
    EXPECT_EQ(b.Last().count(), want);
  }
  b.Reset();
  EXPECT_EQ(b.Last().count(), 0);
}

}  // namespace
}  // namespace drovane::net
