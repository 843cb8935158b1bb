// The "ss" kind with its plugins against their own server sides:
// ss-server behind obfs-server (simple-obfs, modes http and tls) and behind
// the v2ray-plugin server (WebSocket with multiplexing, also over TLS from a
// test authority), and through Debian's kcptun-server (the "kcptun" plugin),
// also behind a UDP relay that drops 2 % of the datagrams.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "constant/metadata.h"
#include "testing/task.h"
#include "testing/udp_impair.h"
#include "transport/internal/peers_testutil.h"
#include "transport/shadowsocks/peer_testutil.h"

namespace drovane::outbound {
namespace {

using namespace transport::testing;
using namespace transport::shadowsocks::testing;
using kalvento::testing::RunOn;
using structure::Value;

std::shared_ptr<constant::Metadata> PluginDst(std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// A proxy entry for ss-server's password and method through port, with a plugin.
Result<std::shared_ptr<constant::Proxy>> PluginProxy(std::uint16_t port, const char* plugin,
                                                     std::vector<std::pair<std::string, Value>> opts) {
  return adapter::ParseProxy(Value::TextMap({{"name", Value::String("ss-plugin")},
                                             {"type", Value::String("ss")},
                                             {"server", Value::String("127.0.0.1")},
                                             {"port", Value::Int(port)},
                                             {"cipher", Value::String("aes-128-gcm")},
                                             {"password", Value::String(kPeerPassword)},
                                             {"plugin", Value::String(plugin)},
                                             {"plugin-opts", Value::TextMap(std::move(opts))}}));
}

// Fetches nginx's page n times, one connection after another.
void FetchPages(const std::shared_ptr<constant::Proxy>& proxy, const Nginx& nginx, int n, const Peer& server) {
  const auto ex = io_pool().next();
  for (int i = 0; i < n; ++i) {
    auto body = RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await proxy->DialContext(Context::Background(), PluginDst(nginx.port));
      if (!c) co_return "dial: " + c.error().text();
      auto resp = co_await HttpGet(**c, "127.0.0.1");
      (void)(*c)->Close();
      co_return Body(resp);
    });
    EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200) << "\n" << server.Output();
    EXPECT_TRUE(body == nginx.page);
  }
}

class SsObfsPeer : public ::testing::TestWithParam<const char*>, protected SsPeers {};

TEST_P(SsObfsPeer, FetchesPagesThroughObfsServer) {
  REQUIRE_PROGRAMS("ss-server", "obfs-server", "nginx", "dnsmasq");
  ASSERT_TRUE(StartPeers("aes-128-gcm"));
  std::uint16_t obfs_port = 0;
  auto obfs = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        return std::vector<std::string>{"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(p), "--obfs",
                                        GetParam(), "-r", fmt::format("127.0.0.1:{}", ss_port)};
      },
      Proto::TCP, obfs_port);
  ASSERT_TRUE(obfs);
  auto proxy = PluginProxy(obfs_port, "obfs", {{"mode", Value::String(GetParam())}, {"host", Value::String("a.test")}});
  ASSERT_TRUE(proxy) << proxy.error().text();
  FetchPages(*proxy, nginx, 3, *obfs);
}

INSTANTIATE_TEST_SUITE_P(Modes, SsObfsPeer, ::testing::Values("http", "tls"),
                         [](const auto& info) { return std::string(info.param); });

struct V2rayCase {
  const char* name;
  bool tls;
  bool mux;
};

