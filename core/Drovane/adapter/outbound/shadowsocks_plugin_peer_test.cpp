// The "ss" kind with its plugins against their own server sides:
// ss-server behind obfs-server (simple-obfs, modes http and tls) and behind
// the v2ray-plugin server (WebSocket with multiplexing, also over TLS from a
// test authority), and through Debian's kcptun-server (the "kcptun" plugin),
// also behind a UDP relay that drops 2 % of the datagrams, where FEC
// must save retransmissions.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "constant/metadata.h"
#include "testing/task.h"
#include "testing/udp_impair.h"
#include "transport/internal/io.h"
#include "transport/kcptun/session.h"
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

// Each crypt at each loss; FEC, compression and the smux version each
// take both values at each loss.
INSTANTIATE_TEST_SUITE_P(
    Settings, SsKcptunPeer,
    ::testing::Values(KcpCase{"aes", "aes", 10, 3, false, 1, 0}, KcpCase{"aes128_nofec_v2", "aes-128", 0, 0, true, 2, 0},
                      KcpCase{"salsa20", "salsa20", 10, 3, true, 2, 0},
                      KcpCase{"blowfish_nofec", "blowfish", 0, 0, false, 1, 0},
                      KcpCase{"none_v2", "none", 10, 3, false, 2, 0}, KcpCase{"aes_loss", "aes", 10, 3, false, 1, 0.02},
                      KcpCase{"aes128_v2_loss", "aes-128", 10, 3, true, 2, 0.02},
                      KcpCase{"salsa20_nofec_loss", "salsa20", 0, 0, false, 1, 0.02},
                      KcpCase{"blowfish_v2_loss", "blowfish", 10, 3, false, 2, 0.02},
                      KcpCase{"none_nofec_loss", "none", 0, 0, true, 2, 0.02},
                      KcpCase{"aes_nofec_loss", "aes", 0, 0, true, 2, 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

// A TCP peer that reads one connection until it has `want` bytes, then
// answers "ok" and closes.
class Sink {
 public:
  explicit Sink(std::size_t want) : want_(want) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::vector<char> b(65536);
      std::size_t got = 0;
      while (got < want_) {
        const auto n = ::read(c, b.data(), b.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got >= want_) (void)!::write(c, "ok", 2);
      ::close(c);
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept still waiting
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::size_t want_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class SsKcptunLoss : public ::testing::Test, protected SsPeers {};

// At 2 % loss each way, kcptun-server rebuilds most of what we lose with
// FEC 10/3, so our side fast-retransmits fewer segments than with FEC off
// (a time-out may be a stall of either end, not a loss). Both
// ends flush every 200 ms so that a loaded machine's stalls do not pass for
// losses. Acknowledgements go at once, and fast retransmit waits for 20
// later ones: more than a 13-shard group, so that a loss the parity can
// rebuild is rebuilt before it is sent again.
TEST_F(SsKcptunLoss, FecSavesRetransmissionsAgainstKcptunServer) {
  REQUIRE_PROGRAMS("ss-server", "kcptun-server", "nginx", "dnsmasq");
  ASSERT_TRUE(StartPeers("aes-128-gcm"));
  constexpr std::size_t kUpload = 1 << 20;
  std::vector<std::uint8_t> data(kUpload);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  // A stall beyond the time-out sends the whole window again: such rounds
  // only add, so each setting counts its fewest of three.
  std::uint64_t fewest[2] = {~0ull, ~0ull};
  for (int fec = 0; fec < 2; ++fec) {
    SCOPED_TRACE(fec ? "FEC 10/3" : "FEC off");
    std::uint16_t port = 0;
    auto kcp = StartPeerOnFreePort(
        [&](std::uint16_t p) {
          return std::vector<std::string>{
              "kcptun-server", "-l", fmt::format("127.0.0.1:{}", p), "-t", fmt::format("127.0.0.1:{}", ss_port),
              "--key", "kcp-secret", "--ds", fec ? "10" : "0", "--ps", fec ? "3" : "0", "--nocomp", "--mode",
              "manual", "--nodelay", "0", "--interval", "200", "--resend", "20", "--nc", "1", "--acknodelay",
              "--quiet"};
        },
        Proto::UDP, port);
    ASSERT_TRUE(kcp);
    for (int round = 0; round < 3; ++round) {
      // A relay serves the first address that sends to it: one per session.
      kalvento::testing::UdpImpairRelay relay(port, {.loss = 0.02}, {.loss = 0.02}, 11 + round);
      // The adapter itself: its tunnel client's session is read below.
      ShadowSocksOption o;
      o.Name = "ss-kcp";
      o.Server = "127.0.0.1";
      o.Port = relay.port();
      o.Cipher = "aes-128-gcm";
      o.Password = kPeerPassword;
      o.Plugin = "kcptun";
      o.PluginOpts = {{"key", Value::String("kcp-secret")},   {"datashard", Value::Int(fec ? 10 : -1)},
                      {"parityshard", Value::Int(fec ? 3 : -1)}, {"nocomp", Value::Bool(true)},
                      {"mode", Value::String("manual")},      {"interval", Value::Int(200)},
                      {"resend", Value::Int(20)},             {"nc", Value::Int(1)},
                      {"acknodelay", Value::Bool(true)}};
      auto made = NewShadowSocks(o);
      ASSERT_TRUE(made) << made.error().text();
      std::shared_ptr<ShadowSocks> ss = *made;
      Sink sink(kUpload);
      const auto answer = RunOn(io_pool().next(), [&]() -> Task<std::string> {
        auto c = co_await ss->DialContext(Context::Background(), PluginDst(sink.port()));
        if (!c) co_return "dial: " + c.error().text();
        auto st = co_await transport::WriteAll(**c, data);
        if (!st) co_return "write: " + st.error().text();
        std::vector<std::uint8_t> ok(2);
        st = co_await transport::ReadFull(**c, ok);
        (void)(*c)->Close();
        if (!st) co_return "read: " + st.error().text();
        co_return std::string(ok.begin(), ok.end());
      });
      EXPECT_EQ(answer, "ok") << kcp->Output();
      EXPECT_GT(relay.dropped(), 0u);
      ASSERT_TRUE(ss->KcptunClient());
      const auto sessions = ss->KcptunClient()->KcpSessions();
      ASSERT_EQ(sessions.size(), 1u);
      auto session = std::dynamic_pointer_cast<transport::kcptun::UDPSession>(sessions[0]);
      ASSERT_TRUE(session);
      fewest[fec] = std::min(fewest[fec], session->FastRetransmits());
      (void)ss->Close();
    }
  }
  EXPECT_LT(fewest[1], fewest[0]) << "FEC off " << fewest[0] << ", FEC 10/3 " << fewest[1];
}

}  // namespace
}  // namespace drovane::outbound
