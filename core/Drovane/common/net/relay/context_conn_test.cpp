/*
 * Checks which side wins when a context ends around the time a guarded operation completes. A test
 * arms the guard on the server end of a connection pair, lets a read, a cancel or a deadline play
 * out, then hands the completion a pointer to the operation's error. The verdict is read from that
 * error and from whether the connection was closed.
 */
#include "common/net/relay/context_conn.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/relay/testutil.h"

namespace drovane::net {
namespace {

using namespace relay::testing;

class ContextConnTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  // Initialised from pool, so it must stay declared after it.
  Executor ex = pool.at(0);
};

TEST_F(ContextConnTest, CancelDuringTheOperationClosesAndReplacesASuccess) {
  auto p = tcp_pair(ex);
  auto ctx = Context::WithCancel(Context::Background());
  auto done = SetupContextForConn(ctx, p.server);
  // The guarded operation: a read that only the close can end.
  std::thread canceller([&] {
    // Gives the read time to block first; a cancel that came earlier would still end it with
    // kClosed.
    std::this_thread::sleep_for(30ms);
    ctx->Cancel();
  });
  auto r = RunOn(ex, [&]() -> Task<IoResult> {
    std::uint8_t b[8];
    co_return co_await p.server->Read(b);
  });
  canceller.join();
  EXPECT_TRUE(r.err.is(kClosed)) << r.err.text();
  Error err;  // as if the operation had succeeded
  done(&err);
  EXPECT_TRUE(err.is(kCanceled));
  EXPECT_EQ(err.text(), "context canceled");
  EXPECT_FALSE(p.server->socket().is_open());
}

TEST_F(ContextConnTest, DeadlineReplacesTheOperationsError) {
  auto p = tcp_pair(ex);
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  auto done = SetupContextForConn(ctx, p.server);
  auto r = RunOn(ex, [&]() -> Task<IoResult> {
    std::uint8_t b[8];
    co_return co_await p.server->Read(b);
  });
  Error err = r.err;
  // The read can return while the close action is still finishing on another thread; the
  // completion waits for it before replacing the read's error.
  done(&err);
  EXPECT_TRUE(err.is(kDeadlineExceeded)) << err.text();
}

TEST_F(ContextConnTest, CompletionFirstLeavesConnectionAndErrorAlone) {
  auto p = tcp_pair(ex);
  auto ctx = Context::WithCancel(Context::Background());
  auto done = SetupContextForConn(ctx, p.server);
  const Error own = Error::New("handshake failed");
  Error err = own;
  done(&err);
  EXPECT_EQ(err, own);
  // The completion has already disarmed the guard, so this cancel finds nothing to close.
  ctx->Cancel();
  // A second completion does nothing, even now that the context has ended.
  done(&err);
  EXPECT_EQ(err, own);
  done(nullptr);
  auto ok = RunOn(ex, [&]() -> Task<bool> {
    co_await p.client->Write(bytes("x"));
    std::uint8_t b[1];
    auto r = co_await p.server->Read(b);
    co_return !r.err && r.n == 1;
  });
  EXPECT_TRUE(ok);
}

TEST_F(ContextConnTest, AnEndedContextClosesAtOnceAndSecondCompletionIsANoOp) {
  auto p = tcp_pair(ex);
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  // The close action runs inside this call, so the connection is closed before the completion is
  // even returned.
  auto done = SetupContextForConn(ctx, p.server);
  Error err;
  done(&err);
  EXPECT_TRUE(err.is(kCanceled));
  Error later = Error::New("untouched");
  const Error keep = later;
  done(&later);
  EXPECT_EQ(later, keep);
  auto r = RunOn(ex, [&]() -> Task<IoResult> {
    std::uint8_t b[1];
    co_return co_await p.server->Read(b);
  });
  EXPECT_TRUE(r.err.is(kClosed));
}

// Completion and cancellation racing from two threads: either the connection
// stays open and the error is untouched, or it is closed and the error is the
// context's; never a close still running after the completion returned.
TEST_F(ContextConnTest, RacingCompletionAndCancelAgree) {
  // Close stays visible for 1ms, so a completion that returned too early would be caught with
  // closing set. It does not forward to p.server, which the next rounds wrap again.
  struct Counting final : public Passthrough {
    using Passthrough::Passthrough;
    Status Close() override {
      closing.store(true);
      std::this_thread::sleep_for(1ms);
      closes++;
      closing.store(false);
      return {};
    }
    std::atomic<bool> closing{false};
    std::atomic<int> closes{0};
  };
  auto p = tcp_pair(ex);
  for (int i = 0; i < 200; ++i) {
    auto conn = std::make_shared<Counting>(p.server, true, true);
    auto ctx = Context::WithCancel(Context::Background());
    auto done = SetupContextForConn(ctx, conn);
    std::thread t([&] { ctx->Cancel(); });
    Error err;
    done(&err);
    EXPECT_FALSE(conn->closing.load());
    // Sampled before the join, so a close arriving after the completion would differ from the
    // final count. Cancel first gives 1 and kCanceled; completion first gives 0 and an empty
    // error.
    const int closes = conn->closes.load();
    t.join();
    if (closes == 1) {
      EXPECT_TRUE(err.is(kCanceled));
    } else {
      EXPECT_EQ(closes, 0);
      EXPECT_FALSE(err);
    }
    EXPECT_EQ(conn->closes.load(), closes);
  }
}

}  // namespace
}  // namespace drovane::net
