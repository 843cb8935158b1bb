// The AnyTLS server and our anytls outbound through the real engine: curl
// asks our mixed port, the engine sends it through the outbound to our
// server over TLS from a test authority, and the server goes DIRECT to
// nginx (many fetches at once, a large page byte for byte); DNS to dnsmasq
// over UDP-over-TCP; session reuse; a scheme the server pushes; a wrong
// password; and the settings that refuse to listen.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/anytls.h"
#include "adapter/outbound/outbound.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "common/structure/value.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "constant/metadata.h"
#include "listener/auth/auth.h"
#include "listener/inbound/inbound.h"
#include "listener/mixed/mixed.h"
#include "rules/rules.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/tunnel.h"

namespace drovane::anytls_listener {
namespace {

namespace kt = kalvento::testing;
using kt::RunOn;
using structure::Value;
using transport::testing::FreePortBoth;
using transport::testing::Nginx;
using transport::testing::StartPeerOnFreePort;
using transport::testing::TempDir;

constexpr const char* kPassword = "anytls-server-password";

class AnyTLSServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = ca::testing::MakePki().release(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl", "openssl", "dnsmasq");
    ASSERT_TRUE(nginx.Start(4 << 20));
    dnsmasq = StartPeerOnFreePort(
        [](std::uint16_t p) {
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/any.test/10.1.2.3"};
        },
        kt::Proto::UDP, dns_port, true);
    ASSERT_TRUE(dnsmasq);
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(ca::testing::Pki::Read(pki_->root)));
    direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
  }
  void TearDown() override {
    if (mixed) (void)mixed->Close();
    if (out) (void)out->Close();
    if (server) (void)server->Close();
    // The server's sessions end on the pool once the outbound's have gone:
    // awaited, since a session still waiting for streams when the pool stops
    // at exit keeps itself and its connections for good.
    if (port) {
      EXPECT_TRUE(kt::Eventually([&] { return OpenServerConns(port) == 0; })) << OpenServerConns(port);
    }
    inbound::SetAllowedIPs({});
    tunnel::UpdateProxies({}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnSuspend();
    ca::ResetCertificate();
  }

  // Connections on the server's port that the server has not closed yet
  // (established, or ended by the client only), from the kernel's tables.
  static int OpenServerConns(std::uint16_t port) {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (state == "01" || state == "08") ++n;
      }
    }
    return n;
  }

  static std::string pem(const std::string& path) { return nlohmann::json(ca::testing::Pki::Read(path)).dump(); }
  static std::string tlsKeys() {
    return fmt::format(", certificate: {}, private-key: {}", pem(pki_->chain), pem(pki_->leaf_key));
  }
  static std::string users() { return fmt::format(", users: {{alice: {}}}", kPassword); }

  // An "anytls" listeners entry on a free port, listening; extra is YAML.
  std::shared_ptr<constant::InboundListener> Serve(const std::string& extra, Error* failed = nullptr) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      port = FreePortBoth();
      auto doc = structure::ParseYAML(
          fmt::format("{{type: anytls, name: anytls-in, listen: 127.0.0.1, port: {}{}}}", port, extra));
      EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
      if (!doc) return nullptr;
      auto l = named::ParseListener(*doc);
      if (!l) {
        if (failed) *failed = l.error();
        else ADD_FAILURE() << l.error().text();
        return nullptr;
      }
      auto st = (*l)->Listen(tunnel::Tunnel());
      if (st) return *l;
      if (failed) {
        *failed = st.error();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  // Our outbound to the server; the mixed port's connections go to it.
  std::shared_ptr<outbound::AnyTLS> Outbound(const std::string& password = kPassword) {
    outbound::AnyTLSOption o;
    Error err = adapter::ProxyDecoder().Decode(
        Value::TextMap({{"name", Value::String("anytls-out")},
                        {"server", Value::String("127.0.0.1")},
                        {"port", Value::Int(port)},
                        {"password", Value::String(password)},
                        {"sni", Value::String("peer.test")},
                        {"udp", Value::Bool(true)}}),
        &o);
    EXPECT_FALSE(err) << err.text();
    auto a = outbound::NewAnyTLS(o);
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    if (!a) return nullptr;
    out = *a;
    proxy = adapter::NewProxy(out);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"ANYTLS", proxy}}, {});
    auto rule = rules::ParseRule("IN-NAME", "mixed-in", "ANYTLS", {}, nullptr);
    EXPECT_TRUE(rule);
    tunnel::UpdateRules({*rule}, {}, {});
    return out;
  }

  std::string Mixed() {
    inbound::SetAllowedIPs({netip::Prefix::Parse("0.0.0.0/0").value()});
    http_listener::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = listener_auth::Default();
    auto m = mixed_listener::NewWithConfig(cfg, tunnel::Tunnel(), {inbound::WithInName("mixed-in")});
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    if (!m) return "";
    mixed = *m;
    return mixed->Address();
  }

  std::string Url() const { return fmt::format("http://127.0.0.1:{}/index.html", nginx.port); }
  // nginx, as the outbound's destination.
  std::shared_ptr<constant::Metadata> NginxTarget() const {
    auto md = std::make_shared<constant::Metadata>();
    md->DstIP = netip::Addr::MustParse("127.0.0.1");
    md->DstPort = nginx.port;
    return md;
  }

  static inline ca::testing::Pki* pki_ = nullptr;
  TempDir dir;
  Nginx nginx;
  std::uint16_t port = 0, dns_port = 0;
  std::unique_ptr<kt::Peer> dnsmasq;
  std::shared_ptr<constant::Proxy> direct, proxy;
  std::shared_ptr<outbound::AnyTLS> out;
  std::shared_ptr<constant::InboundListener> server;
  listener::ListenerPtr mixed;
};

