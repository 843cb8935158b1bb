/*
 * Tests the NTP client at two depths. The timestamp conversions, the request layout and the offset
 * arithmetic are checked directly on fixed values, without a network. Whole exchanges then run
 * through a real dialer against a FakeNtpServer on loopback, whose answers can be skewed, edited,
 * preceded by a decoy or withheld. Results measured on live clocks are compared with a tolerance,
 * while error texts are compared exactly.
 */
#include "ntp/ntp/client.h"

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "ntp/ntp/testutil.h"
#include "testing/task.h"

namespace drovane::ntp {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeNtpServer;
using testing::Packet;
using SysClock = std::chrono::system_clock;

using kalvento::testing::RunOn;

SysClock::time_point Utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(NtpTime, ConvertsBothWaysAcrossTheEras) {
  struct Case {
    SysClock::time_point t;
    std::uint32_t seconds;  // the wire's seconds field (from date(1): unix seconds + 2208988800, mod 2^32)
  };
  const Case cases[] = {
      {Utc(1970, 1, 1), 2'208'988'800u},
      {Utc(2024, 5, 6, 7, 8, 9), 3'923'968'089u},
      {Utc(2036, 2, 7, 6, 28, 15), 0xffffffffu},
      // The first second of era 1 wraps to 0.
      {Utc(2036, 2, 7, 6, 28, 16), 0u},
      {Utc(2100, 1, 1), 2'016'466'304u},
  };
  for (const auto& c : cases) {
    const auto ntp = ToNtpTime(c.t);
    EXPECT_EQ(ntp >> 32, c.seconds);
    EXPECT_EQ(ntp & 0xffffffffu, 0u);
    // The way back must also pick the right era: a seconds field of 0 has to return to 2036, not
    // 1900.
    EXPECT_EQ(FromNtpTime(ntp), c.t);
  }
  // Fractions survive within a nanosecond.
  const auto t = Utc(2025, 1, 2) + 123'456'789ns;
  const auto back = FromNtpTime(ToNtpTime(t));
  EXPECT_LE(std::chrono::abs(back - t), 1ns);
  // Half a second is exactly 2^31 of the 2^32 units in a second, so no rounding is involved.
  EXPECT_EQ(ToNtpTime(Utc(2025, 1, 2) + 500ms) & 0xffffffffu, 0x80000000u);
}

TEST(NtpRequest, IsAVersion4ClientPacketWithOnlyTheTransmitTime) {
  const auto p = MakeRequest(0x0102030405060708ull);
  EXPECT_EQ(p[0], 0xE3);
  for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(p[i], 0) << i;
  // The argument's bytes run from 1 to 8, so this fails if the byte order or the offset of 40 is
  // wrong.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(p[40 + i], i + 1);
}

TEST(NtpReply, OffsetIsTheMeanOfBothLegs) {
  // Request sent at 10.000 s, received by the server at 12.100 s, answered
  // at 12.200 s, back with us at 10.300 s: the server is 2 s ahead, the
  // round trip took 0.2 s.
  const auto t1 = Utc(2025, 3, 1) + 10s;
  // The 300 ms are the 200 ms of travel plus the 100 ms the server held the request.
  const auto t4 = t1 + 300ms;
  Packet p(kPacketSize, 0);
  // 0x24 packs leap indicator 0, version 4 and mode 4, a normal server reply.
  p[0] = 0x24;
  p[1] = 1;
  // The origin only has to equal the transmit value passed to ParseReply below; 77 need not be a
  // plausible time.
  testing::Put64(p, 24, 77);
  testing::Put64(p, 32, ToNtpTime(t1 + 2100ms));
  testing::Put64(p, 40, ToNtpTime(t1 + 2200ms));
  auto r = ParseReply(p, 77, t1, t4);
  ASSERT_TRUE(r) << r.error().text();
  // The legs are 2.1 s and 1.9 s. The small tolerance covers converting both server times through
  // the 32-bit fraction.
  EXPECT_LE(std::chrono::abs(r->ClockOffset - 2s), 2ns);
  EXPECT_LE(std::chrono::abs(r->Time - (t1 + 2200ms)), 1ns);
}

// Gives each test an executor, a dialer and a blocking way to run one exchange. The pool is
// declared before the executor taken from it, because members are initialised in that order and
// destroyed in reverse.
class NtpExchangeTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<constant::Dialer> dialer = dialer::NewDialer();

  net::Socksaddr Loopback(std::uint16_t port) const {
    net::Socksaddr s;
    s.addr = netip::Addr::MustParse("127.0.0.1");
    s.port = port;
    return s;
  }
  Result<Response> Run(net::Socksaddr server, Context::Ptr ctx = Context::Background()) {
    // The lambda captures by reference, which holds because RunOn returns the finished result
    // while the arguments are still alive.
    return RunOn(ex, [&]() -> Task<Result<Response>> { co_return co_await Exchange(ctx, *dialer, server); });
  }
};

TEST_F(NtpExchangeTest, MeasuresTheServersSkewInBothDirections) {
  // One skew is small and positive, the other large and negative, so a wrong sign or a lost
  // magnitude shows up.
  for (auto skew : {std::chrono::nanoseconds(2s), std::chrono::nanoseconds(-90min)}) {
    FakeNtpServer server(ex, Answer(skew));
    const auto before = SysClock::now();
    auto r = Run(Loopback(server.port()));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_LE(std::chrono::abs(r->ClockOffset - skew), 200ms);
    EXPECT_LE(std::chrono::abs(r->Time - (before + skew)), 1s);
    // A single call sends a single request; repeating after a failure is left to the caller.
    ASSERT_EQ(server.requests(), 1);
    const auto req = server.received().front();
    ASSERT_EQ(req.size(), kPacketSize);
    EXPECT_EQ(req[0], 0xE3);
    EXPECT_NE(testing::TransmitOf(req), 0u);
  }
}

TEST_F(NtpExchangeTest, EveryRequestCarriesAFreshTransmitTime) {
  FakeNtpServer server(ex, Answer(0s));
  ASSERT_TRUE(Run(Loopback(server.port())));
  ASSERT_TRUE(Run(Loopback(server.port())));
  const auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  // If two requests shared a transmit time, a late reply to the first would pass the origin check
  // of the second.
  EXPECT_NE(testing::TransmitOf(got[0]), testing::TransmitOf(got[1]));
}

// Every check a reply must pass before its times are used, and the replies
// just inside each bound.
TEST_F(NtpExchangeTest, RepliesAreCheckedBeforeUse) {
  struct Case {
    std::string name;
    std::function<void(Packet&)> edit;
    std::string error;  // empty: accepted
  };
  // Builds an edit for the first byte: leap in the top two bits, then three bits each for version
  // and mode, so head(3, 4, 4) gives 0xE4. The inner lambda copies the values because it runs
  // after head has returned.
  auto head = [](unsigned leap, unsigned version, unsigned mode) {
    return [=](Packet& p) { p[0] = static_cast<std::uint8_t>((leap << 6) | (version << 3) | mode); };
  };
  // Each edit changes one aspect of an otherwise valid answer, so the expected error points at one
  // check. The foreign origin flips a single bit in the last byte of the origin field, which must
  // be enough for a refusal.
  const Case cases[] = {
      {"sound", nullptr, ""},
      {"short", [](Packet& p) { p.resize(47); }, "ntp reply too short: 47 bytes"},
      {"longer with extension", [](Packet& p) { p.resize(68, 0); }, ""},
      {"client mode", head(0, 4, 3), "ntp reply has mode 3, not server"},
      {"broadcast mode", head(0, 4, 5), "ntp reply has mode 5, not server"},
      {"symmetric mode", head(0, 4, 1), "ntp reply has mode 1, not server"},
      {"version 3", head(0, 3, 4), ""},
      {"version 2", head(0, 2, 4), "ntp reply has version 2"},
      {"version 5", head(0, 5, 4), "ntp reply has version 5"},
      {"kiss of death",
       [](Packet& p) {
         // Stratum 0 turns bytes 12 to 15 into the kiss code that the error quotes.
         p[1] = 0;
         p[12] = 'R', p[13] = 'A', p[14] = 'T', p[15] = 'E';
       },
       "ntp server sent kiss code \"RATE\""},
      {"stratum 1", [](Packet& p) { p[1] = 1; }, ""},
      {"stratum 15", [](Packet& p) { p[1] = 15; }, ""},
      {"stratum 16", [](Packet& p) { p[1] = 16; }, "ntp reply has stratum 16"},
      {"leap second ahead", head(1, 4, 4), ""},
      {"unsynchronised", head(3, 4, 4), "ntp server clock is not synchronized"},
      {"foreign origin", [](Packet& p) { p[31] ^= 1; }, "ntp reply does not answer our request"},
      {"no origin", [](Packet& p) { std::fill(p.begin() + 24, p.begin() + 32, 0); },
       "ntp reply does not answer our request"},
      {"no transmit time", [](Packet& p) { std::fill(p.begin() + 40, p.begin() + 48, 0); },
       "ntp reply has no transmit time"},
      {"no receive time", [](Packet& p) { std::fill(p.begin() + 32, p.begin() + 40, 0); },
       "ntp reply has no receive time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNtpServer server(ex, Answer(3s, c.edit));
    auto r = Run(Loopback(server.port()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // Accepted variants must still yield the right offset, not merely avoid an error.
      EXPECT_LE(std::chrono::abs(r->ClockOffset - 3s), 200ms);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(NtpExchangeTest, DatagramsFromOtherSourcesAreIgnored) {
  // The decoy sends a well-formed reply with a 1 h skew from another port
  // first; only the server's own reply counts.
  FakeNtpServer server(ex, Answer(2s), Answer(1h));
  auto r = Run(Loopback(server.port()));
  ASSERT_TRUE(r) << r.error().text();
  // Had the decoy been accepted, the offset would be near one hour.
  EXPECT_LE(std::chrono::abs(r->ClockOffset - 2s), 200ms);
}

TEST_F(NtpExchangeTest, ANamedServerIsLookedUp) {
  FakeNtpServer server(ex, Answer(2s));
  net::Socksaddr named;
  // The address stays unset, so Exchange has to take its lookup branch.
  named.fqdn = "localhost";
  named.port = server.port();
  auto r = Run(named);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.requests(), 1);
}

// Both addresses are refused before a socket is opened, so no server is needed here.
TEST_F(NtpExchangeTest, AServerWithoutPortOrHostIsRefused) {
  auto r = Run(Loopback(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid ntp server address 127.0.0.1:0");
  r = Run(net::Socksaddr{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid ntp server address :0");
}

TEST_F(NtpExchangeTest, ASilentServerTimesOut) {
  FakeNtpServer server(ex, [](auto) { return std::optional<Packet>(); });
  const auto start = std::chrono::steady_clock::now();
  auto r = Run(Loopback(server.port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimeout)) << r.error().text();
  // The read prefix shows that the request was sent and that waiting for the reply is what ran
  // out.
  EXPECT_EQ(r.error().text(), fmt::format("read udp 127.0.0.1:{}: i/o timeout", server.port()));
  // Guards against giving up early; the 100 ms are slack for timer differences. The test therefore
  // takes about five seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kExchangeTimeout - 100ms);
}

TEST_F(NtpExchangeTest, TheContextEndsAnExchangeEarly) {
  FakeNtpServer server(ex, [](auto) { return std::optional<Packet>(); });
  auto ctx = Context::WithCancel(Context::Background());
  // Cancels from a second thread because Run blocks this one, and only once a request has arrived,
  // so that the exchange is already under way.
  std::thread canceller([&] {
    // Without a request the exchange ends by its own time-out, which the
    // check of the error below tells apart.
    EXPECT_TRUE(kalvento::testing::Eventually([&] { return server.requests() > 0; }))
        << "no request reached the server";
    ctx->Cancel();
  });
  auto r = Run(Loopback(server.port()), ctx);
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // thread would terminate the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().text();
}

}  // namespace
}  // namespace drovane::ntp
