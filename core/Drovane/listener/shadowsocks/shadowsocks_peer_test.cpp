// The Shadowsocks server under shadowsocks-libev's clients, through the
// real engine going DIRECT: ss-local fetches an nginx page with curl,
// ss-tunnel carries DNS to dnsmasq over UDP, for the AEAD ciphers on the
// service and the stream ciphers on the fallback, behind simple-obfs, and
// from the legacy "ss-config" key; and kcptun-client in front of the
// "kcp-tun" server, also behind a UDP relay that drops 2 % each way.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/structure/value.h"
#include "listener/shadowsocks/plugin_carrier_testutil.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/udp_impair.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/tunnel.h"

namespace drovane::ss_listener {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;
using transport::testing::Nginx;
using transport::testing::FreePortBoth;
using transport::testing::StartPeerOnFreePort;

std::string joined(kt::LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.Lines()) out += l + "\n";
  return out;
}

constexpr const char* kPassword = "server-password";

class ShadowsocksServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
  }
  static void TearDownTestSuite() {
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("ss-local", "ss-tunnel", "nginx", "dnsmasq", "curl", "dig");
    ASSERT_TRUE(nginx.Start(200000));
    dnsmasq = transport::testing::StartDnsmasq(dns_port, "ss.test", "10.1.2.3");
    ASSERT_TRUE(dnsmasq);
  }

  // A "shadowsocks" listeners entry on a free port, listening.
  std::shared_ptr<constant::InboundListener> Serve(const std::string& cipher, const std::string& extra = "") {
    for (int attempt = 0; attempt < 4; ++attempt) {
      port = FreePortBoth();
      auto doc = structure::ParseYAML(fmt::format(
          "{{type: shadowsocks, name: ss-in, listen: 127.0.0.1, port: {}, password: {}, cipher: {}{}}}", port,
          kPassword, cipher, extra));
      EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
      if (!doc) return nullptr;
      auto l = named::ParseListener(*doc);
      EXPECT_TRUE(l) << (l ? "" : l.error().text());
      if (!l) return nullptr;
      if (auto st = (*l)->Listen(tunnel::Tunnel()); st) return *l;
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  // ss-local in front of the server; its SOCKS port in socks.
  std::unique_ptr<kt::Peer> Local(const std::string& method, const std::vector<std::string>& extra = {}) {
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          std::vector<std::string> argv{"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                        std::to_string(p), "-b", "127.0.0.1", "-k", kPassword, "-m", method};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return argv;
        },
        kt::Proto::TCP, socks);
  }

  // ss-local starts its plugin once it listens itself: the plugin, its
  // child, is ready when it holds the port ss-local gave it (SS_LOCAL_PORT
  // in its environment).
  static bool WaitPlugin(const kt::Peer& local) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    const std::string self = std::to_string(local.pid());
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream children("/proc/" + self + "/task/" + self + "/children");
      for (pid_t child; children >> child;) {
        std::ifstream env("/proc/" + std::to_string(child) + "/environ");
        for (std::string var; std::getline(env, var, '\0');) {
          if (!var.starts_with("SS_LOCAL_PORT=")) continue;
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          return kt::WaitPort(child, kt::Proto::TCP, static_cast<std::uint16_t>(std::stoi(var.substr(14))), left);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  kt::RunResult Curl() {
    return kt::Run({"curl", "-sS", "--max-time", "20", "--socks5-hostname", fmt::format("127.0.0.1:{}", socks),
                    fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
  }

  Nginx nginx;
  std::unique_ptr<kt::Peer> dnsmasq;
  std::uint16_t dns_port = 0, port = 0, socks = 0;
};

class ShadowsocksServerMethods : public ShadowsocksServerPeer, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShadowsocksServerMethods, CurlAndDigThroughSsLocal) {
  auto l = Serve(GetParam());
  ASSERT_TRUE(l);
  auto local = Local(GetParam());
  ASSERT_TRUE(local);
  auto page = Curl();
  EXPECT_TRUE(page.ok()) << page.output << local->Output();
  EXPECT_EQ(page.output, nginx.page);

  std::uint16_t dns_local = 0;
  auto fwd = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        return std::vector<std::string>{"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                        std::to_string(p), "-b", "127.0.0.1", "-k", kPassword, "-m", GetParam(), "-u",
                                        "-L", fmt::format("127.0.0.1:{}", dns_port)};
      },
      // ss-tunnel with -u listens on the port for TCP too.
      kt::Proto::UDP, dns_local, /*both=*/true);
  ASSERT_TRUE(fwd);
  auto dig = kt::Run({"dig", "+short", "+time=3", "+tries=3", "@127.0.0.1", "-p", std::to_string(dns_local),
                      "ss.test", "A"});
  EXPECT_TRUE(dig.ok()) << dig.output << fwd->Output();
  EXPECT_EQ(dig.output, "10.1.2.3\n") << fwd->Output();
  EXPECT_TRUE(l->Close());
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksServerMethods,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305", "rc4-md5", "aes-256-cfb"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

struct KcpCase {
  const char* name;
  const char* crypt;
  int ds, ps;
  bool nocomp;
  int smuxver;
  double loss;  // each way, through a relay
};

class ShadowsocksServerKcp : public ShadowsocksServerPeer, public ::testing::WithParamInterface<KcpCase> {};

// kcptun-client in front of the "kcp-tun" server, ss-local in front of it:
// the tunnel's UDP socket carries the streams and no TCP listener opens.
TEST_P(ShadowsocksServerKcp, CurlThroughKcptunClient) {
  REQUIRE_PROGRAMS("kcptun-client");
  const auto& tc = GetParam();
  // FEC off is a negative count: zero reads as the default.
  auto l = Serve("aes-128-gcm",
                 fmt::format(", udp: false, kcp-tun: {{enable: true, key: kcp-secret, crypt: {}, datashard: {}, "
                             "parityshard: {}, nocomp: {}, smuxver: {}}}",
                             tc.crypt, tc.ds ? tc.ds : -1, tc.ps ? tc.ps : -1, tc.nocomp, tc.smuxver));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Address().find(","), std::string::npos) << "one UDP socket, no TCP listener: " << l->Address();
  std::unique_ptr<kt::UdpImpairRelay> relay;
  if (tc.loss > 0) relay = std::make_unique<kt::UdpImpairRelay>(port, kt::Impairment{.loss = tc.loss},
                                                                 kt::Impairment{.loss = tc.loss}, 5);
  const std::uint16_t to = relay ? relay->port() : port;
  std::uint16_t kcp_local = 0;
  auto kcp = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        std::vector<std::string> argv{"kcptun-client", "-r", fmt::format("127.0.0.1:{}", to), "-l",
                                      fmt::format("127.0.0.1:{}", p), "--key", "kcp-secret", "--crypt", tc.crypt,
                                      "--ds", std::to_string(tc.ds), "--ps", std::to_string(tc.ps), "--smuxver",
                                      std::to_string(tc.smuxver), "--quiet"};
        if (tc.nocomp) argv.push_back("--nocomp");
        return argv;
      },
      kt::Proto::TCP, kcp_local);
  ASSERT_TRUE(kcp);
  auto local = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        return std::vector<std::string>{"ss-local", "-s", "127.0.0.1", "-p", std::to_string(kcp_local), "-l",
                                        std::to_string(p), "-b", "127.0.0.1", "-k", kPassword, "-m", "aes-128-gcm"};
      },
      kt::Proto::TCP, socks);
  ASSERT_TRUE(local);
  for (int i = 0; i < 2; ++i) {
    auto page = Curl();
    EXPECT_TRUE(page.ok()) << page.output << kcp->Output();
    EXPECT_TRUE(page.output == nginx.page) << page.output.size();
  }
  if (relay) {
    EXPECT_GT(relay->dropped(), 0u);
  }
  EXPECT_TRUE(l->Close());
}

