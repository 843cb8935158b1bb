/*
 * Drives the service against scripted loopback servers whose clocks run a chosen skew away from
 * ours, so the offset to expect is known. Tests wait for a log line as the signal that a step has
 * happened and then compare the offset, the request count or the text. Some go through
 * ReCreateNTPService and its single process-wide service; others build Service objects directly,
 * to get intervals below a minute, two services at once or a clock writer of their own. The offset
 * is shared by the whole process, so each fixture test has to leave it at 0. The last two tests
 * cover the pure helpers for server text and time splitting.
 */
#include "ntp/ntp/service.h"

#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "component/dialer/dialer.h"
#include "component/proxydialer/testutil.h"
#include "ntp/ntp/duration.h"
#include "ntp/ntp/testutil.h"
#include "ntp/time.h"
#include "testing/task.h"

namespace drovane::ntp {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeNtpServer;
using testing::LogCapture;
using testing::WaitDone;
using SysClock = std::chrono::system_clock;

// The two clocks are read one after the other, Now() first, so the result falls short of the
// offset by the time between the reads: 2 s with reads 1 ms apart gives 1.999 s. Callers allow for
// that in their tolerance.
std::chrono::nanoseconds NowSkew() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - SysClock::now());
}

constexpr std::string_view kBehind = "System clock is behind NTP time by ";
constexpr std::string_view kAhead = "System clock is ahead of NTP time by ";

class NtpServiceTest : public ::testing::Test {
 protected:
  // Stops only the service that ReCreateNTPService started; a test that starts one from Direct()
  // has to stop it itself. The explicit reset is for offsets a test set by hand, which no stop
  // would clear.
  void TearDown() override {
    ReCreateNTPService("", 0, "", {}, false);
    SetOffset(0ns);
  }
  std::string Loopback(std::uint16_t port) const { return fmt::format("127.0.0.1:{}", port); }
  // Does not register the service, so CurrentService() and ReCreateNTPService do not know it. An
  // empty writer is passed on as it is and replaces the constructor's default of setSystemTime, so
  // a test with sync set must supply its own.
  std::shared_ptr<Service> Direct(std::uint16_t port, std::chrono::nanoseconds interval, bool sync = false,
                                  SystemClockWriter writer = {}) {
    return std::make_shared<Service>(ParseServer(Loopback(port)), dialer::NewDialer(), interval, sync,
                                     std::move(writer));
  }

  // ex comes from pool, so pool has to be declared first. The servers are locals of the test
  // bodies and are destroyed while the pool still runs, which their destructors need: they wait
  // for the serving task to end.
  IoPool pool{2};
  Executor ex = pool.at(0);
  LogCapture logs;
};

