// The "vless" kind against v2ray 4.34's VLESS server on loopback: over TCP
// and WebSocket, each in the clear and with TLS from a test authority, and
// over the gRPC tunnel (nginx ends TLS before our tunnel server, which pipes
// each stream to v2ray's plain TCP inbound);
// pages from nginx, fetched by our adapter and by curl through our mixed
// port; and a DNS query to dnsmasq in each UDP form the server takes.
// With reality-opts against a server that is not a REALITY server (plain
// nginx), the dial fails and the connection is left to the browse.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/outbound/peer_testutil.h"
#include "adapter/outbound/vless.h"
#include "adapter/inbound/inbound.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "component/tls/reality.h"
#include "constant/metadata.h"
#include "listener/auth/auth.h"
#include "adapter/outbound/mixed_testutil.h"
#include "listener/mixed/mixed.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/tunnel.h"
#include "common/net/socket.h"
#include "common/utils/uuid.h"
#include "transport/vless/vless.h"
#include "transport/gun/gun.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"

namespace drovane::outbound {
namespace {

using namespace transport::testing;
using kalvento::testing::RunOn;
using structure::Value;

constexpr const char* kPeerID = "27848739-7e62-4138-9fd3-098a63964b6b";

// One row sets up both ends: StartPeers turns it into v2ray's streamSettings and Proxy into our
// entry's network and tls options.
struct Transport {
  const char* name;
  const char* network;  // v2ray's name; ours is the same but "" for tcp
  bool tls;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// A query for vless.test, type A, id 0x4242; dnsmasq answers 10.1.2.3.
std::vector<std::uint8_t> VlessDnsQuery() {
  // The twelve header bytes: the id, flags with only recursion desired set, a count of one
  // question, and zero for the answer, authority and additional counts.
  std::vector<std::uint8_t> q{0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label goes behind its length byte, so "vless" takes 6 bytes and "test" takes 5.
  for (std::string_view label : {"vless", "test"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  // The zero byte ends the name; type 1 (A) and class 1 (IN) follow. The whole query is 12 + 11 +
  // 5 = 28 bytes.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Holds the processes one test needs. StartPeers must succeed before Proxy or PageDst is called,
// because the ports they read are zero until the peers are up.
class VlessV2rayPeer : public ::testing::Test {
 protected:
  // The authority is made once per suite and kept in a raw static pointer, so the suite's teardown
  // has to delete it. StartPeers checks for null, which turns a failed setup into a plain test
  // failure.
  static void SetUpTestSuite() { pki_ = ca::testing::MakePki().release(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void TearDown() override {
    // StartPeers adds the test root through a free function, outside the fixture's own state, so
    // it has to be taken out again here for the tests that follow.
    ca::ResetCertificate();
    // Null when the test ended before StartPeers got as far as v2ray.
    if (v2ray) v2ray->Stop();
  }

  ::testing::AssertionResult StartPeers(const Transport& t) {
    if (!pki_) return ::testing::AssertionFailure() << "no test authority";
    if (!nginx.Start(200000)) return ::testing::AssertionFailure() << "nginx did not start";
    // The lambda builds the command line for whichever port it is handed; the port in use comes
    // back in dns_port, which the UDP tests then aim at.
    dnsmasq = StartPeerOnFreePort(
        [](std::uint16_t p) {
          // Staying in the foreground (-k) keeps dnsmasq the very process that was started. The
          // empty config file, --no-resolv and --no-hosts keep the machine's own settings out, so
          // the fixed address is the one source of answers.
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/vless.test/10.1.2.3"};
        },
        Proto::UDP, dns_port, true);
    if (!dnsmasq) return ::testing::AssertionFailure() << "dnsmasq did not start";
    v2ray = StartPeerOnFreePort(
        [&](std::uint16_t p) {
          // For gRPC v2ray sees neither the tunnel nor TLS, as both end in front of it. So the
          // grpc row yields just "network":"tcp", while the wss row yields "network":"ws" with
          // wsSettings and the TLS block.
          const bool grpc = std::string_view(t.network) == "grpc";
          std::string stream = fmt::format(R"("network":"{}")", *t.network && !grpc ? t.network : "tcp");
          // The path has to equal the one in Proxy's ws-opts, or the WebSocket upgrade is refused.
          if (*t.network && !grpc) stream += R"(,"wsSettings":{"path":"/vl"})";
          if (t.tls && !grpc) {
            // Doubled braces are fmt's escape for a single brace; only the two {} pairs take
            // arguments, the certificate chain and its key.
            stream += fmt::format(
                R"(,"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}})",
                pki_->chain, pki_->leaf_key);
          }
          // Written inside the lambda because the inbound port is known only here, and before the
          // command line that names the file is returned. The freedom outbound dials whatever the
          // request names, which is how v2ray reaches nginx and dnsmasq on loopback.
          dir.write("v2ray.json",
                    fmt::format(R"({{"log":{{"loglevel":"warning"}},
 "inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vless",
   "settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},
   "streamSettings":{{{}}}}}],
 "outbounds":[{{"protocol":"freedom"}}]}})",
                                p, kPeerID, stream));
          return std::vector<std::string>{"v2ray", "-config", dir.file("v2ray.json")};
        },
        Proto::TCP, v2ray_port);
    if (!v2ray) return ::testing::AssertionFailure() << "v2ray did not start";
    // Has to come after v2ray: the front's pipe copies v2ray_port when it is built.
    if (std::string_view(t.network) == "grpc" && !StartGrpcFront())
      return ::testing::AssertionFailure() << "the tunnel front did not start";
    if (t.tls) {
      // The server certificate in each TLS row, including nginx's in front of gRPC, comes from
      // this authority, so our side must trust its root before dialling.
      ca::ResetCertificate();
      if (!ca::AddCertificate(ca::testing::Pki::Read(pki_->root))) return ::testing::AssertionFailure() << "no CA";
    }
    return ::testing::AssertionSuccess();
  }

