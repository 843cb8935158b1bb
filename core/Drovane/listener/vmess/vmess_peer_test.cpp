// The VMess server under v2ray 4.34 as its client, through the real engine
// going DIRECT: curl through v2ray's SOCKS inbound fetches an nginx page over
// VMess with the sealed and the legacy header, on raw TCP, TLS, WebSocket and
// WebSocket in TLS; the shared HTTP layer's answers outside its routes; the
// legacy "vmess-config" key; and the settings that refuse to listen.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/dns_testutil.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "component/ca/testutil.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "listener/vmess/vmess.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/shadowsocks/peer_testutil.h"
#include "tunnel/tunnel.h"

namespace drovane::vmess_listener {
namespace {

namespace kt = kalvento::testing;
using transport::testing::FreePortBoth;
using transport::testing::Nginx;
using transport::testing::StartPeerOnFreePort;
using transport::testing::TempDir;

constexpr const char* kId = "2f7d1c36-7d5e-4c8b-9a51-3e8f0b6d4c21";

struct Case {
  const char* network;  // "tcp" or "ws"
  bool tls;
  int alter_id;
  const char* security;
  const char* name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VmessServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
    pki_ = ca::testing::MakePki().release();
  }
  static void TearDownTestSuite() {
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("v2ray", "nginx", "curl", "openssl");
    ASSERT_TRUE(nginx.Start(200000));
  }

