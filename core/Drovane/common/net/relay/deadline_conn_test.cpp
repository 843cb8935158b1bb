/*
 * Checks when NewDeadlineConn adds a deadline layer and when it hands back the very pointer it was
 * given. Connections are built by stacking layers over a TCP pair or an in-memory pipe, and
 * comparing pointers tells the two outcomes apart. One test also lets a read time out, to show
 * that the added layer does its work.
 */
#include "common/net/relay/deadline_conn.h"

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay/testutil.h"

namespace drovane::net {
namespace {

using namespace relay::testing;

class DeadlineConnTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
};

// A layer whose read deadlines do nothing.
class NoReadDeadline final : public Passthrough {
 public:
  // The first flag keeps reads from passing this layer, so the walk in NewDeadlineConn stops here
  // and wraps it, whatever lies beneath.
  explicit NoReadDeadline(ConnPtr inner) : Passthrough(std::move(inner), false, true) {}
  Status SetReadDeadline(Deadline) override { return {}; }
};

TEST_F(DeadlineConnTest, WrapsAConnectionWithoutWorkingDeadlinesOnce) {
  auto p = tcp_pair(ex);
  ConnPtr plain = std::make_shared<NoReadDeadline>(p.server);
  auto d = NewDeadlineConn(plain);
  ASSERT_NE(d, plain);
  EXPECT_TRUE(deadline::IsConn(d));
  EXPECT_EQ(d->Upstream(), plain);
  // A second call adds no second layer.
  EXPECT_EQ(NewDeadlineConn(d), d);
  // And the read deadline now works.
  auto r = RunOn(ex, [&]() -> Task<IoResult> {
    EXPECT_TRUE(d->SetReadDeadline(Clock::now() + 20ms));
    std::uint8_t b[4];
    // The client end stays open and sends nothing, so only the deadline can end this read.
    co_return co_await d->Read(b);
  });
  EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
}

TEST_F(DeadlineConnTest, KeepsConnectionsWhoseReadsAlreadyHaveDeadlines) {
  auto p = tcp_pair(ex);
  auto dl = deadline::NewConn(std::make_shared<NoReadDeadline>(p.server));
  auto [a, b] = deadline::Pipe(ex);
  struct Case {
    const char* name;
    ConnPtr conn;
    // True when the same pointer must come back; otherwise the result must be a deadline layer
    // directly above conn.
    bool kept;
  } cases[] = {
      {"deadline connection", dl, true},
      {"replaceable layer over a deadline connection", std::make_shared<Passthrough>(dl, true, true), true},
      {"pipe end", a, true},
      {"replaceable layers over a pipe end",
       std::make_shared<Passthrough>(std::make_shared<Passthrough>(b, true, false), true, false), true},
      // Reads must go through this layer, so the deadline inside does not help.
      {"opaque layer over a deadline connection", std::make_shared<Passthrough>(dl, false, true), false},
      {"plain TCP connection", p.client, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = NewDeadlineConn(tc.conn);
    if (tc.kept) {
      EXPECT_EQ(got, tc.conn);
    } else {
      EXPECT_NE(got, tc.conn);
      EXPECT_TRUE(deadline::IsConn(got));
      EXPECT_EQ(got->Upstream(), tc.conn);
    }
  }
  // Null is returned before the walk, which would dereference it.
  EXPECT_EQ(NewDeadlineConn(nullptr), nullptr);
}

}  // namespace
}  // namespace drovane::net
