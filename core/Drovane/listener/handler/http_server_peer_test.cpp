// The servers' HTTP layer with echoing routes under independent clients:
// grpcio and our own tunnel client on /svc/Tun, python3-websockets with
// early data and the keyless upgrade on /ws, nghttp over cleartext HTTP/2
// and over TLS beside curl's HTTP/1.1 on the same ports, and a client
// opening more streams than one connection may hold.

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "component/ca/testutil.h"
#include "component/tls/server.h"
#include "listener/handler/http_server.h"
#include "listener/serve.h"
#include "testing/build_path.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/gun/gun.h"

namespace drovane::http_server {
namespace {

namespace kt = kalvento::testing;

Task<void> echo(net::ConnPtr c) {
  std::vector<std::uint8_t> b(16 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.n > 0) {
      auto w = co_await c->Write(std::span(b).first(r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  (void)c->CloseWrite();
}

class HttpLayerPeer : public ::testing::Test {
 protected:
  // A listener serving the layer with both routes echoing; TLS with tls.
  void Start(tls::ServerConfigPtr tls = nullptr) {
    auto o = std::make_shared<Options>();
    o->GrpcPath = GrpcPath("svc");
    o->Grpc = echo;
    o->WsPath = "/ws";
    o->Ws = echo;
    const auto ex = io_pool().next();
    auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l);
    port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
    std::shared_ptr<const Options> options = o;
    served = listener::ServeAccepts(std::move(*l), "127.0.0.1:0", ex, [options, tls, serving = serving](net::ConnPtr c) {
      const auto conn_ex = c->executor();
      serving->fetch_add(1);
      spawn(conn_ex, [](net::ConnPtr c, std::shared_ptr<const Options> o, tls::ServerConfigPtr tls,
                        std::shared_ptr<std::atomic<int>> serving) -> Task<void> {
        if (tls) {
          auto s = co_await tls::Server(c, tls);
          if (s) co_await ServeConn(*s, o);
        } else {
          co_await ServeConn(c, o);
        }
        serving->fetch_sub(1);
      }(std::move(c), options, tls, serving), "http layer test connection");
    }, "http layer test");
  }
  void TearDown() override {
    if (served) (void)served->Close();
    // The served connections end on the pool once their clients have gone:
    // awaited, since one still waiting when the pool stops at exit keeps its
    // frames and buffers for good.
    EXPECT_TRUE(kt::Eventually([&] { return serving->load() == 0; })) << serving->load() << " serving";
  }

  kt::RunResult Py(const std::string& what) {
    return kt::Run({"/usr/bin/python3", kt::BuildPath(HTTP_TESTDATA "/http_clients.py"), what, std::to_string(port)});
  }

  std::uint16_t port = 0;
  listener::ListenerPtr served;
  std::shared_ptr<std::atomic<int>> serving = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HttpLayerPeer, GrpcClientsOnTheTunnelPath) {
  REQUIRE_PYTHON_MODULES("grpc");
  ASSERT_NO_FATAL_FAILURE(Start());
  auto py = Py("grpc");
  EXPECT_TRUE(py.ok()) << py.output;
  EXPECT_EQ(py.output, "one two three\n");

  // Our own tunnel client on the same port.
  const auto ex = io_pool().next();
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    transport::gun::DialFunc dial = [ex, p = port](Context::Ptr) -> Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), p});
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
    transport::gun::Config cfg;
    cfg.ServiceName = "svc";
    cfg.Host = "a";
    transport::gun::Pool pool(dial, cfg, 0, 0, 0);
    auto s = co_await pool.Open(Context::Background());
    EXPECT_TRUE(s);
    if (!s) co_return "";
    const std::string msg = "through our tunnel";
    (void)co_await (*s)->Write(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    std::string out;
    std::vector<std::uint8_t> b(256);
    while (out.size() < msg.size()) {
      auto r = co_await (*s)->Read(b);
      out.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) break;
    }
    (void)(*s)->Close();
    (void)pool.Close();
    co_return out;
  });
  EXPECT_EQ(got, "through our tunnel");
}

TEST_F(HttpLayerPeer, WebSocketEarlyDataAndKeylessUpgrade) {
  REQUIRE_PYTHON_MODULES("websockets");
  ASSERT_NO_FATAL_FAILURE(Start());
  auto ws = Py("ws");
  EXPECT_TRUE(ws.ok()) << ws.output;
  EXPECT_EQ(ws.output, "early later\n");
  auto up = Py("upgrade");
  EXPECT_TRUE(up.ok()) << up.output;
  EXPECT_EQ(up.output, "HTTP/1.1 101 Switching Protocols plain bytes\n");
}

// h2c and HTTP/1.1 on one cleartext port, h2 by ALPN and HTTP/1.1 on one
// TLS port; outside the routes, 404.
TEST_F(HttpLayerPeer, OnePortEveryProtocol) {
  REQUIRE_PROGRAMS("nghttp", "curl", "openssl");
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "tls" : "cleartext");
    std::unique_ptr<ca::testing::Pki> pki;
    tls::ServerConfigPtr tls;
    if (secure) {
      pki = ca::testing::MakePki();
      auto cfg = tls::NewServerConfig({ca::testing::Pki::Read(pki->chain), ca::testing::Pki::Read(pki->leaf_key), "",
                                       "", {"h2", "http/1.1"}});
      ASSERT_TRUE(cfg) << cfg.error().text();
      tls = *cfg;
    }
    ASSERT_NO_FATAL_FAILURE(Start(tls));
    const auto url = fmt::format("{}://127.0.0.1:{}/elsewhere", secure ? "https" : "http", port);
    auto h2 = kt::Run({"nghttp", "-v", "-t", "10", url});
    EXPECT_NE(h2.output.find(":status: 404"), std::string::npos) << h2.output;
    if (secure) {
      EXPECT_NE(h2.output.find("h2"), std::string::npos) << h2.output;
    }
    auto big = kt::Run({"nghttp", "-v", "-t", "10", "-H", "x-big: " + std::string(17 * 1024, 'a'), url});
    EXPECT_NE(big.output.find(":status: 431"), std::string::npos) << big.output.substr(0, 2000);
    auto h1 = kt::Run({"curl", "-sk", "--http1.1", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", "--max-time",
                       "10", url});
    EXPECT_EQ(h1.output, "404 1.1");
    (void)served->Close();
    served = nullptr;
  }
}

TEST_F(HttpLayerPeer, StreamsBeyondTheBoundAreRefused) {
  REQUIRE_PYTHON_MODULES("hpack", "hyperframe");
  ASSERT_NO_FATAL_FAILURE(Start());
  auto py = Py("streams");
  EXPECT_TRUE(py.ok()) << py.output;
  // The 1,025th request (stream 2049) is refused, or the connection ends
  // for it; the first 1,024 were taken.
  EXPECT_TRUE(py.output == "rst 2049 7\n" || py.output.starts_with("goaway 2047")) << py.output;
}

}  // namespace
}  // namespace drovane::http_server