  // Our tunnel server piping each stream to v2ray, behind nginx ending TLS.
  bool StartGrpcFront() {
    const auto to = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), v2ray_port);
    auto pipe = [to](net::ConnPtr c) -> Task<void> {
      // Each tunnel stream gets its own TCP connection to v2ray. If that dial fails, the coroutine
      // ends and lets go of the stream, which the client sees as a failed exchange.
      auto right = co_await net::DialTcp(c->executor(), to);
      if (!right) co_return;
      co_await net::Relay(std::move(c), *right);
    };
    // The service name must match grpc-service-name in Proxy; it is how the front tells our
    // streams apart from other requests.
    front = outbound::testing::StartGrpcFront(dir, *pki_, "vl.svc", std::move(pipe));
    if (front) front_port = front->port;
    return front != nullptr;
  }

  // Builds the adapter through the real parser, as a config entry would. The options for WebSocket
  // and gRPC are given whatever the network is. The port is the front's when there is one and
  // v2ray's otherwise, so this must run after StartPeers.
  Result<std::shared_ptr<constant::Proxy>> Proxy(const Transport& t,
                                                 std::vector<std::pair<std::string, Value>> extra = {}) const {
    std::vector<std::pair<std::string, Value>> entry = {
        {"name", Value::String("vless-peer")}, {"type", Value::String("vless")},
        {"server", Value::String("127.0.0.1")}, {"port", Value::Int(front ? front_port : v2ray_port)},
        {"uuid", Value::String(kPeerID)},      {"udp", Value::Bool(true)},
        {"network", Value::String(t.network)}, {"tls", Value::Bool(t.tls)},
        {"servername", Value::String("peer.test")},
        {"ws-opts", Value::TextMap({{"path", Value::String("/vl")}})},
        {"grpc-opts", Value::TextMap({{"grpc-service-name", Value::String("vl.svc")}})},
    };
    entry.insert(entry.end(), extra.begin(), extra.end());
    return adapter::ParseProxy(Value::TextMap(std::move(entry)));
  }

  std::shared_ptr<constant::Metadata> PageDst() const {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = netip::Addr::MustParse("127.0.0.1");
    m->DstPort = nginx.port;
    return m;
  }

  static inline ca::testing::Pki* pki_ = nullptr;
  // Declared first and therefore destroyed last, after the peers that were given files inside it.
  TempDir dir;
  Nginx nginx;
  std::uint16_t dns_port = 0, v2ray_port = 0;
  std::unique_ptr<Peer> dnsmasq, v2ray;
  // Null except in the gRPC rows; Proxy reads that to choose the port.
  std::unique_ptr<outbound::testing::GrpcFront> front;
  std::uint16_t front_port = 0;
};

class VlessV2rayTransports : public VlessV2rayPeer, public ::testing::WithParamInterface<Transport> {};

