// Sniffing on the stream road with real clients: openssl s_client and curl
// reach the tunnel on connections that carry only an address, the sniffed
// name lands in the record and a DOMAIN rule routes by it; a client that
// waits for the server to speak first is held at most the sniffing wait.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/net/socket.h"
#include "component/sniffer/dispatcher.h"
#include "rules/rules.h"
#include "testing/peer.h"
#include "tunnel/testutil.h"

namespace drovane::tunnel {
namespace {

using namespace testing;
namespace kt = kalvento::testing;
namespace asio = boost::asio;

// An HTTP origin that answers every request with its own name.
Task<void> httpOrigin(net::ConnPtr c) {
  std::vector<std::uint8_t> b(4096);
  std::string got;
  (void)c->SetReadDeadline(net::Clock::now() + 10s);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await c->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.err) break;
  }
  const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nsniffed";
  (void)co_await c->Write(Bytes(resp));
  (void)c->Close();
}

// A server that speaks first.
Task<void> banner(net::ConnPtr c) {
  (void)co_await c->Write(Bytes("220 ready\r\n"));
  co_await echo(c);
}

class SniffRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    byName = std::make_shared<FakeProxy>("BYNAME");
    byName->serve = httpOrigin;
    other = std::make_shared<FakeProxy>("OTHER");
    other->serve = banner;
    auto tlsRule = rules::ParseRule("DOMAIN", "x.test", "BYNAME", {}, nullptr);
    auto httpRule = rules::ParseRule("DOMAIN", "web.test", "BYNAME", {}, nullptr);
    ASSERT_TRUE(tlsRule && httpRule);
    Reset({{"BYNAME", byName}, {"OTHER", other}, {"DIRECT", other}}, {*tlsRule, *httpRule, Always("OTHER")});

    sniffer::Config config;
    config.Enable = true;
    config.ParsePureIp = true;
    config.Sniffers[constant::sniffer::Type::TLS] = {true, {}};
    config.Sniffers[constant::sniffer::Type::HTTP] = {true, {}};
    auto [dispatcher, err] = sniffer::NewDispatcher(config);
    ASSERT_FALSE(err) << err.text();
    UpdateSniffer(dispatcher);
    ASSERT_TRUE(IsSniffing());

    listener = *net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener->Addr()->AddrPort()->Port();
    auto l = listener;
    auto* self = this;
    accepting = Go(ex, [l, self]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        auto m = std::make_shared<constant::Metadata>();
        m->NetWork = constant::NetWork::TCP;
        m->Type = constant::Type::Socks5;
        m->SrcIP = netip::Addr::MustParse("127.0.0.1");
        m->SrcPort = (*c)->RemoteAddr()->AddrPort()->Port();
        m->DstIP = netip::Addr::MustParse("10.0.0.1");
        m->DstPort = self->dstPort.load();
        spawn(co_await asio::this_coro::executor, Tunnel()->HandleTCPConn(*c, m), "sniff test connection");
      }
    });
  }
  void TearDown() override {
    (void)listener->Close();
    Await(accepting);
    Reset();
  }

  // Connects, reads until the server's first line or the end, and says how
  // long that took and what came.
  std::pair<std::string, std::chrono::milliseconds> Silent() {
    return RunOn(ex, [this]() -> Task<std::pair<std::string, std::chrono::milliseconds>> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      (void)co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAwaitTuple);
      const auto start = std::chrono::steady_clock::now();
      char b[64];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kAwaitTuple);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      co_return std::make_pair(std::string(b, ec ? 0 : n), took);
    });
  }

  Executor ex = io_pool().next();
  std::shared_ptr<FakeProxy> byName, other;
  std::shared_ptr<net::TcpListener> listener;
  std::uint16_t port = 0;
  std::atomic<std::uint16_t> dstPort{443};
  std::future<void> accepting;
};

TEST_F(SniffRoad, OpensslServerNameRoutesByDomain) {
  REQUIRE_PROGRAMS("openssl");
  auto r = kt::Run({"sh", "-c",
                    "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " -servername x.test </dev/null >/dev/null 2>&1; true"});
  ASSERT_TRUE(Eventually([&] { return byName->Attempts() == 1; })) << r.output;
  auto dialed = byName->Dialed();
  EXPECT_EQ(dialed[0].SniffHost, "x.test");
  EXPECT_EQ(dialed[0].Host, "x.test");
  EXPECT_EQ(other->Attempts(), 0);
}

TEST_F(SniffRoad, CurlHostHeaderRoutesByDomain) {
  REQUIRE_PROGRAMS("curl");
  dstPort = 80;
  auto r = kt::Run({"curl", "-s", "--max-time", "10", "-H", "Host: Web.Test:8080",
                    "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(r.output, "sniffed");
  ASSERT_EQ(byName->Attempts(), 1);
  EXPECT_EQ(byName->Dialed()[0].Host, "web.test");
  EXPECT_EQ(byName->Dialed()[0].DstPort, 80);
}

// A client that waits for the server is closed after the sniffing wait and
// counts twice against its destination; after three such connections the
// destination is no longer sniffed and the server's greeting comes at once.
TEST_F(SniffRoad, ServerFirstIsHeldAtMostTheSniffingWait) {
  for (int i = 0; i < 3; i++) {
    auto [got, took] = Silent();
    EXPECT_EQ(got, "") << i;
    EXPECT_GE(took, 900ms) << i;
    EXPECT_LT(took, 3s) << i;
  }
  auto [got, took] = Silent();
  EXPECT_EQ(got, "220 ready\r\n");
  EXPECT_LT(took, 900ms);
}

}  // namespace
}  // namespace drovane::tunnel
