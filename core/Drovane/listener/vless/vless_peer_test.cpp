// The VLESS server through the real engine going DIRECT: v2ray 4.34 as the
// client over TLS and WebSocket in TLS, with and without its multiplex, DNS
// over UDP; our own outbound over TLS, WebSocket and gRPC; the request
// service's refusals; the settings that refuse to listen.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/dns_testutil.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/socket.h"
#include "common/structure/value.h"
#include "component/ca/testutil.h"
#include "component/tls/client.h"
#include "component/tls/reality.h"
#include "listener/inbound/inbound.h"
#include "listener/vless/vless.h"
#include "log/log.h"
#include "bench/iperf.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/shadowsocks/peer_testutil.h"
#include "transport/vless/vless.h"
#include "tunnel/tunnel.h"

namespace drovane::vless_listener {
namespace {

namespace kt = kalvento::testing;
using transport::testing::FreePortBoth;
using transport::testing::Nginx;
using transport::testing::StartPeerOnFreePort;
using transport::testing::TempDir;

// The one user ID both sides use: users() gives it to the server, while the v2ray config, the
// outbound entries and the hand-built headers present it. Changing it here changes both ends
// together.
constexpr const char* kId = "5b0c2a7e-3d41-4f6a-8e2b-9c1d0e7f6a53";
// X25519: the private key is the bytes 1 to 32.
const std::string kRealityKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
// The public half of kRealityKey, handed to our client as reality-opts public-key. The two
// constants are a pair: replacing one without the other makes the proven-client fetches fail.
const std::string kRealityPublicKey = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";

// Runs a real "vless" listener against a local nginx page, with curl, v2ray, openssl, iperf3 or
// our own outbound on the client side. The tunnel and the PKI are shared by the whole suite;
// nginx, the temporary directory and the ports belong to one test. Serve comes first in a test,
// because it sets port, which the client helpers and Exchange then read.
class VlessServerPeer : public ::testing::Test {
 protected:
  // The tunnel is process-wide state, so it is set up once for the suite. DIRECT and GLOBAL are
  // the same direct proxy and the rule list is empty, so whichever of the two the tunnel settles
  // on, the destination is dialled straight from this process.
  static void SetUpTestSuite() {
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
    // release() hands the PKI to a raw static pointer, which TearDownTestSuite has to delete.
    pki_ = ca::testing::MakePki().release();
  }
  // Undoes SetUpTestSuite, so that suites running later in the same process do not inherit its
  // proxies or a running tunnel. pki_ is nulled after the delete so no stale pointer stays behind.
  static void TearDownTestSuite() {
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl", "openssl");
    ASSERT_TRUE(nginx.Start(200000));
  }

  // A "vless" listeners entry on a free port, listening; extra is YAML.
  std::shared_ptr<constant::InboundListener> Serve(const std::string& extra, Error* failed = nullptr) {
    // Another process can take the port between FreePortBoth and Listen, so a failed Listen is
    // tried again with a new port, four times at most. Text that does not parse is not retried,
    // since a new port would not change it; that returns null and leaves failed untouched.
    Error last;
    for (int attempt = 0; attempt < 4; ++attempt) {
      port = FreePortBoth();
      auto doc = structure::ParseYAML(
          fmt::format("{{type: vless, name: vless-in, listen: 127.0.0.1, port: {}{}}}", port, extra));
      EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
      if (!doc) return nullptr;
      auto l = named::ParseListener(*doc);
      EXPECT_TRUE(l) << (l ? "" : l.error().text());
      if (!l) return nullptr;
      auto st = (*l)->Listen(tunnel::Tunnel());
      if (st) return *l;
      last = st.error();
      // A caller passing failed expects a refusal and wants its text, so the first error goes back
      // without a retry and without failing the test. port keeps the number just tried, which
      // SettingsTable probes afterwards.
      if (failed) {
        *failed = st.error();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port: " << last.text();
    return nullptr;
  }

  static std::string users() { return fmt::format(", users: [{{username: alice, uuid: {}}}]", kId); }
  // A PEM file spans many lines, while the entry is one flow mapping. Dumping it as a JSON string
  // turns each line break into \n inside double quotes, and YAML reads that form back to the same
  // text.
  static std::string pem(const std::string& path) { return nlohmann::json(ca::testing::Pki::Read(path)).dump(); }
  static std::string tlsKeys() {
    return fmt::format(", certificate: {}, private-key: {}", pem(pki_->chain), pem(pki_->leaf_key));
  }

  // v2ray with a SOCKS inbound, a UDP forwarder to dns and a VLESS outbound.
  std::unique_ptr<kt::Peer> V2rayClient(bool ws, bool mux, std::uint16_t dns) {
    // Needs port from an earlier Serve. This port is for the UDP forwarder; the SOCKS port is
    // chosen by StartPeerOnFreePort and left in socks, where Curl finds it.
    dns_in = FreePortBoth();
    // A JSON fragment without its outer braces: the template below supplies them around
    // streamSettings, so the WebSocket part can be appended with a leading comma.
    std::string stream = R"("security":"tls","tlsSettings":{"serverName":"peer.test","allowInsecure":true})";
    if (ws) stream += R"(,"network":"ws","wsSettings":{"path":"/vl"})";
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          // The config is written inside the callback because p is known only there. Arguments
          // follow the template's order: p for SOCKS, dns_in for the forwarder's listening port,
          // dns for its target, then port and kId for the VLESS server.
          dir.write("v2ray.json", fmt::format(
              R"({{"log":{{"loglevel":"warning"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"udp":true}}}},
  {{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"udp"}}}}],
"outbounds":[{{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},
  "users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{{{}}},"mux":{{"enabled":{}}}}}]}})",
              p, dns_in, dns, port, kId, stream, mux ? "true" : "false"));
          return std::vector<std::string>{"v2ray", "-config", dir.file("v2ray.json")};
        },
        kt::Proto::TCP, socks);
  }