TEST_P(VlessV2rayTransports, FetchesPages) {
  REQUIRE_PROGRAMS("v2ray", "nginx", "dnsmasq", "openssl");
  ASSERT_TRUE(StartPeers(GetParam()));
  auto proxy = Proxy(GetParam());
  ASSERT_TRUE(proxy) << proxy.error().text();
  const auto ex = io_pool().next();
  // Three dials through one proxy, so whatever it keeps between dials is used again and not only
  // set up.
  for (int i = 0; i < 3; ++i) {
    auto body = RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await (*proxy)->DialContext(Context::Background(), PageDst());
      // Errors travel back as the body text. The size check below then fails and prints them along
      // with v2ray's output.
      if (!c) co_return "dial: " + c.error().text();
      auto resp = co_await HttpGet(**c, "127.0.0.1");
      (void)(*c)->Close();
      co_return Body(resp);
    });
    EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200) << "\n" << v2ray->Output();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pages; the size
    // check above already shows the first 200 bytes.
    EXPECT_TRUE(body == nginx.page);
  }
}

// curl asks our mixed port; the engine sends everything to the vless proxy.
TEST_P(VlessV2rayTransports, CurlThroughTheMixedPort) {
  REQUIRE_PROGRAMS("v2ray", "nginx", "dnsmasq", "openssl", "curl");
  ASSERT_TRUE(StartPeers(GetParam()));
  auto proxy = Proxy(GetParam());
  ASSERT_TRUE(proxy) << proxy.error().text();
  auto mixed = outbound::testing::MixedPortTo(*proxy);
  ASSERT_TRUE(mixed) << mixed.error().text();
  const std::string addr = (*mixed)->Address();
  // Both protocols are asked of the same listener, which has to tell them apart from the client's
  // first bytes.
  for (const char* scheme : {"socks5h", "http"}) {
    // --noproxy is given outright so that a no_proxy list in the environment cannot send this
    // loopback fetch past the mixed port.
    auto r = kalvento::testing::Run({"curl", "-sS", "--max-time", "20", "--noproxy", "", "-x",
                                     fmt::format("{}://{}", scheme, addr),
                                     fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
    EXPECT_TRUE(r.ok()) << scheme << ": " << r.output.substr(0, 300) << "\n" << v2ray->Output();
    EXPECT_TRUE(r.output == nginx.page) << scheme << ": " << r.output.size() << " bytes";
  }
  (void)(*mixed)->Close();
  // The inbound rules and the engine are reached through free functions, not through the fixture,
  // so TearDown does not undo them and the test clears them itself.
  inbound::SetAllowedIPs({});
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
}

// The last argument names each instance after its row, as in
// Transports/VlessV2rayTransports.FetchesPages/wss. GoogleTest needs these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, VlessV2rayTransports,
                         ::testing::Values(Transport{"tcp", "", false}, Transport{"tls", "", true},
                                           Transport{"ws", "ws", false}, Transport{"wss", "ws", true},
                                           Transport{"grpc", "grpc", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UdpForm {
  const char* name;
  const char* encoding;  // packet-encoding
  bool answered;         // whether v2ray 4.34 carries the form
};
void PrintTo(const UdpForm& f, std::ostream* os) { *os << f.name; }

class VlessV2rayUdp : public VlessV2rayPeer, public ::testing::WithParamInterface<UdpForm> {};

// One query and its answer, or the error met on the way. v2ray 4.34 takes
// XUDP (as its multiplexing) but not the packet-address marker, which it
// tries to reach as a host and then closes.
TEST_P(VlessV2rayUdp, DnsQuery) {
  REQUIRE_PROGRAMS("v2ray", "nginx", "dnsmasq", "openssl");
  const Transport t{"tcp", "", false};
  ASSERT_TRUE(StartPeers(t));
  std::vector<std::pair<std::string, Value>> extra;
  // A row without an encoding leaves the key out altogether, so the kind's own default picks the
  // form.
  if (*GetParam().encoding) extra.emplace_back("packet-encoding", Value::String(GetParam().encoding));
  auto proxy = Proxy(t, std::move(extra));
  ASSERT_TRUE(proxy) << proxy.error().text();
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = dns_port;
  m->SrcIP = netip::Addr::MustParse("127.0.0.1");
  m->SrcPort = 40000;
  const auto ex = io_pool().next();
  auto answer = RunOn(ex, [&]() -> Task<std::string> {
    auto pc = co_await (*proxy)->ListenPacketContext(Context::Background(), m);
    if (!pc) co_return "listen: " + pc.error().text();
    const auto query = VlessDnsQuery();
    const auto to = std::make_shared<netip::UDPAddr>(m->DstIP, m->DstPort);
    auto w = co_await (*pc)->WriteTo(query, to);
    if (w.err) co_return "write: " + w.err.text();
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    std::uint8_t b[1500];
    // The deadline set above bounds this read. A form the server does not carry may get no
    // datagram back, and the test would otherwise wait on it.
    auto r = co_await (*pc)->ReadFrom(b);
    (void)(*pc)->Close();
    if (r.err) co_return "read: " + r.err.text();
    // The length test comes first, so that the id bytes and the four bytes at the tail are known
    // to lie within what was read.
    if (r.n < 16 || b[0] != 0x42 || b[1] != 0x42) co_return "not the answer";
    // The query asks for no additional record, so the answer is expected to end with the A
    // record's address. With 28 bytes of question part and a 16-byte record, r.n is 44 and bytes
    // 40 to 43 are compared.
    if (!std::equal(b + r.n - 4, b + r.n, std::array<std::uint8_t, 4>{10, 1, 2, 3}.begin())) co_return "no 10.1.2.3";
    co_return "ok from " + r.addr->String();
  });
  if (GetParam().answered) {
    EXPECT_EQ(answer, fmt::format("ok from 127.0.0.1:{}", dns_port)) << v2ray->Output();
  } else {
    // Only the prefix is compared, because the failure may show in the write or in the read; the
    // line printed below tells which it was.
    EXPECT_NE(answer.substr(0, 2), "ok") << v2ray->Output();
  }
  std::cout << "udp form " << GetParam().name << ": " << answer << "\n";
}

// The plain form (command 2, each datagram behind its length), which the
// kind's options never select since XUDP is the default: the codec alone.
TEST_F(VlessV2rayPeer, PlainUdpForm) {
  REQUIRE_PROGRAMS("v2ray", "nginx", "dnsmasq", "openssl");
  ASSERT_TRUE(StartPeers(Transport{"tcp", "", false}));
  const auto ex = io_pool().next();
  auto answer = RunOn(ex, [&]() -> Task<std::string> {
    // Dials v2ray directly and lays the codec on the socket by hand, with no adapter, parser or
    // stream layer in between.
    auto raw = co_await net::DialTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), v2ray_port});
    if (!raw) co_return "dial: " + raw.error().text();
    transport::vless::UUIDBytes id{};
    const auto u = utils::UUIDMap(kPeerID);
    std::copy(u.bytes.begin(), u.bytes.end(), id.begin());
    transport::vless::Client client(id, std::nullopt);
    auto dst = transport::vless::NewDstAddr("", netip::Addr::MustParse("127.0.0.1"), dns_port, true, false);
    auto c = client.StreamConn(*raw, *dst);
    auto pc = client.PacketConn(*c, std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), dns_port));
    const auto query = VlessDnsQuery();
    // This form puts only a length before each datagram, so the target is the one fixed in the
    // request and no address is passed here.
    auto w = co_await pc->WriteTo(query, nullptr);
    if (w.err) co_return "write: " + w.err.text();
    (void)pc->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    std::uint8_t b[1500];
    auto r = co_await pc->ReadFrom(b);
    (void)pc->Close();
    if (r.err) co_return "read: " + r.err.text();
    // A shorter check than in DnsQuery: the first id byte, and the 3 that ends 10.1.2.3.
    co_return r.n > 16 && b[0] == 0x42 && b[r.n - 1] == 3 ? "ok" : "not the answer";
  });
  EXPECT_EQ(answer, "ok") << v2ray->Output();
}

