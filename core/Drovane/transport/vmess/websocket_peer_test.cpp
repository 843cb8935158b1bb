// The WebSocket layer against python3-websockets: our client (ws and wss)
// against its echo server, and its client driving our server side.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/vmess/websocket.h"

namespace drovane::transport::vmess {
namespace {

using namespace transport::testing;
using kalvento::testing::Await;
using kalvento::testing::Go;
using kalvento::testing::RunOn;

// Tests the WebSocket layer over loopback TCP with a separate Python process at the other end, so
// both sides of the framing are checked by an independent implementation. In the client tests a
// fixture starts an echo server, directly or behind nginx, and EchoThrough dials it, performs the
// handshake and compares what returns byte for byte. The last test reverses the roles: a coroutine
// accepts, upgrades and echoes while a Python script sends and checks. The scripts are written to
// a temporary directory before their process starts, and the tests using TLS must add the test
// root first.
constexpr const char* kWsEchoServer = R"(
import asyncio, ssl, sys, websockets
async def echo(ws, *args):
    async for m in ws:
        await ws.send(m)
async def main():
    ctx = None
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), ssl=ctx, max_size=None):
        await asyncio.Future()
asyncio.run(main())
)";

// The sizes sit on both sides of the length form limits: up to 125 the length fits the second
// header byte, 126 to 65535 take two more bytes, and 65536 upward take eight. Replies are joined
// until n bytes are there, because the echo may split one message over several. "ok" is printed
// only after every assert, the pong and the closing handshake.
constexpr const char* kWsClient = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], max_size=None, compression=None) as ws:
        for n in (1, 125, 126, 65535, 65536, 300000):
            data = bytes((i * 7 + i // 256) & 255 for i in range(n))
            await ws.send(data)
            got = b""
            while len(got) < n:
                got += await ws.recv()
            assert got == data, n
        pong = await ws.ping(b"hi")
        await asyncio.wait_for(pong, 10)
    print("ok")
asyncio.run(main())
)";

// The low byte of i * 11 repeats every 256 bytes; adding i / 300 breaks that cycle, so lost or
// repeated blocks show up. For example, byte 0 is 0 but byte 512 is 5632 + 1, which truncates to
// 1.
std::string WsPeerPattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 11 + i / 300);
  return s;
}

class WsPeerTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override { REQUIRE_PROGRAMS("/usr/bin/python3"); }

  // Sends each size through conn and expects it back.
  void EchoThrough(WebsocketConfig cfg, std::uint16_t port) {
    const auto lo = boost::asio::ip::make_address("127.0.0.1");
    const boost::asio::ip::tcp::endpoint to(lo, port);
    auto raw = RunOn(ex, [&]() { return net::DialTcp(ex, to); });
    ASSERT_TRUE(raw) << raw.error().text();
    // The handshake runs over an already open socket, so cfg.Host may be a name that is never
    // resolved here.
    auto c = RunOn(ex, [&]() { return StreamWebsocketConn(nullptr, *raw, cfg); });
    ASSERT_TRUE(c) << c.error().text();
    net::ConnPtr conn = *c;
    for (std::size_t n : {1u, 125u, 126u, 65536u, 200000u}) {
      const std::string data = WsPeerPattern(n);
      // The reader must run before the write starts: the server echoes while we are still sending,
      // and with 200000 bytes both directions could fill their socket buffers and block each
      // other. It captures by value because it runs alongside this function.
      auto reader = Go(ex, [conn, n]() { return kalvento::testing::ReadN(conn, n); });
      RunOn(ex, [&]() { return kalvento::testing::WriteAll(conn, data); });
      const std::string got = Await(reader);
      EXPECT_TRUE(got == data) << n << ": " << got.size();
    }
    (void)conn->Close();
  }

  // The test root trusted by the shared pool; undone by TearDown.
  void TrustTestRoot() {
    ASSERT_NE(pki_, nullptr);
    // Starts from a reset pool, so certificates added by an earlier test do not count here.
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(ca::testing::Pki::Read(pki_->root)));
  }
  void TearDown() override { ca::ResetCertificate(); }

  // The python3-websockets echo server on a free port; with tls, over TLS
  // with the test leaf.
  std::unique_ptr<Peer> StartEcho(std::uint16_t& port, bool tls) {
    dir.write("echo.py", kWsEchoServer);
    // port is an output, valid only when a peer is returned.
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          std::vector<std::string> argv{"/usr/bin/python3", dir.file("echo.py"), std::to_string(p)};
          // The two extra arguments bring sys.argv to four entries, which is what makes the script
          // load a certificate and serve TLS.
          if (tls) argv.insert(argv.end(), {pki_->chain, pki_->leaf_key});
          return argv;
        },
        Proto::TCP, port);
  }

  Executor ex = io_pool().next();
  TempDir dir;
};

TEST_F(WsPeerTest, ClientAgainstEchoServer) {
  std::uint16_t port = 0;
  auto peer = StartEcho(port, false);
  ASSERT_TRUE(peer);
  WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(port);
  cfg.Path = "/echo";
  cfg.Headers["X-Test"] = {"1"};
  EchoThrough(cfg, port);
}