  kt::RunResult Curl(int max_seconds = 20) {
    // -s hides the progress meter and -S still prints errors, so a failed fetch shows up as text
    // that differs from the page. --max-time bounds a stalled relay, which would otherwise hang
    // the test.
    return kt::Run({"curl", "-sS", "--max-time", std::to_string(max_seconds), "--socks5-hostname",
                    fmt::format("127.0.0.1:{}", socks), fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
  }

  std::unique_ptr<kt::Peer> Dnsmasq(std::uint16_t& dns_port) {
    return StartPeerOnFreePort(
        [](std::uint16_t p) {
          // The --address options answer the two test names with a fixed IP, while --no-resolv and
          // --no-hosts keep the machine's own resolver settings and hosts file from influencing
          // the answers.
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/vl.test/10.1.2.3",
                                          "--address=/ss.test/10.1.2.3"};
        },
        kt::Proto::UDP, dns_port, true);
  }

  // Sends bytes on a fresh TCP connection and reads what comes back until
  // the server closes (or 20 s pass): "<n> <error>".
  std::string Exchange(const std::vector<std::uint8_t>& out, std::vector<std::uint8_t>* got = nullptr) {
    const auto ex = io_pool().next();
    return kt::RunOn(ex, [&]() -> Task<std::string> {
      const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
      auto c = co_await net::DialTcp(ex, to);
      if (!c) co_return "dial: " + c.error().text();
      (void)co_await (*c)->Write(out);
      (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
      std::size_t total = 0;
      std::array<std::uint8_t, 16384> b{};
      for (;;) {
        auto r = co_await (*c)->Read(b);
        // A read may deliver bytes together with its error, so n is counted and stored before err
        // is looked at. A server that closes without sending gives "0 EOF".
        total += r.n;
        if (got) got->insert(got->end(), b.begin(), b.begin() + r.n);
        if (r.err) {
          (void)(*c)->Close();
          co_return fmt::format("{} {}", total, r.err.text());
        }
      }
    });
  }

  // nginx serving the page over TLS 1.3 only (HTTP/1.1 and HTTP/2) on a
  // free port.
  std::unique_ptr<kt::Peer> HttpsOrigin(TempDir& site, std::uint16_t& https) {
    // The root is the www directory of the fixture's nginx, so this origin serves the same page
    // and results can be compared with nginx.page. site holds the config and the pid file and
    // belongs to the caller, because nginx keeps running after this returns.
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          site.write("nginx.conf",
                     fmt::format("worker_processes 1; daemon off; pid {0}/nginx.pid; error_log stderr;\n"
                                 "events {{ worker_connections 64; }}\n"
                                 "http {{ access_log off; server {{ listen 127.0.0.1:{1} ssl http2; ssl_protocols TLSv1.3;"
                                 " ssl_certificate {2}; ssl_certificate_key {3}; root {4}/www; }} }}\n",
                                 site.path.string(), p, pki_->chain, pki_->leaf_key, nginx.dir.path.string()));
          return std::vector<std::string>{"nginx", "-c", site.file("nginx.conf")};
        },
        kt::Proto::TCP, https);
  }