// Each crypt at each loss; FEC, compression and the smux version each
// take both values at each loss.
INSTANTIATE_TEST_SUITE_P(Settings, ShadowsocksServerKcp,
                         ::testing::Values(KcpCase{"aes", "aes", 10, 3, false, 1, 0},
                                           KcpCase{"aes128_nofec_v2", "aes-128", 0, 0, true, 2, 0},
                                           KcpCase{"salsa20", "salsa20", 10, 3, true, 1, 0},
                                           KcpCase{"blowfish", "blowfish", 0, 0, false, 2, 0},
                                           KcpCase{"none", "none", 10, 3, false, 1, 0},
                                           KcpCase{"aes_nofec_v2_loss", "aes", 0, 0, true, 2, 0.02},
                                           KcpCase{"aes128_loss", "aes-128", 10, 3, false, 1, 0.02},
                                           KcpCase{"salsa20_nofec_loss", "salsa20", 0, 0, false, 2, 0.02},
                                           KcpCase{"blowfish_v2_loss", "blowfish", 10, 3, true, 2, 0.02},
                                           KcpCase{"none_loss", "none", 10, 3, true, 1, 0.02}),
                         [](const auto& info) { return std::string(info.param.name); });

// simple-obfs in front: obfs-local's http and tls disguises.
TEST_F(ShadowsocksServerPeer, ObfsLocalHttpAndTls) {
  REQUIRE_PROGRAMS("obfs-local");
  for (const char* mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    auto l = Serve("aes-128-gcm", fmt::format(", simple-obfs: {{enable: true, mode: {}}}", mode));
    ASSERT_TRUE(l);
    auto local = Local("aes-128-gcm", {"--plugin", "obfs-local", "--plugin-opts",
                                       fmt::format("obfs={};obfs-host=www.example.com", mode)});
    ASSERT_TRUE(local);
    ASSERT_TRUE(WaitPlugin(*local)) << local->Output();
    auto page = Curl();
    EXPECT_TRUE(page.ok()) << page.output << local->Output();
    EXPECT_EQ(page.output, nginx.page);
    EXPECT_TRUE(l->Close());
  }
}