TEST_F(WsPeerTest, TlsClientAgainstEchoServer) {
  ASSERT_NO_FATAL_FAILURE(TrustTestRoot());
  std::uint16_t port = 0;
  auto peer = StartEcho(port, true);
  ASSERT_TRUE(peer);
  WebsocketConfig cfg;
  cfg.Host = "peer.test";
  cfg.Path = "/";
  // TLSConfig stays absent, so this covers the default settings, where the certificate is verified
  // against Host.
  cfg.TLS = true;
  EchoThrough(cfg, port);
}

// wss with a browser's hello behind nginx that speaks HTTP/2 on its TLS
// port: the hello offers http/1.1 alone, so nginx takes the upgrade and
// hands it to the echo server behind it.
TEST_F(WsPeerTest, BrowserHelloThroughAnHttp2Front) {
  REQUIRE_PROGRAMS("nginx");
  ASSERT_NO_FATAL_FAILURE(TrustTestRoot());
  std::uint16_t echo_port = 0;
  auto echo = StartEcho(echo_port, false);
  ASSERT_TRUE(echo);
  std::uint16_t port = 0;
  const std::string d = dir.path.string();
  auto nginx = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        // Written inside the callback because the listen port is known only here.
        dir.write("nginx.conf",
                  NginxPeerConf(d, fmt::format(
                                       "  access_log off;\n"
                                       "  server {{ listen 127.0.0.1:{0} ssl http2; ssl_protocols TLSv1.2 TLSv1.3;\n"
                                       "    ssl_certificate {1}; ssl_certificate_key {2};\n"
                                       "    location / {{ proxy_pass http://127.0.0.1:{3}; proxy_http_version 1.1;\n"
                                       "      proxy_set_header Upgrade $http_upgrade;\n"
                                       "      proxy_set_header Connection \"upgrade\"; proxy_read_timeout 1h; }} }}",
                                       p, pki_->chain, pki_->leaf_key, echo_port)));
        return std::vector<std::string>{"nginx", "-c", dir.file("nginx.conf")};
      },
      Proto::TCP, port);
  ASSERT_TRUE(nginx);
  for (const char* fingerprint : {"chrome", "firefox", "safari", "randomized"}) {
    SCOPED_TRACE(fingerprint);
    WebsocketConfig cfg;
    cfg.Host = "peer.test";
    cfg.Port = std::to_string(port);
    cfg.Path = "/echo";
    cfg.TLS = true;
    TLSConfig t;
    t.Host = "peer.test";
    t.ClientFingerprint = fingerprint;
    // If h2 were negotiated, nginx would expect HTTP/2 frames and could not read an HTTP/1.1
    // upgrade request.
    t.NextProtos = {"http/1.1"};
    cfg.TLSConfig = t;
    EchoThrough(cfg, port);
  }
}

// python3-websockets' client checks our answer (the accept value), sends
// frames of every length form and a ping, and closes.
TEST_F(WsPeerTest, PeerClientDrivesOurServer) {
  dir.write("client.py", kWsClient);
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system choose; listening before the client starts means its connection can
  // queue until Accept runs.
  auto l = net::ListenTcp(ex, boost::asio::ip::tcp::endpoint(lo, 0));
  ASSERT_TRUE(l);
  const auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
  auto server = Go(ex, [&]() -> Task<std::string> {
    auto c = co_await (*l)->Accept();
    if (!c) co_return "accept: " + c.error().text();
    auto req = co_await ReadUpgradeRequest(*c);
    if (!req) co_return "request: " + req.error().text();
    // Uses the connection returned with the request, not *c, since frame bytes read behind the
    // head are kept only there.
    auto s = co_await StreamUpgradedWebsocketConn(req->second, req->first);
    if (!s) co_return "upgrade: " + s.error().text();
    std::vector<std::uint8_t> b(16384);
    Error end;
    for (;;) {
      auto r = co_await (*s)->Read(b);
      // Data is echoed before the error is looked at, as one read may deliver both.
      if (r.n > 0) {
        auto w = co_await (*s)->Write(std::span(b).first(r.n));
        if (w.err) co_return "write: " + w.err.text();
      }
      if (r.err) {
        end = r.err;
        break;
      }
    }
    (void)(*s)->Close();
    // A close frame from the client surfaces as kEOF, so "eof" marks an orderly end and other text
    // names the step that failed.
    co_return end.is(kEOF) ? "eof" : end.text();
  });
  std::string why;
  auto peer = Peer::Start({"/usr/bin/python3", dir.file("client.py"), fmt::format("ws://127.0.0.1:{}/path", port)}, &why);
  ASSERT_TRUE(peer) << why;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (peer->Running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(peer->Running()) << "the client did not finish";
  EXPECT_EQ(Await(server), "eof");
  // Having exited does not prove success, since a failed assert in the script also ends the
  // process; the printed "ok" does.
  EXPECT_NE(peer->Output().find("ok"), std::string::npos) << peer->Output();
  (void)(*l)->Close();
}

}  // namespace
}  // namespace drovane::transport::vmess