  // The page of 127.0.0.1:https through p, in an inner TLS 1.3 session.
  std::string FetchThroughInnerTls(const std::shared_ptr<constant::Proxy>& p, std::uint16_t https) {
    // Two sessions are nested: DialContext builds the VLESS stream, then a TLS client runs inside
    // it to the origin. A failure comes back as text, "dial: ..." or "inner tls: ...", in place of
    // the page, so callers can compare the result with nginx.page or search it for an error.
    return kt::RunOn(io_pool().next(), [&]() -> Task<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = netip::Addr::MustParse("127.0.0.1");
      m->DstPort = https;
      auto c = co_await p->DialContext(Context::Background(), m);
      if (!c) co_return "dial: " + c.error().text();
      tls::Config cfg;
      cfg.ServerName = "peer.test";
      // The origin's certificate comes from the test PKI, which this inner client is not given as
      // a root.
      cfg.InsecureSkipVerify = true;
      // 0x0304 is TLS 1.3 on the wire. The origin accepts no other version, and the Vision tests
      // count on an inner 1.3 session for the switch to the raw connections.
      cfg.MinVersion = 0x0304;
      auto inner = co_await tls::Client(*c, cfg);
      if (!inner) co_return "inner tls: " + inner.error().text();
      auto resp = co_await transport::testing::HttpGet(**inner, "peer.test");
      (void)(*inner)->Close();
      co_return transport::testing::Body(resp);
    });
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and read by the
  // static helpers in between.
  static ca::testing::Pki* pki_;
  Nginx nginx;
  TempDir dir;
  // port is the one Serve tried last, socks is v2ray's SOCKS inbound and dns_in its UDP forwarder.
  // The last two stay 0 until V2rayClient runs, so Curl is of use only after it.
  std::uint16_t port = 0, socks = 0, dns_in = 0;
};

ca::testing::Pki* VlessServerPeer::pki_ = nullptr;

TEST_F(VlessServerPeer, V2rayOverTlsAndWebSocketWithMux) {
  REQUIRE_PROGRAMS("v2ray", "dnsmasq", "dig");
  std::uint16_t dns_port = 0;
  auto dnsmasq = Dnsmasq(dns_port);
  ASSERT_TRUE(dnsmasq);
  // Four rounds, TLS and WebSocket each without and with mux, every one with a new server and a
  // new v2ray so that no connection carries over between them.
  for (bool ws : {false, true}) {
    for (bool mux : {false, true}) {
      SCOPED_TRACE(fmt::format("{} mux {}", ws ? "ws" : "tls", mux));
      auto l = Serve(users() + tlsKeys() + (ws ? ", ws-path: /vl" : ""));
      ASSERT_TRUE(l);
      auto v2ray = V2rayClient(ws, mux, dns_port);
      ASSERT_TRUE(v2ray);
      // Fetching twice through the same v2ray shows that the server still serves after a first
      // stream has ended; with mux on, the second request may share the first one's connection.
      for (int i = 0; i < 2; ++i) EXPECT_EQ(Curl().output, nginx.page) << v2ray->Output();
      auto dig = kt::Run(
          {"dig", "+short", "+time=3", "+tries=3", "@127.0.0.1", "-p", std::to_string(dns_in), "vl.test", "A"});
      EXPECT_EQ(dig.output, "10.1.2.3\n") << v2ray->Output();
      EXPECT_TRUE(l->Close());
    }
  }
}

TEST_F(VlessServerPeer, OwnOutboundOnEveryTransport) {
  REQUIRE_PROGRAMS("dnsmasq");
  std::uint16_t dns_port = 0;
  auto dnsmasq = Dnsmasq(dns_port);
  ASSERT_TRUE(dnsmasq);
  // server is appended to the listener entry and client to the proxy entry, so both need their
  // leading comma, or nothing at all as in the "plain allowed" row.
  struct Row {
    std::string name, server, client;
  };
  const std::string tls_client = ", tls: true, skip-cert-verify: true, servername: peer.test";
  const std::vector<Row> rows = {
      {"tls", tlsKeys(), tls_client},
      {"tls packet-address UDP", tlsKeys(), ", packet-addr: true" + tls_client},
      {"wss", ", ws-path: /vl" + tlsKeys(), ", network: ws, ws-opts: {path: /vl}" + tls_client},
      {"grpc", ", grpc-service-name: svc" + tlsKeys(), ", network: grpc, grpc-opts: {grpc-service-name: svc}" + tls_client},
      {"grpc custom path and ws", ", ws-path: /vl, grpc-service-name: /custom/path" + tlsKeys(),
       ", network: grpc, grpc-opts: {grpc-service-name: /custom/path}" + tls_client},
      {"plain allowed", ", allow-insecure: true", ""},
      {"vision over tls", tlsKeys(), ", flow: xtls-rprx-vision" + tls_client},
  };
  const auto ex = io_pool().next();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The row's name decides which user the server gets: one starting with "vision" needs a user
    // whose flow is configured, since a flow the user lacks is refused. Renaming that row would
    // therefore break it.
    const bool vision = r.name.starts_with("vision");
    auto l = Serve((vision ? fmt::format(", users: [{{username: v, uuid: {}, flow: xtls-rprx-vision}}]", kId) : users()) +
                   r.server);
    ASSERT_TRUE(l);
    // port is filled in by the Serve call above, so the proxy entry has to be built after it, once
    // per row.
    auto doc = structure::ParseYAML(fmt::format(
        "{{name: own, type: vless, server: 127.0.0.1, port: {}, uuid: {}, udp: true{}}}", port, kId, r.client));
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
    // The size check prints the first 200 bytes, enough to show an error text returned in place of
    // the page. The full comparison uses EXPECT_TRUE so that a mismatch does not print both pages.
    EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200);
    EXPECT_TRUE(body == nginx.page);
    auto answer = outbound::testing::DnsThrough(**p, dns_port, ex);
    // A DNS header is 12 bytes, so this guards the indexing below. Byte 0 is the high half of the
    // ID, which a reply copies from its query, and byte 7 is the low half of the answer count.
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[7], 1) << "one answer";
    EXPECT_TRUE(l->Close());
  }
}