  // A "vmess" listeners entry on a free port, listening; extra is YAML.
  std::shared_ptr<constant::InboundListener> Serve(const std::string& extra, Error* failed = nullptr) {
    Error last;
    for (int attempt = 0; attempt < 4; ++attempt) {
      port = FreePortBoth();
      auto doc = structure::ParseYAML(
          fmt::format("{{type: vmess, name: vmess-in, listen: 127.0.0.1, port: {}{}}}", port, extra));
      EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
      if (!doc) return nullptr;
      auto l = named::ParseListener(*doc);
      EXPECT_TRUE(l) << (l ? "" : l.error().text());
      if (!l) return nullptr;
      auto st = (*l)->Listen(tunnel::Tunnel());
      if (st) return *l;
      last = st.error();
      if (failed) {
        *failed = st.error();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port: " << last.text();
    return nullptr;
  }

  std::string users(int alter_id) const {
    return fmt::format(", users: [{{username: alice, uuid: {}, alterId: {}}}]", kId, alter_id);
  }
  // Inline PEM: files outside the home directory are refused.
  static std::string pem(const std::string& path) { return nlohmann::json(ca::testing::Pki::Read(path)).dump(); }
  std::string tlsKeys() const {
    return fmt::format(", certificate: {}, private-key: {}", pem(pki_->chain), pem(pki_->leaf_key));
  }

  // v2ray with a SOCKS inbound and a VMess outbound to our server.
  // With dns, a UDP forwarder on dns_in carries DNS to that port through the
  // server.
  std::unique_ptr<kt::Peer> Client(const Case& c, bool mux = false, std::uint16_t dns = 0) {
    std::string forward;
    if (dns != 0) {
      dns_in = FreePortBoth();
      forward = fmt::format(
          R"(,{{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"udp"}}}})",
          dns_in, dns);
    }
    std::string stream = fmt::format(R"("network":"{}")", c.network);
    if (std::string_view(c.network) == "ws") stream += R"(,"wsSettings":{"path":"/ws"})";
    if (c.tls) stream += R"(,"security":"tls","tlsSettings":{"serverName":"peer.test","allowInsecure":true})";
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          dir.write("client.json", fmt::format(
              R"({{"log":{{"loglevel":"warning"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"udp":true}}}}{}],
"outbounds":[{{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},
  "users":[{{"id":"{}","alterId":{},"security":"{}"}}]}}]}},"streamSettings":{{{}}},
  "mux":{{"enabled":{}}}}}]}})",
              p, forward, port, kId, c.alter_id, c.security, stream, mux ? "true" : "false"));
          return std::vector<std::string>{"v2ray", "-config", dir.file("client.json")};
        },
        kt::Proto::TCP, socks);
  }

  // A fetch that is expected to fail gets a shorter bound.
  kt::RunResult Curl(int max_seconds = 20) {
    return kt::Run({"curl", "-sS", "--max-time", std::to_string(max_seconds), "--socks5-hostname", fmt::format("127.0.0.1:{}", socks),
                    fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
  }

  static ca::testing::Pki* pki_;
  Nginx nginx;
  TempDir dir;
  std::uint16_t port = 0, socks = 0, dns_in = 0;
};

ca::testing::Pki* VmessServerPeer::pki_ = nullptr;

class VmessServerTransports : public VmessServerPeer, public ::testing::WithParamInterface<Case> {};

TEST_P(VmessServerTransports, CurlThroughV2ray) {
  const auto& c = GetParam();
  std::string extra = users(c.alter_id);
  if (std::string_view(c.network) == "ws") extra += ", ws-path: /ws";
  if (c.tls) extra += tlsKeys();
  auto l = Serve(extra);
  ASSERT_TRUE(l);
  auto v2ray = Client(c);
  ASSERT_TRUE(v2ray);
  auto page = Curl();
  EXPECT_TRUE(page.ok()) << page.output << v2ray->Output();
  EXPECT_EQ(page.output, nginx.page);
  EXPECT_TRUE(l->Close());
}

INSTANTIATE_TEST_SUITE_P(
    V2ray, VmessServerTransports,
    ::testing::Values(Case{"tcp", false, 0, "aes-128-gcm", "tcp_aead"}, Case{"tcp", false, 1, "aes-128-gcm", "tcp_legacy"},
                      Case{"tcp", false, 0, "chacha20-poly1305", "tcp_chacha"},
                      Case{"tcp", false, 4, "aes-128-cfb", "tcp_legacy_cfb"}, Case{"tcp", false, 0, "none", "tcp_none"},
                      Case{"tcp", true, 0, "aes-128-gcm", "tls_aead"}, Case{"tcp", true, 1, "aes-128-gcm", "tls_legacy"},
                      Case{"ws", false, 0, "aes-128-gcm", "ws_aead"}, Case{"ws", false, 1, "aes-128-gcm", "ws_legacy"},
                      Case{"ws", true, 0, "aes-128-gcm", "wss_aead"}),
    [](const auto& info) { return std::string(info.param.name); });

// With "mux" on, v2ray carries the fetch and DNS over UDP as sub-connections
// of one multiplexed stream; without it, DNS goes as a UDP request.
TEST_F(VmessServerPeer, MuxAndUdpThroughV2ray) {
  REQUIRE_PROGRAMS("dnsmasq", "dig");
  std::uint16_t dns_port = 0;
  auto dnsmasq = StartPeerOnFreePort(
      [](std::uint16_t p) {
        return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                        std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                        "--no-resolv", "--no-hosts", "--address=/vmess.test/10.1.2.3"};
      },
      kt::Proto::UDP, dns_port, true);
  ASSERT_TRUE(dnsmasq);
  const Case cases[] = {{"tcp", false, 0, "aes-128-gcm", "tcp"}, {"ws", true, 1, "aes-128-gcm", "wss legacy"}};
  for (const auto& c : cases) {
    for (bool mux : {true, false}) {
      SCOPED_TRACE(fmt::format("{} mux {}", c.name, mux));
      std::string extra = users(c.alter_id);
      if (std::string_view(c.network) == "ws") extra += ", ws-path: /ws";
      if (c.tls) extra += tlsKeys();
      auto l = Serve(extra);
      ASSERT_TRUE(l);
      auto v2ray = Client(c, mux, dns_port);
      ASSERT_TRUE(v2ray);
      for (int i = 0; i < 3; ++i) {
        auto page = Curl();
        EXPECT_EQ(page.output, nginx.page) << v2ray->Output();
      }
      auto dig = kt::Run({"dig", "+short", "+time=3", "+tries=3", "@127.0.0.1", "-p", std::to_string(dns_in),
                          "vmess.test", "A"});
      EXPECT_EQ(dig.output, "10.1.2.3\n") << v2ray->Output();
      EXPECT_TRUE(l->Close());
    }
  }
}