TEST_F(AnyTLSServerPeer, CurlThroughTheMixedPort) {
  server = Serve(users() + tlsKeys());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Address(), fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(Outbound());
  const auto addr = Mixed();
  // The large page, byte for byte, over each proxy form.
  for (const char* scheme : {"socks5h", "http"}) {
    auto r = kt::Run({"curl", "-sS", "--max-time", "60", "--noproxy", "", "-x", fmt::format("{}://{}", scheme, addr),
                      Url()});
    EXPECT_TRUE(r.ok()) << scheme << ": " << r.output.substr(0, 300);
    EXPECT_TRUE(r.output == nginx.page) << scheme << ": " << r.output.size() << " bytes";
  }
  // 200 fetches at once, each its own stream.
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "120", "--noproxy", "", "-x",
                                "socks5h://" + addr, "-Z", "--parallel-max", "200", "-w", "%{size_download}\n"};
  for (int i = 0; i < 200; ++i) {
    argv.push_back(Url());
    argv.push_back("-o");
    argv.push_back("/dev/null");
  }
  auto r = kt::Run(argv);
  EXPECT_TRUE(r.ok()) << r.output.substr(0, 300);
  int whole = 0;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (line == std::to_string(nginx.page.size())) ++whole;
  EXPECT_EQ(whole, 200) << r.output.substr(0, 300);
  EXPECT_GE(out->Client().SessionPool()->Created(), 1u);
}

TEST_F(AnyTLSServerPeer, SessionReuseAndUdp) {
  server = Serve(users() + tlsKeys());
  ASSERT_TRUE(server);
  ASSERT_TRUE(Outbound());
  const auto md = NginxTarget();
  const auto ex = io_pool().next();
  auto fetch = [&]() -> std::string {
    return RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await proxy->DialContext(Context::Background(), md);
      if (!c) co_return "dial: " + c.error().text();
      const std::string req = "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n";
      (void)co_await (*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
      std::string got;
      std::vector<std::uint8_t> b(65536);
      for (;;) {
        auto rr = co_await (*c)->Read(b);
        got.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(rr.n));
        if (rr.err) break;
      }
      (void)(*c)->Close();
      const auto at = got.find("\r\n\r\n");
      co_return at == std::string::npos ? got.substr(0, 200) : got.substr(at + 4);
    });
  };
  EXPECT_TRUE(fetch() == nginx.page);
  auto pool = out->Client().SessionPool();
  ASSERT_TRUE(kt::Eventually([&] { return pool->NumIdle() == 1; }));
  EXPECT_TRUE(fetch() == nginx.page);
  // The second stream rode the first session, and its SYNACK came.
  EXPECT_EQ(pool->Created(), 1u);
  ASSERT_TRUE(kt::Eventually([&] { return pool->NumIdle() == 1; }));
  EXPECT_EQ(pool->NumSessions(), 1u);

  // DNS to dnsmasq over UDP-over-TCP.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = dns_port;
  m->SrcIP = netip::Addr::MustParse("127.0.0.1");
  m->SrcPort = 40000;
  auto answer = RunOn(ex, [&]() -> Task<std::string> {
    auto pc = co_await proxy->ListenPacketContext(Context::Background(), m);
    if (!pc) co_return "listen: " + pc.error().text();
    std::vector<std::uint8_t> q{0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'n', 'y', 4, 't', 'e', 's', 't',
                                0, 0, 1, 0, 1};
    auto w = co_await (*pc)->WriteTo(q, std::make_shared<netip::UDPAddr>(m->DstIP, m->DstPort));
    if (w.err) co_return "write: " + w.err.text();
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    std::uint8_t b[1500];
    auto r = co_await (*pc)->ReadFrom(b);
    (void)(*pc)->Close();
    if (r.err) co_return "read: " + r.err.text();
    if (r.n < 16 || b[0] != 0x42 || !std::equal(b + r.n - 4, b + r.n, std::array<std::uint8_t, 4>{10, 1, 2, 3}.begin()))
      co_return "not the answer";
    co_return "ok from " + r.addr->String();
  });
  EXPECT_EQ(answer, fmt::format("ok from 127.0.0.1:{}", dns_port));
}

