// Connections handed to the engine reach real servers on loopback through
// the built-in DIRECT outbound: socat as an echo server, python's HTTP
// server as an origin.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/net/socket.h"
#include "listener/inner/inner.h"
#include "rules/rules.h"
#include "testing/peer.h"
#include "tunnel/handle.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/testutil.h"

namespace drovane::tunnel {
namespace {

using namespace testing;
namespace kt = kalvento::testing;

// Runs the engine against real server processes: a test starts a peer, builds metadata that points
// at it, hands one end of an in-memory pipe to HandleTCPConn and talks through the other end.
// SetUp fills the process-wide routing state, with DIRECT and GLOBAL sharing one adapter, and
// TearDown empties it again, so a test may replace rules, hosts or proxies without leaking them
// into the next. Start leaves the engine's completion in done, and a test awaits it before
// checking what the engine leaves behind.
class ThroughDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto direct = adapter::NewProxy(outbound::NewDirect());
    Reset({{"DIRECT", direct}, {"GLOBAL", direct}, {"REJECT", adapter::NewProxy(outbound::NewReject())}});
  }
  void TearDown() override { Reset(); }

  // Returns null when socat does not start, so callers assert on the result. The checks here are
  // EXPECT because the ASSERT macros need a function returning void. With fork, each connection is
  // served by its own child and the listener stays up.
  std::unique_ptr<kt::Peer> StartEcho(std::uint16_t& port) {
    port = kt::FreePort(kt::Proto::TCP);
    std::string why;
    auto peer = kt::Peer::Start(
        {"socat", "-T10", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"}, &why);
    EXPECT_TRUE(peer) << why;
    if (peer) {
      EXPECT_TRUE(kt::WaitPort(peer->pid(), kt::Proto::TCP, port)) << peer->Output();
    }
    return peer;
  }

  std::shared_ptr<constant::Metadata> To(std::string host, std::uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->SrcIP = netip::Addr::MustParse("192.0.2.1");
    m->SrcPort = 5000;
    if (auto ip = netip::Addr::Parse(host))
      m->DstIP = *ip;
    else
      m->Host = std::move(host);
    m->DstPort = port;
    return m;
  }

  // Hands the engine's end of a pipe to the tunnel; returns the client end.
  net::ConnPtr Start(std::shared_ptr<constant::Metadata> m) {
    auto [client, engine] = net::deadline::Pipe(ex);
    done = Go(ex, [engine, m]() -> Task<void> { co_await Tunnel()->HandleTCPConn(engine, m); });
    return client;
  }

  // The pipe, the engine's task and the client coroutines of a test all run on this one executor.
  Executor ex = io_pool().next();
  std::future<void> done;
};

TEST_F(ThroughDirect, EchoServer) {
  REQUIRE_PROGRAMS("socat");
  std::uint16_t port = 0;
  auto peer = StartEcho(port);
  ASSERT_TRUE(peer);
  // Rules that never match come first; the fallback is DIRECT.
  RuleList rules;
  // A wrong match would send the connection to REJECT and no echo would come back. All ten must be
  // passed over before the fallback applies.
  for (int i = 0; i < 10; ++i) rules.push_back(Never("REJECT"));
  UpdateRules(rules, {}, {});

  LogCapture logs;
  auto c = Start(To("127.0.0.1", port));
  const std::string text = "hello through the tunnel";
  auto got = RunOn(ex, [c, text]() -> Task<std::string> {
    (void)co_await c->Write(Bytes(text));
    // The echo stream stays open, so the read stops at the 24 bytes sent; waiting for the end
    // would last until ReadAll's 10 s deadline.
    co_return co_await ReadAll(c, text.size());
  });
  EXPECT_EQ(got, text);
  // Taken while the client end is still open, since the manager lists only live connections.
  auto snap = statistic::DefaultManager()->Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(snap.Connections[0]->Chain, constant::Chain{"DIRECT"});
  EXPECT_EQ(snap.Connections[0]->Metadata->RemoteDst, "127.0.0.1");
  EXPECT_EQ(snap.Connections[0]->UploadTotal.load(), static_cast<std::int64_t>(text.size()));
  (void)c->Close();
  // The entry is sure to be gone only once HandleTCPConn has returned, hence the wait between
  // Close and the second snapshot.
  Await(done);
  EXPECT_TRUE(statistic::DefaultManager()->Snapshot().Connections.empty());
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            std::vector<std::string>{"[TCP] 192.0.2.1:5000 --> 127.0.0.1:" + std::to_string(port) +
                                     " doesn't match any rule using DIRECT"});
}

TEST_F(ThroughDirect, HttpOriginByHostsName) {
  REQUIRE_PROGRAMS(kt::kPython);
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tunnel-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // server starts.
  std::ofstream(dir / "hello.txt") << "served through the tunnel\n";
  const auto port = kt::FreePort(kt::Proto::TCP);
  std::string why;
  auto peer = kt::Peer::Start(
      {kt::kPython, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir.string()}, &why);
  ASSERT_TRUE(peer) << why;
  ASSERT_TRUE(kt::WaitPort(peer->pid(), kt::Proto::TCP, port)) << peer->Output();

  // Reset installs no resolver, so this table is what gives the name its address.
  resolver::SetDefaultHosts(MakeHosts({{"origin.test", {"127.0.0.1"}}}));
  LogCapture logs;
  auto m = To("origin.test", port);
  auto c = Start(m);
  const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: origin.test\r\n\r\n";
  auto response = RunOn(ex, [c, request]() -> Task<std::string> {
    (void)co_await c->Write(Bytes(request));
    // No length is given: the HTTP/1.0 server closes after its response, which ends the stream and
    // lets the engine finish without the client closing first.
    co_return co_await ReadAll(c);
  });
  Await(done);
  EXPECT_EQ(response.rfind("HTTP/1.0 200", 0), 0u) << response;
  EXPECT_NE(response.find("served through the tunnel"), std::string::npos) << response;
  // The engine writes into the same metadata object the test holds; it is read only after done is
  // ready.
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Hosts);
  EXPECT_EQ(logs.Count("--> origin.test:" + std::to_string(port) + " doesn't match any rule using DIRECT"), 1);
  peer->Stop();
  std::filesystem::remove_all(dir);
}