// Vision over TLS 1.3 with an inner TLS 1.3 session to an https origin:
// the page arrives whole through the padded frames and the switch to the
// raw connections.
TEST_F(VlessServerPeer, VisionFetchesHttpsThroughInnerTls) {
  std::uint16_t https = 0;
  TempDir site;
  auto origin = HttpsOrigin(site, https);
  ASSERT_TRUE(origin);
  auto l = Serve(fmt::format(", users: [{{username: v, uuid: {}, flow: xtls-rprx-vision}}]", kId) + tlsKeys());
  ASSERT_TRUE(l);
  auto doc = structure::ParseYAML(fmt::format(
      "{{name: own, type: vless, server: 127.0.0.1, port: {}, uuid: {}, flow: xtls-rprx-vision, tls: true, "
      "skip-cert-verify: true, servername: peer.test}}",
      port, kId));
  ASSERT_TRUE(doc);
  auto p = adapter::ParseProxy(*doc);
  ASSERT_TRUE(p) << p.error().text();
  // Both ends log each switch to the raw connection at debug level.
  const auto level = log::Level();
  // The switch messages are debug lines, so the level is raised before the capture and the
  // fetches. The checks up to the restore are EXPECT, not ASSERT, so a failed one still reaches
  // it.
  log::SetLevel(log::LogLevel::Debug);
  kt::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto body = FetchThroughInnerTls(*p, https);
    EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200);
    EXPECT_TRUE(body == nginx.page);
  }
  log::SetLevel(level);
  // Two fetches, each with a client and a server writing raw.
  EXPECT_GE(logs.Count("XTLS Vision direct write start"), 4);
  // One read switch for each of the two fetches is the least accepted here, while the writes are
  // counted on both ends: 2 fetches x 2 ends = 4.
  EXPECT_GE(logs.Count("XTLS Vision direct read start"), 2);
  EXPECT_TRUE(l->Close());
}