// Our own outbound against our own server, on every transport the server
// has: a page over a stream, DNS over a UDP flow (XUDP in the mux command
// or a UDP request).
TEST_F(VmessServerPeer, OwnOutboundOnEveryTransport) {
  REQUIRE_PROGRAMS("dnsmasq");
  std::uint16_t dns_port = 0;
  auto dnsmasq = StartPeerOnFreePort(
      [](std::uint16_t p) {
        return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                        std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                        "--no-resolv", "--no-hosts", "--address=/ss.test/10.1.2.3"};
      },
      kt::Proto::UDP, dns_port, true);
  ASSERT_TRUE(dnsmasq);
  struct Row {
    std::string name, server, client;
  };
  const std::string grpc_opts = ", network: grpc, grpc-opts: {grpc-service-name: tun}";
  const std::vector<Row> rows = {
      {"tcp", "", ""},
      {"tcp legacy xudp", "", ", packet-encoding: xudp"},
      {"tcp packet-address UDP", "", ", packet-addr: true"},
      {"tls", tlsKeys(), ", tls: true, skip-cert-verify: true, servername: peer.test"},
      {"ws", ", ws-path: /ws", ", network: ws, ws-opts: {path: /ws}"},
      {"ws early data", ", ws-path: /ws", ", network: ws, ws-opts: {path: /ws, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}"},
      {"wss xudp", ", ws-path: /ws" + tlsKeys(), ", network: ws, ws-opts: {path: /ws}, tls: true, skip-cert-verify: true, servername: peer.test, packet-encoding: xudp"},
      {"grpc tls", ", grpc-service-name: tun" + tlsKeys(), grpc_opts + ", tls: true, skip-cert-verify: true, servername: peer.test"},
      {"grpc and ws, grpc tls", ", ws-path: /ws, grpc-service-name: tun" + tlsKeys(), grpc_opts + ", tls: true, skip-cert-verify: true, servername: peer.test"},
      {"grpc and ws, wss", ", ws-path: /ws, grpc-service-name: tun" + tlsKeys(), ", network: ws, ws-opts: {path: /ws}, tls: true, skip-cert-verify: true, servername: peer.test"},
      {"grpc custom path", ", grpc-service-name: /custom" + tlsKeys(), ", network: grpc, grpc-opts: {grpc-service-name: /custom}, tls: true, skip-cert-verify: true, servername: peer.test"},
  };
  const auto ex = io_pool().next();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int alter = r.name.find("legacy") != std::string::npos ? 1 : 0;
    auto l = Serve(users(alter) + r.server);
    ASSERT_TRUE(l);
    auto doc = structure::ParseYAML(fmt::format(
        "{{name: own, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: {}, cipher: aes-128-gcm, udp: true{}}}",
        port, kId, alter, r.client));
    ASSERT_TRUE(doc) << doc.error().text();
    auto p = adapter::ParseProxy(*doc);
    ASSERT_TRUE(p) << p.error().text();
    auto body = kt::RunOn(ex, [&]() -> Task<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = netip::Addr::MustParse("127.0.0.1");
      m->DstPort = nginx.port;
      auto c = co_await (*p)->DialContext(Context::Background(), m);
      if (!c) co_return "dial: " + c.error().text();
      auto resp = co_await transport::testing::HttpGet(**c, "127.0.0.1");
      (void)(*c)->Close();
      co_return transport::testing::Body(resp);
    });
    EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200);
    EXPECT_TRUE(body == nginx.page);
    auto answer = outbound::testing::DnsThrough(**p, dns_port, ex);
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[7], 1) << "one answer";
    EXPECT_TRUE(l->Close());
  }
}

// A user the server does not know gets nothing.
TEST_F(VmessServerPeer, UnknownUserFetchesNothing) {
  auto l = Serve(fmt::format(", users: [{{username: bob, uuid: 9a1b7c3e-0000-4000-8000-00000000beef}}]"));
  ASSERT_TRUE(l);
  auto v2ray = Client({"tcp", false, 0, "aes-128-gcm", ""});
  ASSERT_TRUE(v2ray);
  auto page = Curl();
  EXPECT_NE(page.output, nginx.page);
}

// With a WebSocket route the port speaks HTTP only: a VMess client
// speaking raw VMess there fetches nothing, and plain HTTP clients get the
// layer's answers.
TEST_F(VmessServerPeer, HttpPortAnswers) {
  auto l = Serve(users(0) + ", ws-path: /ws");
  ASSERT_TRUE(l);
  auto raw = Client({"tcp", false, 0, "aes-128-gcm", ""});
  ASSERT_TRUE(raw);
  EXPECT_NE(Curl(3).output, nginx.page);

  const auto base = fmt::format("http://127.0.0.1:{}", port);
  auto code = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return kt::Run(argv).output;
  };
  EXPECT_EQ(code({base + "/elsewhere"}), "404");
  EXPECT_EQ(code({"-H", "X-Big: " + std::string(17 * 1024, 'a'), base + "/elsewhere"}), "431");
  // Not a WebSocket handshake: the upgrade fails and says why.
  auto failed = kt::Run({"curl", "-s", "--max-time", "10", "-w", " %{http_code}", base + "/ws"});
  EXPECT_NE(failed.output.find("websocket: the client is not using the websocket protocol"), std::string::npos)
      << failed.output;
  EXPECT_TRUE(failed.output.ends_with(" 500")) << failed.output;
  // Two requests on one connection: a small untaken body is read past.
  auto two = kt::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}%{num_connects} ", "--max-time", "10",
                      "--data", "small body", base + "/a", "--next", "-o", "/dev/null", "-w", "%{http_code}%{num_connects}",
                      base + "/b"});
  EXPECT_EQ(two.output, "4041 4040");
}