INSTANTIATE_TEST_SUITE_P(Forms, VlessV2rayUdp,
                         ::testing::Values(UdpForm{"xudp", "", true}, UdpForm{"packetaddr", "packetaddr", false}),
                         [](const auto& info) { return std::string(info.param.name); });


// A REALITY dial to an ordinary web server (nginx with a valid certificate
// for the name): the dial fails with the REALITY text, and the connection
// stays with the fallback browse, which gets one HTTP/2 GET answered and
// then holds it for the pause (5 s and more for real; short here).
class VlessRealityFallback : public ca::testing::PkiSuite {
 protected:
  // The defaults are shared by the whole process; left in place, the short pause and the test
  // roots would carry over to later REALITY dials.
  void TearDown() override { tls::SetRealityDefaults({}); }
  TempDir dir;
};

TEST_F(VlessRealityFallback, TheDialLeavesItsConnectionToTheBrowse) {
  REQUIRE_PROGRAMS("nginx");
  ASSERT_NE(pki_, nullptr);
  const std::string d = dir.path.string();
  std::uint16_t port = 0;
  auto nginx = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        // The log line's fields are split by bars in the order protocol, request, status, user
        // agent, which the prefix check at the end of the test relies on. TLS 1.3 is the version
        // REALITY works over, and http2 lets the browse negotiate HTTP/2.
        dir.write("nginx.conf",
                  NginxPeerConf(d, fmt::format("  log_format fb '$server_protocol|$request|$status|$http_user_agent';\n"
                                               "  access_log {0}/access.log fb;\n"
                                               "  server {{ listen 127.0.0.1:{1} ssl http2; ssl_protocols TLSv1.3;\n"
                                               "    ssl_certificate {2}; ssl_certificate_key {3};\n"
                                               "    location / {{ return 200 \"page\\n\"; }} }}",
                                               d, p, pki_->chain, pki_->leaf_key)));
        return std::vector<std::string>{"nginx", "-c", dir.file("nginx.conf")};
      },
      Proto::TCP, port);
  ASSERT_TRUE(nginx);

  auto roots = ca::CertPool::New();
  ASSERT_TRUE(roots->AppendCertsFromPEM(ca::testing::Pki::Read(pki_->root)));
  // Shared with the callback, which may run after the dial has returned its error. A promise takes
  // one value, so the callback has to fire exactly once.
  auto done = std::make_shared<std::promise<Error>>();
  auto browsed = done->get_future();
  constexpr auto kPause = std::chrono::milliseconds(400);
  tls::RealityDialOptions o;
  o.Roots = roots;
  o.FallbackPause = kPause;
  o.FallbackJitter = std::chrono::milliseconds(1);
  o.FallbackDone = [done](Error e) { done->set_value(std::move(e)); };
  // Set before the adapter is built, so it does not matter whether the defaults are read at
  // building or at dialling.
  tls::SetRealityDefaults(o);

  VlessOption v;
  v.Name = "vless";
  v.Server = "127.0.0.1";
  v.Port = port;
  v.UUID = kPeerID;
  v.TLS = true;
  v.ServerName = "peer.test";
  v.TLSOpts.ClientFingerprint = "chrome";
  // A well-formed key that nginx knows nothing about, so the adapter builds and only the server's
  // proof can fail.
  v.TLSOpts.RealityOpts.PublicKey = "SVCTzGmYGtVqM2vHWN0dBbJRFMpKBTnB2eqVS7ok8Ss";
  v.TLSOpts.RealityOpts.ShortID = "0a1b";
  auto vl = NewVless(v);
  ASSERT_TRUE(vl) << vl.error().text();
  const auto start = std::chrono::steady_clock::now();
  const auto ex = io_pool().next();
  auto err = RunOn(ex, [&]() -> Task<std::string> {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "vless.test";
    m->DstPort = 80;
    auto c = co_await (*vl)->DialContext(Context::Background(), m);
    if (c) {
      (void)(*c)->Close();
      co_return "dialled";
    }
    co_return c.error().text();
  });
  EXPECT_NE(err.find("REALITY authentication failed"), std::string::npos) << err;
  // The bounded wait makes a browse that never ends a test failure; calling get() straight away
  // would hang.
  ASSERT_EQ(browsed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(browsed.get().text(), "");
  // The clock started before the dial, so this is only a lower bound: a connection dropped without
  // the 400 ms hold would show up as less.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPause);
  // nginx writes the line as the request ends.
  std::string log;
  // Polls for up to 200 × 20 ms, about 4 seconds. A line still being written has no newline yet,
  // so the file is read afresh on the next round.
  for (int i = 0; i < 200 && log.find('\n') == std::string::npos; ++i) {
    std::ifstream in(dir.file("access.log"));
    log.assign(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // rfind with position 0 tests for a prefix, which leaves the rest of the user agent open.
  EXPECT_EQ(log.rfind("HTTP/2.0|GET / HTTP/2.0|200|Chrome", 0), 0u) << log;
  // A single line means nginx saw one request in all: the browse's GET, and nothing from the
  // failed dial.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE((*vl)->Close());
}

}  // namespace
}  // namespace drovane::outbound