// REALITY in front of VLESS, with nginx's TLS site as "dest": our client
// with Vision proves the key and fetches https through inner TLS 1.3 down to
// the raw connections; openssl with an allowed or a wrong name, and our
// client with an unknown short ID or a clock 2 min off, all get nginx's
// chain and never reach the VLESS service.
TEST_F(VlessServerPeer, RealityServesProvenClientsAndRelaysTheRest) {
  std::uint16_t https = 0;
  TempDir site;
  auto origin = HttpsOrigin(site, https);
  ASSERT_TRUE(origin);
  // dest is the TLS site started above, so a relayed client sees nginx's real certificate. The
  // accepted short IDs include ab but not cd, and the time limit is tighter than the 2 minutes
  // tried at the end.
  auto l = Serve(fmt::format(", users: [{{username: v, uuid: {}, flow: xtls-rprx-vision}}], reality-config: {{dest: "
                             "'127.0.0.1:{}', private-key: {}, short-id: ['', ab], server-names: [peer.test], "
                             "max-time-difference: 60000000}}",
                             kId, https, kRealityKey));
  ASSERT_TRUE(l);
  auto roots = ca::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPEM(ca::testing::Pki::Read(pki_->root)));
  tls::RealityDialOptions fast;
  // A client that fails authentication checks the chain it was shown against these roots. The test
  // root makes nginx's chain verify, which leads to the "REALITY authentication failed" error
  // looked for below.
  fast.Roots = roots;
  // Cuts the pauses on the client's fallback path to about a millisecond, so the two refused
  // fetches do not slow the test.
  fast.FallbackPause = std::chrono::milliseconds(1);
  fast.FallbackJitter = std::chrono::milliseconds(1);
  // These defaults are process-wide and reach the proxies built from YAML, which have no setting
  // for them. They are reset at the end of the test.
  tls::SetRealityDefaults(fast);
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::Debug);
  kt::LogCapture logs;
  // EXPECT is used because ASSERT cannot return from a lambda that yields a value. A bad entry
  // gives a null proxy, which the caller checks with ASSERT before using it.
  auto proxy = [&](const std::string& short_id) {
    auto doc = structure::ParseYAML(fmt::format(
        "{{name: own, type: vless, server: 127.0.0.1, port: {}, uuid: {}, flow: xtls-rprx-vision, tls: true, "
        "servername: peer.test, client-fingerprint: chrome, reality-opts: {{public-key: {}, short-id: '{}'}}}}",
        port, kId, kRealityPublicKey, short_id));
    EXPECT_TRUE(doc);
    auto p = adapter::ParseProxy(*doc);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : std::shared_ptr<constant::Proxy>{};
  };
  auto fetch = [&](const std::shared_ptr<constant::Proxy>& p) { return FetchThroughInnerTls(p, https); };

  auto good = proxy("ab");
  ASSERT_TRUE(good);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(fetch(good) == nginx.page);
  EXPECT_GE(logs.Count("XTLS Vision direct write start"), 4);
  // Proven clients must not be relayed. Starting from zero also makes the total of 5 at the end an
  // exact count of the refused connections.
  EXPECT_EQ(logs.Count("[REALITY] relaying"), 0);
  // Kept as a baseline: if a refused client got as far as a Vision stream, the count at the end
  // would exceed it.
  const int served = logs.Count("XTLS Vision direct read start");

  // openssl sees nginx's own leaf, whatever name it asks for.
  auto subject = [&](std::uint16_t to, const std::string& name) {
    // With /dev/null as its input s_client ends after the handshake, and x509 reduces the printed
    // certificate to its subject and issuer, which can be compared as text.
    auto r = kt::Run({"sh", "-c",
                      fmt::format("openssl s_client -connect 127.0.0.1:{} -servername {} </dev/null 2>/dev/null | "
                                  "openssl x509 -noout -subject -issuer",
                                  to, name)});
    return r.output;
  };
  // Asked of nginx directly, bypassing REALITY, so it gives the reference and adds nothing to the
  // relay count.
  const std::string nginx_leaf = subject(https, "peer.test");
  // Without this check a failing openssl would give two empty strings, and the comparisons below
  // would pass without having seen a certificate.
  ASSERT_NE(nginx_leaf.find("subject"), std::string::npos) << nginx_leaf;
  // Two different reasons lead to the same relay: peer.test is an allowed name, but openssl's
  // session ID carries no proof; wrong.test is turned down for its name. The log lines below tell
  // the two apart.
  EXPECT_EQ(subject(port, "peer.test"), nginx_leaf);
  EXPECT_EQ(subject(port, "wrong.test"), nginx_leaf);
  EXPECT_EQ(logs.Count("server name not allowed: wrong.test"), 1);
  EXPECT_GE(logs.Count("session ID does not open"), 1);

  // A mixed listener takes the same settings and relays the same way. Unlike
  // the protocol servers, it serves only the addresses the LAN lists allow.
  {
    const auto allowed = inbound::AllowedIPs();
    inbound::SetAllowedIPs({netip::Prefix::Parse("127.0.0.0/8").value()});
    const auto mixed_port = FreePortBoth();
    auto doc = structure::ParseYAML(fmt::format(
        "{{type: mixed, name: mixed-reality, listen: 127.0.0.1, port: {}, reality-config: {{dest: '127.0.0.1:{}', "
        "private-key: {}, short-id: [''], server-names: [peer.test]}}}}",
        mixed_port, https, kRealityKey));
    ASSERT_TRUE(doc);
    auto mixed = named::ParseListener(*doc);
    ASSERT_TRUE(mixed) << mixed.error().text();
    auto st = (*mixed)->Listen(tunnel::Tunnel());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(subject(mixed_port, "peer.test"), nginx_leaf);
    EXPECT_TRUE((*mixed)->Close());
    inbound::SetAllowedIPs(allowed);
  }

  // An unknown short ID, then a clock 2 min ahead: nginx's chain verifies,
  // so the client knows it met the real site.
  auto bad = proxy("cd");
  ASSERT_TRUE(bad);
  EXPECT_NE(fetch(bad).find("REALITY authentication failed"), std::string::npos);
  EXPECT_EQ(logs.Count("unknown short ID"), 1);
  // The same proxy with the right key and short ID is used again, so the shifted clock is the one
  // thing that can cause the refusal.
  fast.Time = [] { return std::chrono::system_clock::now() + std::chrono::minutes(2); };
  tls::SetRealityDefaults(fast);
  EXPECT_NE(fetch(good).find("REALITY authentication failed"), std::string::npos);
  EXPECT_EQ(logs.Count("client time too far off"), 1);
  // None of them reached the service.
  EXPECT_EQ(logs.Count("[REALITY] relaying"), 5);
  EXPECT_EQ(logs.Count("XTLS Vision direct read start"), served);
  tls::SetRealityDefaults({});
  log::SetLevel(level);
  EXPECT_TRUE(l->Close());
}

