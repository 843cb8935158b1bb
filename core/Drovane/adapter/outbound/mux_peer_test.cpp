// The multiplexer of a proxy's "smux" option against our own Shadowsocks,
// VMess and Trojan servers, through the real engine: curl sends 200
// transfers at once through a mixed port and dig asks dnsmasq over UDP
// through a tunnel port, both routed to the multiplexed proxy, for smux,
// yamux and h2mux with padding off and on; then what "statistic" and
// "only-tcp" change.

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/inbound/inbound.h"
#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/testutil.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"
#include "rules/rules.h"
#include "rules/wrapper/wrapper.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace drovane::outbound {
namespace {

namespace kt = kalvento::testing;
using transport::testing::FreePortBoth;
using transport::testing::Nginx;

constexpr const char* kPassword = "mux-server-password";
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr int kTransfers = 200;

class MuxPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = ca::testing::MakePki().release();
    // Thousands of connections: a line each would be most of the work.
    log::SetLevel(log::LogLevel::Warning);
  }
  static void TearDownTestSuite() {
    log::SetLevel(log::LogLevel::Info);
    Route(nullptr);
    tunnel::OnSuspend();
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl", "dnsmasq", "dig");
    Route(nullptr);
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    auto rule = [](const char* tp, const char* payload, const char* target) {
      return std::static_pointer_cast<constant::Rule>(
          rules::wrapper::NewRuleWrapper(rules::ParseRule(tp, payload, target, {}, nullptr).value()));
    };
    tunnel::UpdateRules({rule("IN-NAME", "mux-front", "OUT"), rule("IN-NAME", "mux-dns", "OUT"),
                         rule("MATCH", "", "DIRECT")},
                        {}, {});
    tunnel::OnRunning();
    // Mixed listeners serve only clients inside the LAN allow list.
    inbound::SetAllowedIPs({netip::Prefix::Parse("127.0.0.0/8").value()});
    ASSERT_TRUE(nginx.Start(2000));
    dnsmasq = transport::testing::StartDnsmasq(dns_port, "mux.test", "10.1.2.3");
    ASSERT_TRUE(dnsmasq);
    const std::string tls = fmt::format(", certificate: {}, private-key: {}", pem(pki_->chain), pem(pki_->leaf_key));
    ss_in = Serve("{{type: shadowsocks, name: ss-in, listen: 127.0.0.1, port: {}, password: {}, cipher: aes-128-gcm}}",
                  ss_port, kPassword);
    vmess_in = Serve("{{type: vmess, name: vmess-in, listen: 127.0.0.1, port: {}, users: [{{username: u, uuid: {}}}]}}",
                     vmess_port, kUUID);
    trojan_in = Serve(
        "{{type: trojan, name: trojan-in, listen: 127.0.0.1, port: {}, users: [{{username: u, password: {}}}]" + tls +
            "}}",
        trojan_port, kPassword);
    front = Serve("{{type: mixed, name: mux-front, listen: 127.0.0.1, port: {}}}", front_port);
    dns_in = Serve("{{type: tunnel, name: mux-dns, listen: 127.0.0.1, port: {}, network: [udp], target: 127.0.0.1:" +
                       std::to_string(dns_port) + "}}",
                   dns_in_port);
    ASSERT_TRUE(ss_in && vmess_in && trojan_in && front && dns_in);
  }
  void TearDown() override {
    Route(nullptr);
    inbound::SetAllowedIPs({});
    for (auto* l : {&ss_in, &vmess_in, &trojan_in, &front, &dns_in}) {
      if (*l) {
        EXPECT_TRUE((*l)->Close());
      }
    }
  }

  static std::string pem(const std::string& path) { return nlohmann::json(ca::testing::Pki::Read(path)).dump(); }

  // A listeners entry on a free port, listening; "{}" in yaml is the port,
  // a second "{}" arg.
  std::shared_ptr<constant::InboundListener> Serve(const std::string& yaml, std::uint16_t& port,
                                                   const std::string& arg = "") {
    for (int attempt = 0; attempt < 4; ++attempt) {
      port = FreePortBoth();
      auto doc = structure::ParseYAML(fmt::format(fmt::runtime(yaml), port, arg));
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

  // OUT, where both fronts go; null leaves only DIRECT.
  static void Route(std::shared_ptr<constant::Proxy> out) {
    auto direct = adapter::NewProxy(NewDirect());
    std::map<std::string, std::shared_ptr<constant::Proxy>> proxies{{"DIRECT", direct}, {"GLOBAL", direct}};
    if (out) proxies["OUT"] = out;
    tunnel::UpdateProxies(proxies, {});
  }

  // The proxy entry towards one of our servers with the given smux map.
  std::shared_ptr<constant::Proxy> Proxy(const std::string& server, const std::string& smux) {
    std::string entry;
    if (server == "ss")
      entry = fmt::format("{{name: out, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: {}, "
                          "udp: true, smux: {}}}",
                          ss_port, kPassword, smux);
    else if (server == "vmess")
      entry = fmt::format("{{name: out, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: aes-128-gcm, "
                          "udp: true, smux: {}}}",
                          vmess_port, kUUID, smux);
    else
      entry = fmt::format("{{name: out, type: trojan, server: 127.0.0.1, port: {}, password: {}, udp: true, "
                          "skip-cert-verify: true, sni: peer.test, smux: {}}}",
                          trojan_port, kPassword, smux);
    auto doc = structure::ParseYAML(entry);
    EXPECT_TRUE(doc) << doc.error().text();
    if (!doc) return nullptr;
    auto p = adapter::ParseProxy(*doc);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }

  // curl's transfers at once through the mixed port; the count of whole
  // pages.
  int Curls(int n) {
    std::vector<std::string> argv{"curl", "-sS", "-Z", "--parallel-immediate", "--parallel-max", std::to_string(n),
                                  "--max-time", "60", "-x", fmt::format("socks5h://127.0.0.1:{}", front_port),
                                  "-w", "%{http_code} %{size_download}\\n"};
    for (int i = 0; i < n; ++i) {
      argv.push_back(fmt::format("http://127.0.0.1:{}/index.html?{}", nginx.port, i));
      argv.push_back("-o");
      argv.push_back("/dev/null");
    }
    auto r = kt::Run(argv);
    const std::string whole = fmt::format("200 {}\n", nginx.page.size());
    int got = 0;
    for (auto at = r.output.find(whole); at != std::string::npos; at = r.output.find(whole, at + 1)) ++got;
    if (got != n) ADD_FAILURE() << "front " << front_port << "\n" << r.output.substr(0, 3000);
    return got;
  }

  // dig's answer through the tunnel port. Each query leaves from a port no
  // earlier one of this process had: the engine keeps one session per client
  // address, and a query from a port used again joined the earlier query's
  // session, through that row's proxy (one whose server had gone answered
  // nothing). A try that timed out before one that was answered leaves a
  // line of its own, which is no part of the answer.
  std::string Dig() {
    const auto from = kt::FreePort(kt::Proto::UDP);
    const auto r = kt::Run({"dig", "+short", "+time=3", "+tries=3", "-b", fmt::format("127.0.0.1#{}", from),
                            "@127.0.0.1", "-p", std::to_string(dns_in_port), "mux.test", "A"});
    std::string answer;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with(";;")) answer += line + "\n";
    return answer;
  }

  // Underlying multiplexer connections the statistics list now.
  // The multiplexers' own connections in the statistics.
  static std::vector<std::shared_ptr<statistic::TrackerInfo>> MuxTrackers() {
    std::vector<std::shared_ptr<statistic::TrackerInfo>> out;
    for (const auto& c : statistic::DefaultManager()->Snapshot().Connections)
      if (c->Metadata && c->Metadata->Host == "sp.mux.sing-box.arpa") out.push_back(c);
    return out;
  }
  static int MuxConnections() { return static_cast<int>(MuxTrackers().size()); }

  static inline ca::testing::Pki* pki_ = nullptr;
  Nginx nginx;
  std::unique_ptr<kt::Peer> dnsmasq;
  std::uint16_t dns_port = 0, ss_port = 0, vmess_port = 0, trojan_port = 0, front_port = 0, dns_in_port = 0;
  std::shared_ptr<constant::InboundListener> ss_in, vmess_in, trojan_in, front, dns_in;
};