// Sessions asked for from one thread live on different io threads: a burst
// of new streams from one thread must not handshake all its sessions there.
TEST_F(AnyTLSServerPeer, SessionsSpreadOverIoThreads) {
  // With two threads the server's own pick for each stream can keep taking
  // the other one, leaving every session the same.
  // bare skip: a machine with fewer than three io threads, not a missing program
  if (io_pool().size() < 3) GTEST_SKIP() << "needs three io threads";
  server = Serve(users() + tlsKeys());
  ASSERT_TRUE(server);
  ASSERT_TRUE(Outbound());
  const auto md = NginxTarget();
  const auto ex = io_pool().next();
  // Each held open, so that the next one needs a session of its own.
  const auto threads = RunOn(ex, [&]() -> Task<std::vector<Executor>> {
    std::vector<constant::ConnPtr> held;
    std::vector<Executor> on;
    for (int i = 0; i < 4; ++i) {
      auto c = co_await proxy->DialContext(Context::Background(), md);
      if (!c) break;
      on.push_back((*c)->executor());
      held.push_back(std::move(*c));
    }
    for (auto& c : held) (void)c->Close();
    co_return on;
  });
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(out->Client().SessionPool()->Created(), 4u);
  int distinct = 0;
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (std::find(threads.begin(), threads.begin() + static_cast<std::ptrdiff_t>(i), threads[i]) ==
        threads.begin() + static_cast<std::ptrdiff_t>(i))
      ++distinct;
  EXPECT_GE(distinct, 2);
}

TEST_F(AnyTLSServerPeer, PushedSchemeAndWrongPassword) {
  const std::string scheme = "stop=3\n0=40-40\n1=300-300\n2=400-400";
  kt::LogCapture logs;
  server = Serve(users() + tlsKeys() + ", padding-scheme: " + nlohmann::json(scheme).dump());
  ASSERT_TRUE(server);
  ASSERT_TRUE(Outbound());
  const auto addr = Mixed();
  auto r = kt::Run({"curl", "-sS", "--max-time", "30", "--noproxy", "", "-x", "socks5h://" + addr, Url()});
  EXPECT_TRUE(r.output == nginx.page) << r.output.substr(0, 300);
  ASSERT_TRUE(kt::Eventually([&] { return out->Client().Padding()->load()->RawScheme() == scheme; }));
  EXPECT_EQ(logs.Count("[Update padding succeed] " + transport::anytls::Md5Hex(scheme)), 1);

  // A wrong password: the stream gets nothing and fails.
  (void)out->Close();
  ASSERT_TRUE(Outbound("not-the-password"));
  r = kt::Run({"curl", "-sS", "--max-time", "30", "--noproxy", "", "-x", "socks5h://" + addr, Url()});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.output.find(nginx.page.substr(0, 64)) == std::string::npos);
}

TEST_F(AnyTLSServerPeer, SettingsThatRefuseToListen) {
  struct Case {
    std::string extra;
    std::string error;
  } cases[] = {
      {users() + ", certificate: '', private-key: ''",
       "disallow using AnyTLS without certificates/allow-insecure config"},
      {users() + fmt::format(", certificate: {}, private-key: ''", pem(pki_->chain)),
       "disallow using AnyTLS without certificates/allow-insecure config"},
      {users() + tlsKeys() + ", padding-scheme: '0=30-30'", "incorrect padding scheme format"},
      {users() + tlsKeys() + ", padding-scheme: 'stop=3\n1=70000-70000'", "incorrect padding scheme format"},
      {users() + tlsKeys() + ", ech-key: not-a-key", "ECH keys on inbound TLS are not available in this build"},
  };
  for (const auto& c : cases) {
    Error err;
    EXPECT_FALSE(Serve(c.extra, &err));
    EXPECT_EQ(err.text(), c.error) << c.extra;
    // Nothing was left listening on the port.
    auto l = net::ListenTcp(io_pool().next(), {boost::asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(l) << c.extra;
    if (l) (void)(*l)->Close();
  }
  // Both keys are required, even empty.
  Error err;
  EXPECT_FALSE(Serve(users(), &err));
  EXPECT_FALSE(err.text().empty());
  // allow-insecure without a pair: AnyTLS over bare TCP.
  server = Serve(users() + ", certificate: '', private-key: '', allow-insecure: true");
  EXPECT_TRUE(server);
}

}  // namespace
}  // namespace drovane::anytls_listener