// The fallback limits in iperf3's own figures: what is not a TLS hello is
// relayed to "dest" (an iperf3 server here), at 1 MB/s towards it and
// 0.5 MB/s back.
TEST_F(VlessServerPeer, RealityFallbackLimitsShowInIperf3) {
  REQUIRE_PROGRAMS("iperf3");
  std::uint16_t dest = 0;
  auto server = StartPeerOnFreePort(
      [](std::uint16_t p) { return std::vector<std::string>{"iperf3", "-s", "-p", std::to_string(p)}; },
      kt::Proto::TCP, dest);
  ASSERT_TRUE(server);
  auto l = Serve(fmt::format(", users: [{{username: v, uuid: {}}}], reality-config: {{dest: '127.0.0.1:{}', "
                             "private-key: {}, short-id: [''], server-names: [peer.test], "
                             "limit-fallback-upload: {{bytes-per-sec: 1000000}}, "
                             "limit-fallback-download: {{bytes-per-sec: 500000, burst-bytes-per-sec: 500000}}}}",
                             kId, dest, kRealityKey));
  ASSERT_TRUE(l);
  // A server still ending the first test turns the second away as busy:
  // asked again.
  auto rate = [&](bool reverse) {
    // iperf3 connects to the listener's port, not to dest, so its traffic passes the limiter. -R
    // makes the server send, which measures the download limit instead of the upload one.
    std::vector<std::string> cmd{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "4", "-J"};
    if (reverse) cmd.push_back("-R");
    // iperf3 reports bits per second and the limits are in bytes, hence the division by 8: a
    // reported 8000000 is 1000000 bytes per second.
    return kalvento::bench::IperfReceived(cmd, port, "bits_per_second") / 8;
  };
  // The first second may spend the bucket's burst.
  const double up = rate(false), down = rate(true);
  EXPECT_GT(up, 0.5e6);
  EXPECT_LT(up, 1.4e6);
  EXPECT_GT(down, 0.25e6);
  // The margin leaves room for the burst: 4 s at 500000 plus a full bucket of 500000 is 2500000
  // bytes, an average of 625000 per second. The lower bounds catch a relay that barely moves.
  EXPECT_LT(down, 0.7e6);
  EXPECT_TRUE(l->Close());
}

std::vector<std::uint8_t> Header(std::uint8_t version, const utils::UUID& id, const std::vector<std::uint8_t>& addons,
                                 std::uint8_t command, const std::vector<std::uint8_t>& dst) {
  std::vector<std::uint8_t> h{version};
  h.insert(h.end(), id.bytes.begin(), id.bytes.end());
  // The length field is one byte, so addons must stay below 256 bytes or the header would announce
  // too few.
  h.push_back(static_cast<std::uint8_t>(addons.size()));
  h.insert(h.end(), addons.begin(), addons.end());
  h.push_back(command);
  h.insert(h.end(), dst.begin(), dst.end());
  return h;
}

// Port, then address type and address, as the request carries them.
std::vector<std::uint8_t> DomainDst(std::uint16_t port, std::string_view name) {
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 2,
                              static_cast<std::uint8_t>(name.size())};
  d.insert(d.end(), name.begin(), name.end());
  return d;
}

// Takes the connection and the bytes by value, so the coroutine owns them while it runs detached
// from its spawner. The result is dropped because a server that refuses early may close before the
// whole header is written.
Task<void> WriteAll(net::ConnPtr c, std::vector<std::uint8_t> b) { (void)co_await c->Write(b); }