// The legacy key builds the same server, kept while its text stays the same.
TEST_F(ShadowsocksServerPeer, SsConfigServesTheSame) {
  kt::LogCapture logs;
  port = FreePortBoth();
  const auto url = fmt::format("ss://aes-128-gcm:{}@127.0.0.1:{}", kPassword, port);
  listener::ReCreateShadowSocks(url, tunnel::Tunnel());
  ASSERT_EQ(logs.Count("ShadowSocks proxy listening at: "), 1) << joined(logs);
  listener::ReCreateShadowSocks(url, tunnel::Tunnel());
  EXPECT_EQ(logs.Count("ShadowSocks proxy listening at: "), 1) << "kept";
  EXPECT_EQ(joined(logs).find(kPassword), std::string::npos) << "no password in the log";
  auto local = Local("aes-128-gcm");
  ASSERT_TRUE(local);
  auto page = Curl();
  EXPECT_TRUE(page.ok()) << page.output << local->Output();
  EXPECT_EQ(page.output, nginx.page);
  listener::ReCreateShadowSocks("", tunnel::Tunnel());
  EXPECT_FALSE(Curl().ok()) << "closed";
}

// The stream handling alone, behind a carrier the server kinds' own code
// serves: v2ray-plugin's TLS, WebSocket and multiplexing frames, as
// ss-local with the plugin speaks them. Each fetch is a sub-connection of
// its own in the plugin's one carrier, and the carrier ends with ss-local;
// a client with another password gets nothing.
TEST_F(ShadowsocksServerPeer, StreamServerBehindV2rayPluginCarrier) {
  REQUIRE_PROGRAMS("ss-v2ray-plugin", "openssl");
  const std::string dir = ::testing::TempDir() + "ss-v2ray-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  ASSERT_TRUE(kt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=peer.test", "-addext",
                       "subjectAltName=DNS:peer.test"})
                  .ok());
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  ShadowsocksServer cfg;
  cfg.Enable = true;
  cfg.Password = kPassword;
  cfg.Cipher = "aes-256-gcm";
  auto streams = NewStreamServer(tunnel::Tunnel(), {}, cfg);
  ASSERT_TRUE(streams) << streams.error().text();
  listener::ListenerPtr accepts;
  for (int attempt = 0; attempt < 4 && !accepts; ++attempt) {
    port = FreePortBoth();
    auto l = testing::ServePluginCarrier(*streams, port, read(cert), read(key), "/v2");
    if (l) accepts = *l;
  }
  ASSERT_TRUE(accepts) << "no free port";
  const std::vector<std::string> plugin = {"--plugin", "ss-v2ray-plugin", "--plugin-opts",
                                           fmt::format("tls;host=peer.test;path=/v2;cert={};loglevel=none", cert)};
  {
    auto local = Local("aes-256-gcm", plugin);
    ASSERT_TRUE(local);
    ASSERT_TRUE(WaitPlugin(*local)) << local->Output();
    for (int i = 0; i < 3; ++i) {
      auto page = Curl();
      ASSERT_TRUE(page.ok()) << page.output << local->Output();
      EXPECT_EQ(page.output, nginx.page) << "fetch " << i;
    }
  }
  {
    std::vector<std::string> wrong = {"-k", "another-password"};
    wrong.insert(wrong.end(), plugin.begin(), plugin.end());
    auto local = StartPeerOnFreePort(
        [&](std::uint16_t p) {
          std::vector<std::string> argv{"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                        std::to_string(p), "-b", "127.0.0.1", "-m", "aes-256-gcm"};
          argv.insert(argv.end(), wrong.begin(), wrong.end());
          return argv;
        },
        kt::Proto::TCP, socks);
    ASSERT_TRUE(local);
    ASSERT_TRUE(WaitPlugin(*local)) << local->Output();
    auto page = Curl();
    EXPECT_FALSE(page.ok()) << page.output;
    EXPECT_EQ(page.output.find(nginx.page), std::string::npos);
  }
  EXPECT_TRUE(accepts->Close());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace drovane::ss_listener