TEST_F(NtpServiceTest, CorrectsNowAndAnEmptyServerResetsIt) {
  struct Case {
    std::chrono::nanoseconds skew;
    std::string_view line;
  };
  for (const Case c : {Case{2s, kBehind}, Case{-90min, kAhead}}) {
    SCOPED_TRACE(c.line);
    // A new server each round, so its request count starts at 0 and the check for exactly one
    // request holds in both rounds.
    FakeNtpServer server(ex, Answer(c.skew));
    ReCreateNTPService(Loopback(server.port()), 1, "", {}, false);
    auto service = CurrentService();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(logs.Next("NTP service start, sync system time is false"));
    auto line = logs.Next(c.line);
    ASSERT_TRUE(line);
    const auto offset = GetOffset();
    EXPECT_LE(std::chrono::abs(offset - c.skew), 200ms);
    // The line carries the size without a sign, as its wording already gives the direction: an
    // offset of -90 min is logged as "ahead" by the text for +90 min.
    EXPECT_EQ(*line, fmt::format("{}{}", c.line, DurationString(c.skew > 0s ? offset : -offset)));
    EXPECT_LE(std::chrono::abs(NowSkew() - c.skew), 250ms);

    ReCreateNTPService("", 0, "", {}, false);
    // Cleared by the stop itself, not later by the ending loop.
    EXPECT_EQ(GetOffset(), 0ns);
    EXPECT_TRUE(logs.Next("NTP service stop"));
    EXPECT_EQ(CurrentService(), nullptr);
    ASSERT_TRUE(WaitDone(service->Finished()));
    EXPECT_EQ(GetOffset(), 0ns);
    EXPECT_LE(std::chrono::abs(NowSkew()), 50ms);
    // One measurement at the start; the next tick is a minute away.
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST_F(NtpServiceTest, WithoutServerOrIntervalNothingStartsButTheRunningServiceStops) {
  FakeNtpServer server(ex, Answer(2s));
  struct Case {
    std::string server;
    int interval;
  };
  for (const auto& c : {Case{"", 5}, Case{Loopback(server.port()), 0}, Case{Loopback(server.port()), -1}}) {
    SCOPED_TRACE(c.server + " " + std::to_string(c.interval));
    ReCreateNTPService(Loopback(server.port()), 1, "", {}, false);
    auto running = CurrentService();
    ASSERT_NE(running, nullptr);
    // Waits until the 2 s offset is in force; without this the check for 0 below would pass even
    // if the stop cleared nothing.
    ASSERT_TRUE(logs.Next(kBehind));
    ReCreateNTPService(c.server, c.interval, "", {}, false);
    EXPECT_TRUE(logs.Next("NTP service stop"));
    EXPECT_EQ(CurrentService(), nullptr);
    EXPECT_EQ(GetOffset(), 0ns);
    EXPECT_TRUE(WaitDone(running->Finished()));
  }
}

TEST_F(NtpServiceTest, AnIntervalOfAnyLengthStartsTheService) {
  FakeNtpServer server(ex, Answer(2s));
  // The largest int in minutes is about 1.3e20 ns, while 64-bit nanoseconds end near 9.2e18, so a
  // plain conversion would overflow. The service must still start and take its first measurement.
  ReCreateNTPService(Loopback(server.port()), std::numeric_limits<int>::max(), "", {}, false);
  ASSERT_NE(CurrentService(), nullptr);
  EXPECT_TRUE(logs.Next(kBehind));
}

TEST_F(NtpServiceTest, AFailingExchangeIsTriedThreeTimesPerUpdate) {
  // 0x1b is binary 00 011 011: no leap warning, version 3, mode 3. Only the mode, in the low three
  // bits, is what the expected error names.
  FakeNtpServer server(ex, Answer(2s, [](testing::Packet& p) { p[0] = 0x1b; }));  // mode 3
  auto service = Direct(server.port(), 1h);
  // Stands in for an earlier good measurement, so that a failed update which reset or replaced the
  // offset would show.
  SetOffset(7s);
  for (int round = 1; round <= 2; ++round) {
    // Runs one update on the pool without starting the loop and blocks for its Status. The promise
    // is shared, so it lives until both the task and this thread have let go of it.
    auto st = [&] {
      auto p = std::make_shared<std::promise<Status>>();
      auto f = p->get_future();
      spawn(ex, [service, p]() -> Task<void> { p->set_value(co_await service->update()); }, "update");
      return f.get();
    }();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "ntp reply has mode 3, not server");
    // The server counts across rounds: 3 requests after the first update, 6 after the second.
    EXPECT_EQ(server.requests(), 3 * round);
  }
  // A failed update leaves the offset in force.
  EXPECT_EQ(GetOffset(), 7s);
}

TEST_F(NtpServiceTest, TheLoopLogsAFailedTick) {
  FakeNtpServer server(ex, Answer(2s, [](testing::Packet& p) {
    // Stratum 0 marks a kiss-of-death reply, whose reference id (bytes 12 to 15) holds an ASCII
    // code instead of a server id.
    p[1] = 0;
    p[12] = 'D', p[13] = 'E', p[14] = 'N', p[15] = 'Y';
  }));
  auto service = Direct(server.port(), 1h);
  service->Start();
  auto line = logs.Next("Sync time failed: ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Sync time failed: ntp server sent kiss code \"DENY\"");
  // A kiss code is retried like any other failure, and one line is logged for the whole update.
  // The next tick is an hour away and cannot add requests.
  EXPECT_EQ(server.requests(), 3);
  service->Stop();
  EXPECT_TRUE(WaitDone(service->Finished()));
}

TEST_F(NtpServiceTest, AFailedClockWriteIsLoggedOnceAndLaterTicksOnlyMeasure) {
  FakeNtpServer server(ex, Answer(2s));
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto service = Direct(server.port(), 100ms, true, [writes](SysClock::time_point) -> Status {
    writes->fetch_add(1);
    return Fail(Error::New("operation not permitted"));
  });
  service->Start();
  EXPECT_TRUE(logs.Next("NTP service start, sync system time is true"));
  auto line = logs.Next("Write time to system: ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Write time to system: operation not permitted");
  // Read right after the error line appears, so the service must clear the flag before it logs.
  EXPECT_FALSE(service->SyncSystemTime());
  // Two more ticks measure and write nothing.
  ASSERT_TRUE(logs.Next(kBehind));
  ASSERT_TRUE(logs.Next(kBehind));
  EXPECT_EQ(writes->load(), 1);
  EXPECT_EQ(logs.Count("Write time to system: "), 1);
  EXPECT_EQ(logs.Count("Sync system time success: "), 0);
  EXPECT_GE(server.requests(), 3);
  service->Stop();
  EXPECT_TRUE(WaitDone(service->Finished()));
}

TEST_F(NtpServiceTest, AWrittenClockIsLoggedInLocalTime) {
  FakeNtpServer server(ex, Answer(2s));
  auto written = std::make_shared<std::promise<SysClock::time_point>>();
  // A promise accepts one value and throws on a second, so the 1 h interval matters: it leaves
  // room for the first write only.
  auto service = Direct(server.port(), 1h, true, [written](SysClock::time_point t) -> Status {
    written->set_value(t);
    return {};
  });
  const auto before = SysClock::now();
  service->Start();
  auto line = logs.Next("Sync system time success: ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(Sync system time success: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
      << *line;
  // The server's transmit time, as received.
  const auto t = kalvento::testing::AwaitFuture(written->get_future(), "the time was not written");
  // Sent between the start and now, 2 s ahead: bracketed, whatever the load.
  const auto after = SysClock::now();
  // With a start at 12:00:00.000 and the check at 12:00:00.300, t must lie between 12:00:01.999
  // and 12:00:02.301. The 1 ms on each side leaves room for rounding through the NTP timestamp.
  EXPECT_GE(t, before + 2s - 1ms);
  EXPECT_LE(t, after + 2s + 1ms);
  EXPECT_TRUE(service->SyncSystemTime());
  service->Stop();
  EXPECT_TRUE(WaitDone(service->Finished()));
}

// A service that was replaced neither overwrites nor clears the offset its
// successor measured: not on its later ticks, not when stopped, not when its
// loop ends.
TEST_F(NtpServiceTest, AReplacedServiceLeavesItsSuccessorsOffsetAlone) {
  FakeNtpServer slow_clock(ex, Answer(2s));
  FakeNtpServer fast_clock(ex, Answer(5s));
  auto near = [](std::chrono::nanoseconds want) { return std::chrono::abs(GetOffset() - want) <= 200ms; };
  // Built directly because ReCreateNTPService would stop the old service before starting the next,
  // and this test needs both running.
  auto old_service = Direct(slow_clock.port(), 100ms);
  old_service->Start();
  ASSERT_TRUE(logs.Next(kBehind));
  EXPECT_TRUE(near(2s));

  auto successor = Direct(fast_clock.port(), 1h);
  successor->Start();
  // Until the successor starts, the old one's ticks (100 ms apart) log its
  // 2 s as the current service: the successor's line is the one naming 5 s.
  ASSERT_TRUE(logs.Next([](const std::string& m) {
    // strtod reads the leading number and stops at the unit, so text starting "2.0" gives 2 and
    // "5.0" gives 5; 3.5 lies halfway between.
    return m.starts_with(kBehind) && std::strtod(m.c_str() + kBehind.size(), nullptr) > 3.5;
  }));
  EXPECT_TRUE(near(5s));
  const int logged = logs.Count(std::string(kBehind));
  // The old one keeps measuring its 2 s and stores none of it: a request
  // that arrives shows that the update before it has ended.
  const auto until = std::chrono::steady_clock::now() + 20s;
  const auto measured_before = slow_clock.requests();
  // Two more requests are needed, as one may belong to an update begun before the count was taken.
  // If the count was 7, request 9 shows that the update behind request 8 is over.
  while (slow_clock.requests() < measured_before + 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(slow_clock.requests(), measured_before + 2);
  EXPECT_TRUE(near(5s));
  EXPECT_EQ(logs.Count(std::string(kBehind)), logged);

  old_service->Stop();
  EXPECT_TRUE(near(5s));
  ASSERT_TRUE(WaitDone(old_service->Finished()));
  EXPECT_TRUE(near(5s));

  successor->Stop();
  EXPECT_EQ(GetOffset(), 0ns);
  EXPECT_TRUE(WaitDone(successor->Finished()));
}

TEST_F(NtpServiceTest, ADialerProxyCarriesTheExchange) {
  FakeNtpServer server(ex, Answer(2s));
  auto relay = std::make_shared<proxydialer::testing::FakeProxy>("relay");
  proxydialer::testing::FakeTunnel tunnel{{relay}};

  ReCreateNTPService(Loopback(server.port()), 1, "relay", tunnel.AsTunnel(), false);
  ASSERT_TRUE(logs.Next(kBehind));
  EXPECT_LE(std::chrono::abs(GetOffset() - 2s), 200ms);
  EXPECT_EQ(relay->sent->load(), 1);
  auto dialed = relay->Dialed();
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(dialed[0].DstIP.String(), "127.0.0.1");
  EXPECT_EQ(dialed[0].DstPort, server.port());

  struct Case {
    std::string proxy;
    proxydialer::Tunnel tunnel;
    std::string line;
  };
  // Both cases fail before a datagram leaves: an unknown proxy name, and a tunnel that was never
  // set. The request count at the end stays at 1, which also shows that the service does not fall
  // back to a direct connection.
  const Case failing[] = {
      {"nope", tunnel.AsTunnel(), "Sync time failed: proxyName[nope] not found"},
      {"relay", {}, "Sync time failed: tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>"},
  };
  for (const auto& c : failing) {
    ReCreateNTPService(Loopback(server.port()), 1, c.proxy, c.tunnel, false);
    // The stop inside ReCreateNTPService cleared the previous offset, and the new service never
    // gets a measurement to store.
    EXPECT_EQ(GetOffset(), 0ns);
    auto line = logs.Next("Sync time failed: ");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
  }
  EXPECT_EQ(server.requests(), 1);
}

TEST(NtpParseServer, SplitsHostAndPort) {
  struct Case {
    std::string text, ip, fqdn;
    std::uint16_t port;
  };
  // An IPv4-mapped IPv6 address comes out as plain IPv4. A port that is absent, not numeric or
  // above 65535 becomes 0 while the host is still kept.
  const Case cases[] = {
      {"1.2.3.4:123", "1.2.3.4", "", 123},
      {"[2001:db8::1]:123", "2001:db8::1", "", 123},
      {"[::ffff:1.2.3.4]:1", "1.2.3.4", "", 1},
      {"time.example:4123", "", "time.example", 4123},
      {"time.example", "", "time.example", 0},
      {"1.2.3.4:ntp", "1.2.3.4", "", 0},
      {"1.2.3.4:70000", "1.2.3.4", "", 0},
  };
  for (const auto& c : cases) {
    const auto s = ParseServer(c.text);
    EXPECT_EQ(s.addr.IsValid() ? s.addr.String() : "", c.ip) << c.text;
    EXPECT_EQ(s.fqdn, c.fqdn) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
  }
}

TEST(NtpSetSystemTime, SplitsIntoSecondsAndMicroseconds) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    std::int64_t secs, micros;
  };
  // Seconds round down, not toward zero, so the microseconds never go negative: -1500 ms is -2 s
  // plus 500000 us, and -1 ns is -1 s plus 999999999 ns, cut to 999999 us.
  const Case cases[] = {
      {1500ms, 1, 500000},
      {1999ns, 0, 1},
      {999ns, 0, 0},
      {1'700'000'000s + 999'999'999ns, 1'700'000'000, 999999},
      {-1ns, -1, 999999},
      {-1500ms, -2, 500000},
  };
  for (const auto& c : cases) {
    const auto [s, us] = UnixSecondsAndMicros(SysClock::time_point(c.since_epoch));
    EXPECT_EQ(s, c.secs) << c.since_epoch.count();
    EXPECT_EQ(us, c.micros) << c.since_epoch.count();
  }
}

}  // namespace
}  // namespace drovane::ntp