// The request service's refusals: the error text, nothing written back.
TEST_F(VlessServerPeer, RequestRefusals) {
  auto handler = listener_handler::ListenerHandler({tunnel::Tunnel(), constant::Type::Vless, {}});
  Service service(handler);
  // "vision-user" is no UUID, so it is stored under its version-5 UUID; the UUIDMap calls below
  // derive the same value for the headers.
  service.UpdateUsers({{"plain", kId, ""}, {"vision", "vision-user", std::string(transport::vless::kXRV)}});
  const auto id = utils::UUIDMap(kId);
  const auto vision = utils::UUIDMap("vision-user");
  const auto flow = transport::vless::EncodeAddons({std::string(transport::vless::kXRV), ""});
  const auto other = transport::vless::EncodeAddons({"other-flow", ""});
  const auto dst = DomainDst(nginx.port, "127.0.0.1");
  struct Row {
    std::string name;
    std::vector<std::uint8_t> header;
    std::string error;
  };
  // Each row spoils one thing and keeps the parts before it valid, so the expected text pins down
  // which check refused it. The last destination stops after port 80 and type 9: the type must be
  // refused before any address is read.
  const std::vector<Row> rows = {
      {"version 1", Header(1, id, {}, 1, dst), "unknown version: 1"},
      {"unknown uuid", Header(0, utils::UUIDMap("nobody"), {}, 1, dst),
       "unknown UUID: " + utils::UUIDMap("nobody").String()},
      {"flow asked, none configured", Header(0, id, flow, 1, dst), "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"other flow", Header(0, vision, other, 1, dst), "flow mismatch: expected xtls-rprx-vision, but got other-flow"},
      {"vision without tls", Header(0, vision, flow, 1, dst),
       "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
      {"unknown command", Header(0, id, {}, 5, dst), "unknown command: 5"},
      {"bad address type", Header(0, id, {}, 1, {0, 80, 9}), "unknown address type: 9"},
  };
  const auto ex = io_pool().next();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
      auto [client, server] = net::deadline::Pipe(ex);
      // The writer runs beside NewConnection, so neither side has to finish before the other
      // starts.
      spawn(ex, WriteAll(client, r.header), "request writer");
      // The pipe's server end is passed both as the stream and as the raw connection. There is no
      // TLS layer in it, which is what the "vision without tls" row depends on.
      auto st = co_await service.NewConnection(server, server);
      (void)server->Close();
      std::array<std::uint8_t, 16> b{};
      auto rr = co_await client->Read(b);
      co_return fmt::format("{} / {} {}", st ? "served" : st.error().text(), rr.n, rr.err ? rr.err.text() : "");
    });
    // The server end is closed before the client reads, so "0 EOF" shows that nothing was written
    // back. A request accepted by mistake would give "served" in place of the error text.
    EXPECT_EQ(got, r.error + " / 0 EOF");
  }
}

// A user id that is no UUID text matches its version-5 UUID; a domain
// destination that is an IP literal is dialled as that IP; the response
// header rides in front of the first bytes back. A refused request reads
// EOF with nothing written.
TEST_F(VlessServerPeer, WireRequests) {
  auto l = Serve(", users: [{username: word, uuid: plainword}], allow-insecure: true");
  ASSERT_TRUE(l);
  auto ok = Header(0, utils::UUIDMap("plainword"), {}, 1, DomainDst(nginx.port, "127.0.0.1"));
  // HTTP/1.0 without keep-alive makes nginx close after the page, and that close is what ends
  // Exchange's read loop before its deadline.
  const std::string get = "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // The payload travels in the same write as the header, so the server must pass on whatever it
  // read past the header's end.
  ok.insert(ok.end(), get.begin(), get.end());
  std::vector<std::uint8_t> got;
  Exchange(ok, &got);
  ASSERT_GE(got.size(), 2u + nginx.page.size());
  // The response header is the version and an addons length, both 0 here. The HTTP answer starts
  // at index 2, and the twelve characters up to index 14 are its status line as far as the code.
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(std::string(got.begin() + 2, got.begin() + 14), "HTTP/1.1 200");

  auto bad = Header(1, utils::UUIDMap("plainword"), {}, 1, DomainDst(nginx.port, "127.0.0.1"));
  EXPECT_EQ(Exchange(bad), "0 EOF");
  auto unknown = Header(0, utils::UUIDMap("other"), {}, 1, DomainDst(nginx.port, "127.0.0.1"));
  EXPECT_EQ(Exchange(unknown), "0 EOF");
  EXPECT_TRUE(l->Close());
}

