#include "transport/tuic/common/congestion.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <set>

#include "platform/quic/endpoint.h"
#include "testing/quic_config.h"
#include "testing/udp_impair.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace drovane::transport::tuic::common {
namespace congestion_selection_test {

namespace asio = boost::asio;
using platform::quic::CongestionControlEx;

TEST(SetCongestionController, TheTableOfNamesWindowsAndProfiles) {
  struct Case {
    const char* name;
    std::int64_t cwnd, p;
    const char* kind;  // "cubic", "reno", "v1", "v2"
    std::int64_t initial, max;
  };
  for (Case c : {Case{"cubic", 100, 1280, "cubic", 40'960, 25'600'000},  // cwnd is not used
                 Case{"new_reno", 0, 1350, "reno", 43'200, 27'000'000},
                 Case{"bbr_quorn_v1", 0, 1280, "v1", 40'960, 12'800'000},
                 Case{"bbr_quorn_v1", 0, 1350, "v1", 40'960, 12'800'000},  // 1,280-byte units whatever P
                 Case{"bbr_quorn_v1", 10, 1350, "v1", 12'800, 12'800'000},
                 Case{"bbr", 0, 1350, "v2", 43'200, 27'000'000}, Case{"bbr_quorn_v2", 0, 1350, "v2", 43'200, 27'000'000},
                 Case{"bbr", 64, 1280, "v2", 81'920, 25'600'000},
                 // A negative window is the default; W x P never beyond the maximum.
                 Case{"bbr", -5, 1280, "v2", 40'960, 25'600'000},
                 Case{"bbr", std::int64_t{1} << 60, 1280, "v2", 25'600'000, 25'600'000},
                 Case{"bbr_quorn_v1", 1'000'000, 1280, "v1", 12'800'000, 12'800'000}}) {
    auto cc = NewCongestionController(c.name, c.cwnd, "standard", c.p);
    ASSERT_TRUE(cc) << c.name;
    const std::string_view kind = c.kind;
    EXPECT_EQ(cc->GetCongestionWindow(), c.initial) << c.name << " " << c.cwnd << " " << c.p;
    if (kind == "cubic" || kind == "reno") {
      auto* s = dynamic_cast<congestion::cubicSender*>(cc.get());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->reno, kind == "reno");
      EXPECT_EQ(s->maxDatagramSize, c.p);
      EXPECT_EQ(s->initialMaxCongestionWindow, c.max);
    } else if (kind == "v1") {
      auto* s = dynamic_cast<congestion::bbrSender*>(cc.get());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->maxDatagramSize, c.p);
      EXPECT_EQ(s->recoveryWindow, c.max);
    } else {
      auto* s = dynamic_cast<congestion_v2::bbrSender*>(cc.get());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->maxDatagramSize, c.p);
      EXPECT_EQ(s->maxCongestionWindow, c.max) << c.name;
      EXPECT_EQ(s->Info().name, c.name);
    }
  }
}

TEST(SetCongestionController, OtherNamesInstallNothing) {
  for (const char* name : {"", "Cubic", "CUBIC", "cubic ", " bbr", "BBR", "bbr_quorn_v3", "bbr_quorn_v", "newreno",
                           "new-reno", "brutal", "reno"}) {
    EXPECT_EQ(NewCongestionController(name, 0, "", 1280), nullptr) << "'" << name << "'";
  }
}

TEST(SetCongestionController, TheProfileReachesOnlyBbrV2) {
  auto v2 = NewCongestionController("bbr", 0, "aggressive", 1280);
  EXPECT_DOUBLE_EQ(dynamic_cast<congestion_v2::bbrSender&>(*v2).highGain, 3.0);
  auto odd = NewCongestionController("bbr_quorn_v2", 0, "Conservative", 1280);
  EXPECT_DOUBLE_EQ(dynamic_cast<congestion_v2::bbrSender&>(*odd).highGain, 2.885);
  // Other controllers take a profile and ignore it.
  for (const char* name : {"cubic", "new_reno", "bbr_quorn_v1"}) {
    EXPECT_TRUE(NewCongestionController(name, 0, "aggressive", 1280)) << name;
  }
}

// End to end: our client uploads through a rate-limited, delaying, lossy
// relay to our server with each controller; the bytes arrive exactly and
// the connection reports the controller and the modes it went through.

std::uint64_t Fnv(std::span<const std::uint8_t> b, std::uint64_t h = 1469598103934665603ull) {
  for (std::uint8_t x : b) h = (h ^ x) * 1099511628211ull;
  return h;
}

// Reads each stream to its end and answers with its length and checksum.
Task<void> Sink(std::shared_ptr<platform::quic::Server> srv) {
  auto c = co_await srv->Accept();
  if (!c) co_return;
  auto s = co_await (*c)->AcceptStream(true);
  if (!s) co_return;
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t len = 0, h = 1469598103934665603ull;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n || *n == 0) break;
    h = Fnv(std::span(buf.data(), *n), h);
    len += *n;
  }
  std::array<std::uint64_t, 2> out{len, h};
  co_await (*s)->Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), sizeof out));
  (void)(*s)->CloseWrite();
  co_await (*c)->Done();
}