// Settings that refuse to listen, and the ones that are taken.
TEST_F(VmessServerPeer, SettingsTable) {
  struct Row {
    std::string extra;
    std::string error;  // empty: listens
  };
  const std::vector<Row> rows = {
      {users(0) + ", ech-key: not-a-key", ""},  // without a certificate: ignored
      {users(0) + tlsKeys() + ", ech-key: not-a-key", "ECH keys on inbound TLS are not available in this build"},
      {users(0) + tlsKeys() + ", reality-config: {dest: a.test:443, private-key: x, short-id: [''], server-names: [a.test]}",
       "certificate is unavailable in reality"},
      {users(0) + ", client-auth-type: request, reality-config: {dest: a.test:443, private-key: x, short-id: [''], server-names: [a.test]}",
       "client-auth is unavailable in reality"},
      {users(0) + ", reality-config: {dest: a.test:443, private-key: x, short-id: [''], server-names: [a.test]}",
       "decode private key: illegal base64 data at input byte 0"},
      {users(0) + ", reality-config: {dest: a.test:443, private-key: AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA, "
                  "short-id: [ab], server-names: [a.test]}",
       ""},
      {users(0) + ", ws-path: ws", "http: invalid pattern \"ws\""},
      {", users: [{username: a, uuid: " + std::string(kId) + ", alterId: 600}, {username: b, uuid: b, alterId: 600}]",
       "vmess: legacy users need 289682 keys, more than 262144"},
      {", users: [{username: n, uuid: not-a-uuid}]", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.extra);
    Error err;
    auto l = Serve(r.extra, &err);
    if (r.error.empty()) {
      ASSERT_TRUE(l) << err.text();
      EXPECT_TRUE(l->Close());
    } else {
      EXPECT_FALSE(l);
      EXPECT_EQ(err.text(), r.error);
    }
  }
}

// client-auth-cert alone: a client without a certificate fails the handshake.
TEST_F(VmessServerPeer, ClientAuthCertAloneRequiresOne) {
  auto l = Serve(users(0) + tlsKeys() + fmt::format(", client-auth-cert: {}", pem(pki_->root)));
  ASSERT_TRUE(l);
  auto v2ray = Client({"tcp", true, 0, "aes-128-gcm", ""});
  ASSERT_TRUE(v2ray);
  EXPECT_NE(Curl().output, nginx.page);
}

// A second address that cannot be opened closes the first.
TEST_F(VmessServerPeer, SecondAddressFailingClosesTheFirst) {
  const auto first = FreePortBoth();
  // nginx holds the second.
  auto doc = structure::ParseYAML(
      fmt::format("{{type: vmess, name: v, listen: 127.0.0.1, port: '{},{}'{}}}", first, nginx.port, users(0)));
  ASSERT_TRUE(doc);
  auto l = named::ParseListener(*doc);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_FALSE((*l)->Listen(tunnel::Tunnel()));
  auto probe = kt::Run({"curl", "-s", "--max-time", "3", fmt::format("http://127.0.0.1:{}/", first)});
  EXPECT_FALSE(probe.ok()) << "the first port is closed again";
}

// The legacy key: one user with alterId 1 named by the URL, inbound name
// "DEFAULT-VMESS".
TEST_F(VmessServerPeer, VmessConfigServesLegacyClients) {
  kt::LogCapture logs;
  port = FreePortBoth();
  const auto url = fmt::format("vmess://alice:{}@127.0.0.1:{}", kId, port);
  listener::ReCreateVmess(url, tunnel::Tunnel());
  ASSERT_EQ(logs.Count("Vmess proxy listening at: "), 1);
  listener::ReCreateVmess(url, tunnel::Tunnel());
  EXPECT_EQ(logs.Count("Vmess proxy listening at: "), 1) << "kept";
  auto v2ray = Client({"tcp", false, 1, "aes-128-gcm", ""});
  ASSERT_TRUE(v2ray);
  auto page = Curl();
  EXPECT_EQ(page.output, nginx.page) << v2ray->Output();
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kId), std::string::npos) << line;
  listener::ReCreateVmess("", tunnel::Tunnel());
  EXPECT_NE(Curl().output, nginx.page) << "closed";
}

}  // namespace
}  // namespace drovane::vmess_listener