TEST_F(ThroughDirect, KernelConnectionsPassWhileLoading) {
  REQUIRE_PROGRAMS("socat");
  std::uint16_t port = 0;
  auto peer = StartEcho(port);
  ASSERT_TRUE(peer);
  // In this status isHandle accepts only connections of kind Inner, so an echo shows that the
  // inner road is let through before the engine is running.
  OnInnerLoading();
  auto c = inner::HandleTcp(Tunnel(), "127.0.0.1:" + std::to_string(port), "");
  ASSERT_TRUE(c);
  auto conn = *c;
  auto got = RunOn(ex, [conn]() -> Task<std::string> {
    (void)co_await conn->Write(Bytes("inner"));
    co_return co_await ReadAll(conn, 5);
  });
  EXPECT_EQ(got, "inner");
  (void)conn->Close();
  OnRunning();
}

TEST_F(ThroughDirect, DnsDialerRoutes) {
  REQUIRE_PROGRAMS("socat");
  std::uint16_t port = 0;
  auto peer = StartEcho(port);
  ASSERT_TRUE(peer);
  const std::string server = "127.0.0.1:" + std::to_string(port);
  // An empty name and "lo" name no proxy, so the dial bypasses the outbounds and is neither listed
  // nor logged. "DIRECT" is found in the proxy table, while "RULES" goes through the rule list,
  // which is empty here and so ends at DIRECT.
  struct Case {
    std::string name;
    bool tracked;  // through an outbound, so it is listed
    std::string line;
  } cases[] = {
      {"", false, ""},
      {"lo", false, ""},  // not a proxy: the interface to bind to
      {"DIRECT", true, "[TCP] nabiro --> " + server + " using DIRECT"},
      {"RULES", true, "[TCP] nabiro --> " + server + " doesn't match any rule using DIRECT"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const auto before = statistic::DefaultManager()->Total();
    auto d = NewDNSDialer(nullptr, nullptr, c.name);
    // Capturing c by reference works because RunOn returns only when the coroutine has its result.
    auto got = RunOn(ex, [d, server, &c]() -> Task<std::string> {
      auto ctx = Context::WithTimeout(Context::Background(), 5s);
      auto conn = co_await d->DialContext(ctx, "tcp", server);
      // A coroutine cannot use ASSERT, which contains a plain return, so a failed dial is reported
      // here and left by co_return on the next line.
      EXPECT_TRUE(conn) << c.name << ": " << (conn ? "" : conn.error().text());
      if (!conn) co_return "";
      const auto listed = statistic::DefaultManager()->Snapshot().Connections.size();
      EXPECT_EQ(listed, c.tracked ? 1u : 0u) << c.name;
      (void)co_await (*conn)->Write(Bytes("dns"));
      auto echoed = co_await ReadAll(*conn, 3);
      (void)(*conn)->Close();
      co_return echoed;
    });
    EXPECT_EQ(got, "dns") << c.name;
    // The manager's total must not move, even in the two cases where the connection was listed
    // while open.
    EXPECT_EQ(statistic::DefaultManager()->Total(), before) << c.name;
    auto info = logs.Lines(log::LogLevel::Info);
    if (c.line.empty()) {
      EXPECT_TRUE(info.empty()) << c.name;
    } else {
      EXPECT_EQ(info, std::vector<std::string>{c.line}) << c.name;
    }
  }

  // UDP through an outbound without UDP.
  auto tcpOnly = std::make_shared<FakeProxy>("TCP-ONLY", constant::AdapterType::Http, false);
  // UpdateProxies replaces the whole table, so the new entry is added to a copy that still holds
  // DIRECT and GLOBAL.
  auto table = Proxies();
  table["TCP-ONLY"] = tcpOnly;
  UpdateProxies(table, {});
  auto d = NewDNSDialer(nullptr, nullptr, "TCP-ONLY");
  auto err = RunOn(ex, [d]() -> Task<std::string> {
    // Nothing needs to listen on this port: the dial is expected to fail on the outbound's missing
    // UDP support.
    auto conn = co_await d->DialContext(Context::Background(), "udp", "127.0.0.1:53");
    co_return conn ? std::string() : conn.error().text();
  });
  EXPECT_EQ(err, "proxy adapter [TCP-ONLY] UDP is not supported");
}

// A PROCESS-NAME rule routes the connection of a real client process: a test
// inbound accepts socat's connection and hands it to the engine with the
// addresses it saw, and the engine finds socat as the owner of the source.
TEST_F(ThroughDirect, ProcessNameRuleMatchesARealClient) {
  REQUIRE_PROGRAMS("socat");
  std::uint16_t echoPort = 0;
  auto echo = StartEcho(echoPort);
  ASSERT_TRUE(echo);
  // Port 0 lets the system choose a free port, which is read back from the bound listener below.
  auto listener = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(listener);
  const auto inPort = static_cast<const netip::IPNetAddr&>(*(*listener)->Addr()).Port();

  auto other = rules::ParseRule("PROCESS-NAME", "no-such-client", "DIRECT", {}, nullptr);
  auto byName = rules::ParseRule("PROCESS-NAME", "socat", "REJECT", {}, nullptr);
  ASSERT_TRUE(other && byName);
  // The first rule names another process and must be passed over; with DIRECT as its target, a
  // false match would show in the log line.
  UpdateRules({*other, *byName}, {}, {});
  const auto mode = FindProcessMode();
  // Reset switched process lookup off, and the rules need the process name.
  SetFindProcessMode(process::FindProcessMode::Strict);

  std::string why;
  // Reading /dev/null gives socat an immediate end of input; -t30 keeps it alive for up to 30 s
  // afterwards, so the process still owns its socket when the engine looks it up.
  auto client = kt::Peer::Start({"socat", "-t30", "-T30", "OPEN:/dev/null", "TCP:127.0.0.1:" + std::to_string(inPort)}, &why);
  ASSERT_TRUE(client) << why;
  auto accepted = RunOn(ex, [l = *listener]() -> Task<Result<net::ConnPtr>> { co_return co_await l->Accept(); });
  ASSERT_TRUE(accepted);
  const auto& src = static_cast<const netip::IPNetAddr&>(*(*accepted)->RemoteAddr());
  auto m = To("127.0.0.1", echoPort);
  // Replaces the fixed source set by To with socat's real address and port, by which the owning
  // process is found.
  m->SrcIP = src.IP();
  m->SrcPort = src.Port();

  LogCapture logs;
  auto conn = *accepted;
  done = Go(ex, [conn, m]() -> Task<void> { co_await Tunnel()->HandleTCPConn(conn, m); });
  // REJECT ends the connection by itself, so nothing has to be closed before waiting.
  Await(done);
  EXPECT_EQ(m->Process, "socat");
  EXPECT_EQ(logs.Lines(log::LogLevel::Info),
            std::vector<std::string>{fmt::format("[TCP] {} --> 127.0.0.1:{} match ProcessName(socat) using REJECT",
                                                 m->SourceDetail(), echoPort)});
  SetFindProcessMode(mode);
  (void)(*listener)->Close();
}

}  // namespace
}  // namespace drovane::tunnel