// /ws against /ws/ patterns: the exact pattern takes its path alone.
TEST_F(VlessServerPeer, WebSocketPatterns) {
  REQUIRE_PROGRAMS("python3");
  // The status of an upgrade request, read off the status line.
  auto code = [&](const std::string& path) {
    // Speaks HTTP over a bare socket because a successful upgrade leaves the connection open.
    // Twelve bytes are enough: in "HTTP/1.1 101" the characters 9 to 11 are the status.
    return kt::Run({"python3", "-c",
                    "import socket, sys\n"
                    "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
                    "s.sendall(('GET %s HTTP/1.1\\r\\nHost: a\\r\\nConnection: Upgrade\\r\\nUpgrade: websocket\\r\\n'\n"
                    "  'Sec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n' % sys.argv[2]).encode())\n"
                    "b = b''\n"
                    "while len(b) < 12:\n"
                    "  d = s.recv(64)\n"
                    "  if not d: break\n"
                    "  b += d\n"
                    "print(b[9:12].decode(), end='')\n",
                    std::to_string(port), path})
        .output;
  };
  {
    auto l = Serve(users() + ", ws-path: /ws, allow-insecure: true");
    ASSERT_TRUE(l);
    EXPECT_EQ(code("/ws"), "101");
    EXPECT_EQ(code("/ws/x"), "404");
    EXPECT_TRUE(l->Close());
  }
  {
    auto l = Serve(users() + ", ws-path: /ws/, allow-insecure: true");
    ASSERT_TRUE(l);
    // With the trailing slash the pattern also takes the paths below it, so /ws/x upgrades here,
    // while /ws above answers it with 404.
    EXPECT_EQ(code("/ws/"), "101");
    EXPECT_EQ(code("/ws/x"), "101");
    EXPECT_TRUE(l->Close());
  }
}

// 32 bytes in unpadded URL-safe Base64.

// Settings that refuse to listen (no address is left open), and the ones taken.
TEST_F(VlessServerPeer, SettingsTable) {
  // The key x is no usable X25519 key, yet the rows using this text expect the certificate and
  // client-auth errors: those conflicts are reported before the key is.
  const std::string reality = ", reality-config: {dest: a.test:443, private-key: x, short-id: [''], server-names: [a.test]}";
  const std::string insecure = "disallow using Vless without any certificates/reality/decryption/allow-insecure config";
  struct Row {
    std::string extra;
    std::string error;  // empty: listens
  };
  // A certificate without its private key still counts as no protection, while a usable decryption
  // key is enough to listen without allow-insecure. The short ID that is refused has 18 hex
  // digits, or 9 bytes, where REALITY allows 8; its index in the message counts from 0.
  const std::vector<Row> rows = {
      {users(), insecure},
      {users() + ", certificate: " + pem(pki_->chain), insecure},
      {users() + ", allow-insecure: true", ""},
      {users() + ", decryption: none, allow-insecure: true", ""},
      {users() + ", decryption: mlkem768x25519plus.native.600s.abc", "failed to use decryption: empty nfsSKeysBytes"},
      {users() + ", decryption: mlkem768x25519plus.native.600s." + kRealityKey, ""},
      {users() + ", xhttp-config: {mode: stream-down}, allow-insecure: true", "unsupported xhttp mode"},
      {users() + ", xhttp-config: {path: /x}, allow-insecure: true", "xhttp is not available in this build"},
      {users() + tlsKeys() + ", ech-key: not-a-key", "ECH keys on inbound TLS are not available in this build"},
      {users() + tlsKeys() + reality, "certificate is unavailable in reality"},
      {users() + ", reality-config: {dest: a.test:443, private-key: AQID, short-id: [''], server-names: [a.test]}",
       "invalid private key"},
      {users() + ", reality-config: {dest: a.test:443, private-key: " + kRealityKey +
           ", short-id: ['', 0123456789abcdef01], server-names: [a.test]}",
       "invalid short_id[1]: 0123456789abcdef01"},
      {users() + ", reality-config: {dest: a.test:443, private-key: " + kRealityKey +
           ", short-id: [ab], server-names: [a.test]}",
       ""},
      {users() + ", client-auth-type: require-any" + reality, "client-auth is unavailable in reality"},
      {users() + ", ws-path: ws, allow-insecure: true", "http: invalid pattern \"ws\""},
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
      // Serve left the refused port number in port. A curl that cannot connect shows that the
      // failed Listen kept no socket open there.
      auto probe = kt::Run({"curl", "-s", "--max-time", "3", fmt::format("http://127.0.0.1:{}/", port)});
      EXPECT_FALSE(probe.ok()) << "no address is open";
    }
  }
}

}  // namespace
}  // namespace drovane::vless_listener