TEST_F(MuxPeer, EveryProtocolThroughEveryServer) {
  for (const char* server : {"ss", "vmess", "trojan"})
    for (const char* protocol : {"smux", "yamux", "h2mux"})
      for (const bool padding : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} padding {}", server, protocol, padding));
        auto p = Proxy(server, fmt::format("{{enabled: true, protocol: {}, padding: {}}}", protocol, padding));
        ASSERT_TRUE(p);
        Route(p);
        EXPECT_EQ(Curls(kTransfers), kTransfers);
        EXPECT_EQ(Dig(), "10.1.2.3\n");
        Route(nullptr);
        EXPECT_TRUE(p->Close());
      }
}

// statistic lists the underlying connections beside the proxied streams;
// only-tcp leaves datagrams to the proxy itself, so a query alone opens no
// multiplexed connection.
TEST_F(MuxPeer, StatisticAndOnlyTcp) {
  struct Row {
    std::string server, smux;
    int after_dig, after_curl;
  } rows[] = {
      {"ss", "{enabled: true, protocol: yamux, statistic: true}", 1, 1},
      {"ss", "{enabled: true, protocol: yamux, statistic: true, only-tcp: true}", 0, 1},
      {"ss", "{enabled: true, protocol: yamux}", 0, 0},
      // Over TLS a session writes its queued frames past the Trojan layer,
      // straight to the TLS connection: still counted.
      {"trojan", "{enabled: true, protocol: smux, statistic: true, only-tcp: true}", 0, 1},
      {"trojan", "{enabled: true, protocol: yamux, statistic: true, only-tcp: true}", 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server + " " + r.smux);
    ASSERT_EQ(MuxConnections(), 0);
    auto p = Proxy(r.server, r.smux);
    ASSERT_TRUE(p);
    Route(p);
    EXPECT_EQ(Dig(), "10.1.2.3\n");
    EXPECT_EQ(MuxConnections(), r.after_dig);
    EXPECT_EQ(Curls(4), 4);
    EXPECT_EQ(MuxConnections(), r.after_curl);
    if (r.after_curl > 0) {
      // At least the four requests up and the four pages down.
      std::int64_t up = 0, down = 0;
      for (const auto& c : MuxTrackers()) {
        up += c->UploadTotal.load();
        down += c->DownloadTotal.load();
      }
      EXPECT_GE(up, 4 * 60);
      EXPECT_GE(down, static_cast<std::int64_t>(4 * nginx.page.size()));
    }
    Route(nullptr);
    EXPECT_TRUE(p->Close());
    EXPECT_TRUE(kt::Eventually([] { return MuxConnections() == 0; }));
  }
}

}  // namespace
}  // namespace drovane::outbound