class SsV2rayPluginPeer : public ::testing::TestWithParam<V2rayCase>, protected SsPeers {
 protected:
  static void SetUpTestSuite() { pki_ = ca::testing::MakePki().release(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void TearDown() override { ca::ResetCertificate(); }
  static inline ca::testing::Pki* pki_ = nullptr;
};

TEST_P(SsV2rayPluginPeer, FetchesPagesThroughThePluginServer) {
  REQUIRE_PROGRAMS("ss-server", "ss-v2ray-plugin", "nginx", "dnsmasq");
  const auto& tc = GetParam();
  ASSERT_TRUE(StartPeers("aes-128-gcm"));
  std::uint16_t port = 0;
  auto plugin = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        std::vector<std::string> argv{"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
                                      std::to_string(p), "-remoteAddr", "127.0.0.1", "-remotePort",
                                      std::to_string(ss_port), "-path", "/v2", "-loglevel", "none"};
        if (tc.tls) argv.insert(argv.end(), {"-tls", "-host", "peer.test", "-cert", pki_->chain, "-key", pki_->leaf_key});
        return argv;
      },
      Proto::TCP, port);
  ASSERT_TRUE(plugin);
  if (tc.tls) {
    ASSERT_NE(pki_, nullptr);
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(ca::testing::Pki::Read(pki_->root)));
  }
  auto proxy = PluginProxy(port, "v2ray-plugin",
                           {{"mode", Value::String("websocket")},
                            {"host", Value::String("peer.test")},
                            {"path", Value::String("/v2")},
                            {"tls", Value::Bool(tc.tls)},
                            {"mux", Value::Bool(tc.mux)}});
  ASSERT_TRUE(proxy) << proxy.error().text();
  FetchPages(*proxy, nginx, 3, *plugin);
}

INSTANTIATE_TEST_SUITE_P(Transports, SsV2rayPluginPeer,
                         // This server reads multiplexing frames only, so mux stays on.
                         ::testing::Values(V2rayCase{"ws_mux", false, true}, V2rayCase{"tls_mux", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KcpCase {
  const char* name;
  const char* crypt;
  int ds, ps;
  bool nocomp;
  int smuxver;
  double loss;
};

class SsKcptunPeer : public ::testing::TestWithParam<KcpCase>, protected SsPeers {};

TEST_P(SsKcptunPeer, FetchesPagesThroughKcptunServer) {
  REQUIRE_PROGRAMS("ss-server", "kcptun-server", "nginx", "dnsmasq");
  const auto& tc = GetParam();
  ASSERT_TRUE(StartPeers("aes-128-gcm"));
  std::uint16_t port = 0;
  auto kcp = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        std::vector<std::string> argv{"kcptun-server", "-l", fmt::format("127.0.0.1:{}", p), "-t",
                                      fmt::format("127.0.0.1:{}", ss_port), "--key", "kcp-secret", "--crypt",
                                      tc.crypt, "--ds", std::to_string(tc.ds), "--ps", std::to_string(tc.ps),
                                      "--smuxver", std::to_string(tc.smuxver), "--quiet"};
        if (tc.nocomp) argv.push_back("--nocomp");
        return argv;
      },
      Proto::UDP, port);
  ASSERT_TRUE(kcp);
  std::unique_ptr<kalvento::testing::UdpImpairRelay> relay;
  if (tc.loss > 0) relay = std::make_unique<kalvento::testing::UdpImpairRelay>(
      port, kalvento::testing::Impairment{.loss = tc.loss}, kalvento::testing::Impairment{.loss = tc.loss}, 3);
  // FEC off is a negative count: zero reads as the default.
  auto proxy = PluginProxy(relay ? relay->port() : port, "kcptun",
                           {{"key", Value::String("kcp-secret")},
                            {"crypt", Value::String(tc.crypt)},
                            {"datashard", Value::Int(tc.ds ? tc.ds : -1)},
                            {"parityshard", Value::Int(tc.ps ? tc.ps : -1)},
                            {"nocomp", Value::Bool(tc.nocomp)},
                            {"smuxver", Value::Int(tc.smuxver)}});
  ASSERT_TRUE(proxy) << proxy.error().text();
  FetchPages(*proxy, nginx, 3, *kcp);
  if (relay) {
    EXPECT_GT(relay->dropped(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SsKcptunPeer,
    ::testing::Values(KcpCase{"aes", "aes", 10, 3, false, 1, 0}, KcpCase{"aes128_nofec_v2", "aes-128", 0, 0, true, 2, 0},
                      KcpCase{"salsa20", "salsa20", 10, 3, true, 2, 0},
                      KcpCase{"blowfish_nofec", "blowfish", 0, 0, false, 1, 0},
                      KcpCase{"none_v2", "none", 10, 3, false, 2, 0}, KcpCase{"aes_loss", "aes", 10, 3, false, 1, 0.02},
                      KcpCase{"aes_nofec_loss", "aes", 0, 0, true, 2, 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovane::outbound
