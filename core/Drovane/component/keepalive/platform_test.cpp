/*
 * Checks that keep-alive settings end up as the expected socket options on real loopback TCP
 * connections. Settings go in through ApplyKeepAlive or TCPConn, and the result is read back with
 * getsockopt, so the kernel's view is compared rather than the code's own. One test also reads the
 * running timer through ss, and the last covers the parser that test depends on. The tests share
 * no sockets.
 */
#include "component/keepalive/platform.h"

#include <gtest/gtest.h>

#include "component/keepalive/testutil.h"

namespace drovane::keepalive {
namespace {

using namespace std::chrono_literals;
using testing::KeepAliveState;
using testing::LoopbackPair;
using testing::StateOf;

struct ApplyCase {
  const char* name;
  KeepAliveSettings settings;
  KeepAliveState want;
};

TEST(ApplyKeepAlive, SettingsReachTheSocket) {
  // A negative period with a default config means off, while an enabled config decides whatever
  // the period is. Rounding goes up: 1500ms becomes 2 and 1ns becomes 1, never 0.
  const ApplyCase cases[] = {
      // The zero values are the defaults, set explicitly.
      {"zero", {0s, {}}, {1, 15, 15, 9}},
      {"period is the idle time", {37s, {}}, {1, 37, 15, 9}},
      {"config wins over the period", {-1s, {true, 20s, 5s, 3}}, {1, 20, 5, 3}},
      {"config with zeros", {-1s, {true, 0s, 0s, 0}}, {1, 15, 15, 9}},
      {"times round up to seconds", {0s, {true, 1500ms, 1ns, 2}}, {1, 2, 1, 2}},
      {"off", {-1s, {false, 20s, 5s, 3}}, {0, 100, 50, 4}},
      {"negatives leave the system's values", {-1s, {true, -1s, -1s, -1}}, {1, 100, 50, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pr;
    // Known non-default values first, so that "off" and "left alone" show.
    ASSERT_TRUE(TCPConn(pr.client).SetKeepAliveConfig({true, 100s, 50s, 4}));
    ASSERT_EQ(StateOf(pr.client), (KeepAliveState{1, 100, 50, 4}));
    EXPECT_TRUE(ApplyKeepAlive(pr.client, c.settings));
    EXPECT_EQ(StateOf(pr.client), c.want);
  }
}

// A fresh socket ends with the same values as through the plain apply,
// whether the count wanted is the system's (left in force) or another.
TEST(ApplyKeepAlive, FreshSocketEndsAsThroughThePlainApply) {
  const int system = SystemProbeCount();
  ASSERT_GT(system, 0);
  // Always differs from the system's count: 9 gives 3, and 3 gives 4.
  const int other = system == 3 ? 4 : 3;
  const ApplyCase cases[] = {
      {"zero", {0s, {}}, {1, 15, 15, kDefaultCount}},
      {"the system's count", {-1s, {true, 20s, 5s, system}}, {1, 20, 5, system}},
      {"another count", {-1s, {true, 20s, 5s, other}}, {1, 20, 5, other}},
      {"off", {-1s, {false, 20s, 5s, 3}}, {0, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither pair is preset here, so the system's own probe count is still in force when the
    // fresh apply runs.
    LoopbackPair fresh, plain;
    EXPECT_TRUE(ApplyKeepAlive(fresh.client, c.settings, /*fresh=*/true));
    EXPECT_TRUE(ApplyKeepAlive(plain.client, c.settings));
    const auto got = StateOf(fresh.client);
    EXPECT_EQ(got, StateOf(plain.client));
    // The -1 fields of the "off" row are placeholders; those values are checked only against the
    // plain socket above.
    if (c.want.on) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.on, 0);
    }
  }
}

TEST(ApplyKeepAlive, AcceptedSocketIsSwitchedOffExplicitly) {
  // Linux hands an accepted socket the listening socket's SO_KEEPALIVE.
  LoopbackPair pr(/*listener_keepalive=*/true);
  // Without this the test would pass even if the apply did nothing.
  ASSERT_EQ(StateOf(pr.server).on, 1);
  EXPECT_TRUE(ApplyKeepAlive(pr.server, {-1s, {}}));
  EXPECT_EQ(StateOf(pr.server).on, 0);
}

TEST(TCPConn, FailuresCarryTheSystemError) {
  auto st = TCPConn(-1).SetKeepAlive(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_errno(EBADF));
  EXPECT_TRUE(st.error().text().starts_with("setsockopt: ")) << st.error().text();

  // Linux takes at most 32767 s; the first refusal stops the rest.
  LoopbackPair pr;
  ASSERT_TRUE(TCPConn(pr.client).SetKeepAliveConfig({true, 100s, 50s, 4}));
  // The interval and count are valid on their own, so they would show in the state below if they
  // were still set after the idle time was refused.
  st = TCPConn(pr.client).SetKeepAliveConfig({true, 100000s, 7s, 3});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_errno(EINVAL));
  EXPECT_EQ(StateOf(pr.client), (KeepAliveState{1, 100, 50, 4}));
  // A duration near the top of the range is refused, not wrapped round.
  st = TCPConn(pr.client).SetKeepAliveConfig({true, std::chrono::nanoseconds::max(), 7s, 3});
  // A round-up that overflowed to a negative would count as "leave alone" and succeed.
  EXPECT_FALSE(st);
  EXPECT_EQ(StateOf(pr.client).idle, 100);
}

TEST(ApplyKeepAlive, SsSeesTheTimer) {
  REQUIRE_PROGRAMS("ss");
  LoopbackPair pr;
  EXPECT_EQ(testing::SsKeepAliveSeconds(testing::SsLine(pr.client)), std::nullopt) << testing::SsLine(pr.client);

  ASSERT_TRUE(ApplyKeepAlive(pr.client, {37s, {}}));
  auto line = testing::SsLine(pr.client);
  auto left = testing::SsKeepAliveSeconds(line);
  ASSERT_TRUE(left) << line;
  EXPECT_LE(*left, 37) << line;
  // More than 15 seconds left rules out the default idle time, and leaves about 20 seconds of
  // slack for a slow run.
  EXPECT_GT(*left, 15) << line;

  ASSERT_TRUE(ApplyKeepAlive(pr.client, {-1s, {}}));
  line = testing::SsLine(pr.client);
  EXPECT_EQ(testing::SsKeepAliveSeconds(line), std::nullopt) << line;
}

TEST(SsKeepAliveSeconds, ReadsEveryForm) {
  EXPECT_EQ(testing::SsKeepAliveSeconds("0 0 127.0.0.1:1 127.0.0.1:2 timer:(keepalive,14sec,0)"), 14);
  EXPECT_EQ(testing::SsKeepAliveSeconds("timer:(keepalive,1min39sec,0)"), 99);
  EXPECT_EQ(testing::SsKeepAliveSeconds("timer:(keepalive,66min,0)"), 3960);
  // Milliseconds add nothing, so a timer under a second reads as 0, distinct from nullopt for no
  // keep-alive timer.
  EXPECT_EQ(testing::SsKeepAliveSeconds("timer:(keepalive,500ms,0)"), 0);
  EXPECT_EQ(testing::SsKeepAliveSeconds("timer:(on,004ms,0)"), std::nullopt);
  EXPECT_EQ(testing::SsKeepAliveSeconds("0 0 127.0.0.1:1 127.0.0.1:2"), std::nullopt);
}

}  // namespace
}  // namespace drovane::keepalive