struct Outcome {
  bool ok = false;
  std::string name;
  std::set<std::string> modes;
};

Outcome Upload(const std::string& name, std::unique_ptr<CongestionControlEx> direct = nullptr) {
  asio::io_context io;
  auto sp = platform::quic::BindUdp(io.get_executor(), *platform::quic::PeerAddress::Parse("127.0.0.1", 0));
  EXPECT_TRUE(sp);
  auto server = platform::quic::Server::Listen(*sp, kalvento::testing::QuicServerConfig("cc"));
  asio::co_spawn(io, Sink(server), asio::detached);
  kalvento::testing::Impairment up;
  up.delay = std::chrono::milliseconds(10);
  up.rate = 2'500'000;  // 20 Mbit/s
  up.loss = 0.01;
  up.queue_limit = 100'000;
  kalvento::testing::Impairment down;
  down.delay = std::chrono::milliseconds(10);
  kalvento::testing::UdpImpairRelay relay(server->LocalAddress().port(), up, down, 7);

  std::vector<std::uint8_t> data(2 * 1024 * 1024);
  std::mt19937 g(5);
  for (auto& x : data) x = static_cast<std::uint8_t>(g());
  Outcome out;
  auto task = [&]() -> Task<void> {
    auto cp = platform::quic::BindUdp(io.get_executor(), *platform::quic::PeerAddress::Parse("127.0.0.1", 0));
    if (!cp) co_return;
    auto c = co_await platform::quic::Dial(*cp, *platform::quic::PeerAddress::Parse("127.0.0.1", relay.port()),
                                           kalvento::testing::QuicClientConfig("cc"));
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return;
    platform::quic::ConnPtr conn = *c;
    if (direct) {
      conn->SetCongestionController(std::move(direct));
    } else {
      SetCongestionController(*conn, name, 0, "standard");
    }
    out.name = conn->Congestion().name;
    bool done = false;
    // Samples the controller's mode while the transfer runs.
    asio::co_spawn(io, [&]() -> Task<void> {
      asio::steady_timer t(io);
      while (!done) {
        out.modes.insert(conn->Congestion().mode);
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    }, asio::detached);
    auto s = co_await conn->OpenStreamSync(true);
    if (!s) co_return;
    auto w = co_await (*s)->Write(data);
    EXPECT_TRUE(w);
    (void)(*s)->CloseWrite();
    std::array<std::uint64_t, 2> reply{};
    std::size_t got = 0;
    std::vector<std::uint8_t> buf(64);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n || *n == 0) break;
      std::memcpy(reinterpret_cast<std::uint8_t*>(reply.data()) + got, buf.data(), std::min(*n, 16 - got));
      got += *n;
    }
    done = true;
    out.ok = got == 16 && reply[0] == data.size() && reply[1] == Fnv(data);
    conn->CloseWithError(0, "");
    server->Close();
  };
  auto f = asio::co_spawn(io, task(), asio::use_future);
  io.run_for(std::chrono::seconds(90));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << name << " timed out";
  return out;
}

TEST(SetCongestionController, EachControllerCarriesAnUploadByteExact) {
  struct Case {
    const char* name;
    std::vector<std::string> modes;  // seen at some point
  };
  for (const Case& c : {Case{"cubic", {"slow_start", "congestion_avoidance"}},
                        Case{"new_reno", {"slow_start", "congestion_avoidance"}},
                        Case{"bbr_quorn_v1", {"startup", "probe_bw"}}, Case{"bbr", {"startup", "probe_bw"}},
                        Case{"bbr_quorn_v2", {"startup", "probe_bw"}}}) {
    const Outcome o = Upload(c.name);
    EXPECT_TRUE(o.ok) << c.name;
    EXPECT_EQ(o.name, c.name);
    for (const auto& m : c.modes) EXPECT_TRUE(o.modes.count(m)) << c.name << " never in " << m;
  }
  // An unknown name keeps the transport's own controller.
  const Outcome d = Upload("Cubic");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.name, "default");
  // Brutal, as the Hysteria client installs it, at 2,000,000 bytes per second.
  const Outcome b = Upload("brutal", hysteria::congestion::NewBrutalSender(2'000'000));
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.name, "brutal");
}

}  // namespace congestion_selection_test
}  // namespace drovane::transport::tuic::common
