// The "vmess" kind against v2ray's VMess server: every body security with
// the sealed (alter ID 0) and the legacy (alter ID 1) header, over plain
// TCP, WebSocket, HTTP obfuscation and HTTP/2, with and without TLS, and
// over the gRPC tunnel (nginx ends TLS and passes the tunnel to our tunnel
// server, whose handler pipes each stream to v2ray's plain TCP inbound); a
// page from nginx over TCP and a DNS answer from dnsmasq over UDP.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/peer_testutil.h"
#include "adapter/outbound/vmess.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/structure/value.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "constant/metadata.h"
#include "testing/task.h"
#include "transport/gun/gun.h"
#include "transport/internal/peers_testutil.h"
#include "transport/shadowsocks/peer_testutil.h"

namespace drovane::outbound {
namespace {

using namespace transport::testing;
using kalvento::testing::RunOn;
using structure::Value;

constexpr const char* kVmessUser = "9d2c3f3e-2b8a-4f5e-8c1d-6a7b8c9d0e1f";

constexpr int kPadding = 1;      // global-padding
constexpr int kSealedLength = 2;  // authenticated-length
constexpr int kXudp = 4;          // packet-encoding xudp
constexpr int kPacketAddr = 8;    // packet-encoding packetaddr
constexpr int kTfo = 16;          // tfo: the request leaves with the first write

struct VmessCase {
  const char* network;  // "tcp", "ws", "http", "h2", "grpc"
  bool tls;
  int alter_id;
  const char* cipher;
  // kPadding, kSealedLength (v2ray 4.34 has no sealed lengths: not a
  // peer case), kXudp, kPacketAddr, kTfo
  int extras = 0;
  const char* name;
};

void PrintTo(const VmessCase& c, std::ostream* os) { *os << c.name; }

constexpr VmessCase kGrpcAead{"grpc", true, 0, "aes-128-gcm", 0, "grpc_aead_aes128gcm"};
constexpr VmessCase kGrpcLegacy{"grpc", true, 1, "chacha20-poly1305", 0, "grpc_legacy_chacha20"};

std::shared_ptr<constant::Metadata> vmessTcpTo(std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// v2ray's inbound for one transport. With packet_side, flows to the
// packet-address marker go to that UDP port on loopback (v2ray 4.34 does
// not decode the form itself).
std::string v2rayConfig(const VmessCase& c, std::uint16_t port, const ca::testing::Pki& pki,
                        std::uint16_t packet_side = 0) {
  std::string stream;
  if (std::string_view(c.network) == "ws") {
    stream = R"("network":"ws","wsSettings":{"path":"/ws"})";
  } else if (std::string_view(c.network) == "http") {
    stream = R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/obfs"]}}})";
  } else if (std::string_view(c.network) == "h2") {
    stream = R"("network":"http","httpSettings":{"path":"/h2","host":["peer.test"]})";
  } else {
    stream = R"("network":"tcp")";
  }
  // The tunnel ends before v2ray: its inbound is plain TCP.
  if (c.tls && std::string_view(c.network) != "grpc")
    stream += fmt::format(R"(,"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}})",
                          pki.chain, pki.leaf_key);
  std::string outbounds = R"({"protocol":"freedom"})", routing;
  if (packet_side != 0) {
    outbounds += fmt::format(R"(,{{"tag":"pa","protocol":"freedom","settings":{{"redirect":"127.0.0.1:{}"}}}})",
                             packet_side);
    routing = R"(,"routing":{"rules":[{"type":"field","domain":["full:sp.packet-addr.v2fly.arpa"],"outboundTag":"pa"}]})";
  }
  return fmt::format(
      R"({{"log":{{"loglevel":"info"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess",
 "settings":{{"clients":[{{"id":"{}","alterId":{}}}]}},"streamSettings":{{{}}}}}],
"outbounds":[{}]{}}})",
      port, kVmessUser, c.alter_id, stream, outbounds, routing);
}

class VmessOutboundPeer : public ::testing::TestWithParam<VmessCase> {
 protected:
  static void SetUpTestSuite() { pki_ = ca::testing::MakePki().release(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("v2ray", "nginx", "dnsmasq", "openssl");
    ASSERT_NE(pki_, nullptr);
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(ca::testing::Pki::Read(pki_->root)));
    ASSERT_TRUE(nginx.Start(200000));
    dnsmasq = StartPeerOnFreePort(
        [](std::uint16_t p) {
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/ss.test/10.1.2.3"};
        },
        Proto::UDP, dns_port, true);
    ASSERT_TRUE(dnsmasq);
    const auto& c = GetParam();
    if (c.extras & kPacketAddr) {
      ASSERT_NO_FATAL_FAILURE(StartPacketAddrSide());
    }
    v2ray = StartPeerOnFreePort(
        [&](std::uint16_t p) {
          dir.write("v2ray.json", v2rayConfig(c, p, *pki_, packet_side_port));
          return std::vector<std::string>{"v2ray", "-config", dir.file("v2ray.json")};
        },
        Proto::TCP, v2ray_port);
    ASSERT_TRUE(v2ray);
    if (std::string_view(c.network) == "grpc") {
      ASSERT_NO_FATAL_FAILURE(StartGrpcFront());
    }
  }
  void TearDown() override {
    if (packet_side) (void)packet_side->Close();
    ca::ResetCertificate();
  }

  // The server half of the packet-address form, written here from the
  // wire form: each datagram v2ray passes on is an address type (1: IPv4),
  // the IP, the big-endian port and the payload; the payload goes to that
  // address and the answer comes back behind its sender's address.
  void StartPacketAddrSide() {
    auto l = net::ListenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l) << l.error().text();
    packet_side = *l;
    packet_side_port = packet_side->LocalAddr()->AddrPort()->Port();
    spawn(ex, [side = packet_side, seen = packet_side_seen, ex = ex]() -> Task<void> {
      std::vector<std::uint8_t> b(65535), a(65535);
      for (;;) {
        auto r = co_await side->ReadFrom(b);
        if (r.err) co_return;
        if (r.n < 7 || b[0] != 1) continue;
        seen->fetch_add(1);
        const auto to = boost::asio::ip::udp::endpoint(
            boost::asio::ip::address_v4({b[1], b[2], b[3], b[4]}), static_cast<std::uint16_t>(b[5] << 8 | b[6]));
        auto out = net::ListenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
        if (!out) co_return;
        auto dst = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse(to.address().to_string()), to.port());
        (void)co_await (*out)->WriteTo(std::span(b).subspan(7, r.n - 7), dst);
        (void)(*out)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
        auto reply = co_await (*out)->ReadFrom(std::span(a).subspan(7));
        (void)(*out)->Close();
        if (reply.err) continue;
        std::copy_n(b.begin(), 7, a.begin());
        (void)co_await side->WriteTo(std::span(a).first(7 + reply.n), r.addr);
      }
    }, "packet-address side");
  }

  // Our tunnel server on loopback piping each stream to v2ray, behind nginx
  // ending TLS (h2) with the test authority's certificate.
  void StartGrpcFront() {
    const auto to = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), v2ray_port);
    auto pipe = [to, seen = tunnel_streams](net::ConnPtr c) -> Task<void> {
      seen->fetch_add(1);
      auto right = co_await net::DialTcp(c->executor(), to);
      if (!right) co_return;
      co_await net::Relay(std::move(c), *right);
    };
    front = outbound::testing::StartGrpcFront(dir, *pki_, "vm.svc", std::move(pipe));
    ASSERT_TRUE(front);
    front_port = front->port;
  }

  Result<std::shared_ptr<constant::Proxy>> Make(const std::string& uuid) const {
    const auto& c = GetParam();
    std::vector<std::pair<std::string, Value>> m = {
        {"name", Value::String("vmess-peer")},  {"type", Value::String("vmess")},
        {"server", Value::String("127.0.0.1")},
        {"port", Value::String(std::to_string(front ? front_port : v2ray_port))},
        {"uuid", Value::String(uuid)},          {"alterId", Value::String(std::to_string(c.alter_id))},
        {"cipher", Value::String(c.cipher)},    {"udp", Value::Bool(true)},
    };
    if (std::string_view(c.network) != "tcp") m.emplace_back("network", Value::String(c.network));
    if (c.tls) {
      m.emplace_back("tls", Value::Bool(true));
      m.emplace_back("servername", Value::String("peer.test"));
    }
    if (c.extras & kPadding) m.emplace_back("global-padding", Value::Bool(true));
    if (c.extras & kSealedLength) m.emplace_back("authenticated-length", Value::Bool(true));
    if (c.extras & kXudp) m.emplace_back("packet-encoding", Value::String("xudp"));
    if (c.extras & kPacketAddr) m.emplace_back("packet-encoding", Value::String("packetaddr"));
    if (c.extras & kTfo) m.emplace_back("tfo", Value::Bool(true));
    if (std::string_view(c.network) == "ws")
      m.emplace_back("ws-opts", Value::TextMap({{"path", Value::String("/ws")}}));
    if (std::string_view(c.network) == "http")
      m.emplace_back("http-opts", Value::TextMap({{"path", Value::FromList({Value::String("/obfs")})}}));
    if (std::string_view(c.network) == "grpc")
      m.emplace_back("grpc-opts", Value::TextMap({{"grpc-service-name", Value::String("vm.svc")}}));
    if (std::string_view(c.network) == "h2")
      m.emplace_back("h2-opts", Value::TextMap({{"host", Value::FromList({Value::String("peer.test")})},
                                                 {"path", Value::String("/h2")}}));
    return adapter::ParseProxy(Value::TextMap(std::move(m)));
  }

  static inline ca::testing::Pki* pki_ = nullptr;
  Executor ex = io_pool().next();
  TempDir dir;
  Nginx nginx;
  std::uint16_t dns_port = 0, v2ray_port = 0;
  std::unique_ptr<Peer> dnsmasq, v2ray;
  // The gRPC cases: our tunnel server, nginx before it, the streams it saw.
  std::unique_ptr<outbound::testing::GrpcFront> front;
  std::uint16_t front_port = 0;
  std::shared_ptr<std::atomic<int>> tunnel_streams = std::make_shared<std::atomic<int>>(0);
  // The packet-address cases: our server half of the form and the datagrams it took.
  std::shared_ptr<net::UdpConn> packet_side;
  std::uint16_t packet_side_port = 0;
  std::shared_ptr<std::atomic<int>> packet_side_seen = std::make_shared<std::atomic<int>>(0);

  // What the flow's counters saw when AskDnsmasq closed it.
  std::int64_t udp_written = -1, udp_read = -1;

  // Two DNS queries on one UDP flow from a set source; the last answer.
  std::vector<std::uint8_t> AskDnsmasq(const std::shared_ptr<constant::Proxy>& p) {
    return RunOn(ex, [&]() -> Task<std::vector<std::uint8_t>> {
      auto m = vmessTcpTo(dns_port);
      m->NetWork = constant::NetWork::UDP;
      m->SrcIP = netip::Addr::MustParse("127.0.0.1");
      m->SrcPort = 40000;
      auto pc = co_await p->ListenPacketContext(Context::Background(), m);
      EXPECT_TRUE(pc) << pc.error().text();
      if (!pc) co_return std::vector<std::uint8_t>{};
      const auto dns = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), dns_port);
      const auto q = transport::shadowsocks::testing::DnsQuery();
      std::vector<std::uint8_t> in(4096), out;
      // Datagram boundaries hold both ways.
      for (int i = 0; i < 2; ++i) {
        auto w = co_await (*pc)->WriteTo(q, dns);
        EXPECT_FALSE(w.err) << w.err.text();
        EXPECT_EQ(w.n, q.size());
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
        auto r = co_await (*pc)->ReadFrom(in);
        EXPECT_FALSE(r.err) << r.err.text();
        if (r.err) break;
        EXPECT_EQ(r.addr->String(), dns->String());
        out.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n));
      }
      udp_written = (*pc)->Hooks().BytesWritten();
      udp_read = (*pc)->Hooks().BytesRead();
      (void)(*pc)->Close();
      co_return out;
    });
  }
};

void ExpectDnsAnswer(const std::vector<std::uint8_t>& answer) {
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[0], 0x12);
  EXPECT_EQ(answer[1], 0x34);
  EXPECT_EQ(answer[7], 1) << "one answer";
  const std::vector<std::uint8_t> ip{10, 1, 2, 3};
  EXPECT_NE(std::search(answer.begin(), answer.end(), ip.begin(), ip.end()), answer.end());
}

TEST_P(VmessOutboundPeer, FetchesAPageOverTcp) {
  auto p = Make(kVmessUser);
  ASSERT_TRUE(p) << p.error().text();
  auto body = RunOn(ex, [&]() -> Task<std::string> {
    auto c = co_await (*p)->DialContext(Context::Background(), vmessTcpTo(nginx.port));
    if (!c) co_return "dial: " + c.error().text();
    EXPECT_EQ((*c)->Chains(), net::Chain{"vmess-peer"});
    auto resp = co_await HttpGet(**c, "127.0.0.1");
    (void)(*c)->Close();
    co_return Body(resp);
  });
  EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200) << "\n" << v2ray->Output();
  EXPECT_TRUE(body == nginx.page);
}

// With no pool limit the tunnel keeps one HTTP/2 connection: three
// fetches are three streams on it, and Close drops it.
// The gRPC transports alone: each case starts its peers, so the other
// transports are not instantiated only to be skipped.
class VmessGrpcPeer : public VmessOutboundPeer {};

TEST_P(VmessGrpcPeer, GrpcStreamsShareOneConnection) {
  auto o = VmessOption{};
  o.Name = "vmess-grpc";
  o.Server = "127.0.0.1";
  o.Port = front_port;
  o.UUID = kVmessUser;
  o.AlterID = GetParam().alter_id;
  o.Cipher = GetParam().cipher;
  o.Network = "grpc";
  o.TLS = true;
  o.ServerName = "peer.test";
  o.GrpcOpts.GrpcServiceName = "vm.svc";
  auto v = NewVmess(o);
  ASSERT_TRUE(v) << v.error().text();
  for (int i = 0; i < 3; ++i) {
    auto body = RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await (*v)->DialContext(Context::Background(), vmessTcpTo(nginx.port));
      if (!c) co_return "dial: " + c.error().text();
      auto resp = co_await HttpGet(**c, "127.0.0.1");
      (void)(*c)->Close();
      co_return Body(resp);
    });
    EXPECT_TRUE(body == nginx.page) << body.substr(0, 200) << "\n" << front->nginx->Output();
  }
  EXPECT_EQ((*v)->GrpcPool()->Counts().size(), 1u);
  EXPECT_GE(tunnel_streams->load(), 3);
  EXPECT_TRUE((*v)->Close());
  EXPECT_TRUE((*v)->GrpcPool()->Counts().empty());
}

// curl through a local port whose connections the relay copies into VMess
// streams to nginx: the copy routine's unwrapping meets the VMess layer.
TEST_P(VmessOutboundPeer, CurlFetchesAPageThroughTheRelay) {
  REQUIRE_PROGRAMS("curl");
  auto p = Make(kVmessUser);
  ASSERT_TRUE(p) << p.error().text();
  auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l) << l.error().text();
  auto listener = *l;
  const auto nginx_port = nginx.port;
  auto proxy = *p;
  spawn(ex, [listener, proxy, nginx_port]() -> Task<void> {
    for (;;) {
      auto left = co_await listener->Accept();
      if (!left) co_return;
      spawn((*left)->executor(), [left = *left, proxy, nginx_port]() -> Task<void> {
        auto right = co_await proxy->DialContext(Context::Background(), vmessTcpTo(nginx_port));
        if (!right) {
          (void)left->Close();
          co_return;
        }
        co_await net::Relay(left, *right);
      }, "vmess curl relay");
    }
  }, "vmess curl front");
  const auto port = listener->Addr()->AddrPort()->Port();
  const auto out = dir.file("page");
  auto r = kalvento::testing::Run({"curl", "-sS", "--max-time", "30", "-o", out,
                                   "http://127.0.0.1:" + std::to_string(port) + "/index.html"});
  (void)listener->Close();
  ASSERT_TRUE(r.ok()) << r.output << v2ray->Output();
  EXPECT_TRUE(ca::testing::Pki::Read(out) == nginx.page);
}

TEST_P(VmessOutboundPeer, AsksDnsmasqOverUdp) {
  auto p = Make(kVmessUser);
  ASSERT_TRUE(p) << p.error().text();
  auto answer = AskDnsmasq(*p);
  ASSERT_NO_FATAL_FAILURE(ExpectDnsAnswer(answer)) << v2ray->Output();
  // Over a plain or TLS stream the counters see the datagrams' payload.
  if (std::string_view(GetParam().network) == "tcp") {
    const auto q = transport::shadowsocks::testing::DnsQuery();
    EXPECT_EQ(udp_written, static_cast<std::int64_t>(2 * q.size()));
    EXPECT_EQ(udp_read, static_cast<std::int64_t>(2 * answer.size()));
  }
}

// The server refuses a request of an unknown user by reading on without an
// answer: the read ends at its deadline with nothing delivered, and the
// server logs the refusal.
TEST_P(VmessOutboundPeer, WrongUserEndsTheStream) {
  auto p = Make("00000000-1111-2222-3333-444444444444");
  ASSERT_TRUE(p) << p.error().text();
  auto err = RunOn(ex, [&]() -> Task<Error> {
    auto c = co_await (*p)->DialContext(Context::Background(), vmessTcpTo(nginx.port));
    if (!c) co_return c.error();
    const std::string req = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)co_await (*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
    (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
    std::vector<std::uint8_t> b(4096);
    auto r = co_await (*c)->Read(b);
    (void)(*c)->Close();
    EXPECT_EQ(r.n, 0u);
    co_return r.err;
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(kTimeout) || err.is(kEOF) || err.is(kUnexpectedEOF)) << err.text();
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return v2ray->Output().find("invalid user") != std::string::npos; }))
      << v2ray->Output();
}

std::string vmessCaseName(const ::testing::TestParamInfo<VmessCase>& info) { return info.param.name; }

// The addressed UDP forms. v2ray 4.34 takes XUDP over VMess as its mux
// request (command 3) and answers in the same frames; the packet-address
// form reaches v2ray as a UDP request to the marker, which it passes to
// our server half of the form.
class VmessUdpFormPeer : public VmessOutboundPeer {};

TEST_P(VmessUdpFormPeer, AsksDnsmasq) {
  auto p = Make(kVmessUser);
  ASSERT_TRUE(p) << p.error().text();
  auto answer = AskDnsmasq(*p);
  ASSERT_NO_FATAL_FAILURE(ExpectDnsAnswer(answer)) << v2ray->Output();
  // What v2ray saw: a mux request carrying a UDP flow to dnsmasq, or a
  // UDP request to the marker.
  const std::vector<std::string> logged =
      GetParam().extras & kXudp
          ? std::vector<std::string>{"vmess/inbound: received request for tcp:v1.mux.cool:0",
                                     fmt::format("mux: received request for udp:127.0.0.1:{}", dns_port)}
          : std::vector<std::string>{"vmess/inbound: received request for udp:sp.packet-addr.v2fly.arpa:443"};
  for (const auto& line : logged) {
    EXPECT_TRUE(kalvento::testing::Eventually([&] { return v2ray->Output().find(line) != std::string::npos; }))
        << line << "\n" << v2ray->Output();
  }
  if (GetParam().extras & kPacketAddr) {
    EXPECT_EQ(packet_side_seen->load(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, VmessUdpFormPeer,
    ::testing::Values(VmessCase{"tcp", false, 0, "aes-128-gcm", kXudp, "xudp_aead_aes128gcm"},
                      VmessCase{"tcp", false, 1, "aes-128-cfb", kXudp, "xudp_legacy_aes128cfb"},
                      VmessCase{"tcp", false, 0, "chacha20-poly1305", kXudp | kPadding | kTfo, "xudp_early_chacha20"},
                      VmessCase{"ws", true, 0, "none", kXudp, "xudp_wss_none"},
                      VmessCase{"grpc", true, 0, "aes-128-gcm", kXudp, "xudp_grpc_aes128gcm"},
                      VmessCase{"tcp", false, 0, "aes-128-gcm", kPacketAddr, "packetaddr_aead_aes128gcm"},
                      VmessCase{"tcp", false, 1, "chacha20-poly1305", kPacketAddr | kTfo, "packetaddr_early_legacy"},
                      VmessCase{"h2", true, 0, "aes-128-gcm", kPacketAddr, "packetaddr_h2_aes128gcm"}),
    vmessCaseName);

INSTANTIATE_TEST_SUITE_P(
    Transports, VmessOutboundPeer,
    ::testing::Values(VmessCase{"tcp", false, 0, "auto", 0, "tcp_aead_auto"},
                      VmessCase{"tcp", false, 0, "aes-128-gcm", 0, "tcp_aead_aes128gcm"},
                      VmessCase{"tcp", false, 0, "chacha20-poly1305", 0, "tcp_aead_chacha20"},
                      VmessCase{"tcp", false, 0, "aes-128-cfb", 0, "tcp_aead_aes128cfb"},
                      VmessCase{"tcp", false, 0, "none", 0, "tcp_aead_none"},
                      VmessCase{"tcp", false, 0, "zero", 0, "tcp_aead_zero"},
                      VmessCase{"tcp", false, 0, "aes-128-gcm", kPadding, "tcp_aead_aes128gcm_padded"},
                      VmessCase{"tcp", false, 0, "chacha20-poly1305", kPadding, "tcp_aead_chacha20_padded"},
                      VmessCase{"tcp", false, 1, "aes-128-gcm", 0, "tcp_legacy_aes128gcm"},
                      VmessCase{"tcp", false, 1, "chacha20-poly1305", 0, "tcp_legacy_chacha20"},
                      VmessCase{"tcp", false, 1, "aes-128-cfb", 0, "tcp_legacy_aes128cfb"},
                      VmessCase{"tcp", false, 1, "none", 0, "tcp_legacy_none"},
                      VmessCase{"tcp", true, 0, "aes-128-gcm", 0, "tls_aead_aes128gcm"},
                      VmessCase{"tcp", true, 1, "chacha20-poly1305", 0, "tls_legacy_chacha20"},
                      VmessCase{"ws", false, 0, "aes-128-gcm", 0, "ws_aead_aes128gcm"},
                      VmessCase{"ws", true, 0, "chacha20-poly1305", 0, "wss_aead_chacha20"},
                      VmessCase{"ws", true, 1, "aes-128-cfb", 0, "wss_legacy_aes128cfb"},
                      VmessCase{"http", false, 0, "aes-128-gcm", 0, "http_aead_aes128gcm"},
                      VmessCase{"http", false, 1, "none", 0, "http_legacy_none"},
                      VmessCase{"h2", true, 0, "aes-128-gcm", 0, "h2_aead_aes128gcm"},
                      VmessCase{"h2", true, 1, "chacha20-poly1305", 0, "h2_legacy_chacha20"},
                      kGrpcAead, kGrpcLegacy),
    vmessCaseName);

INSTANTIATE_TEST_SUITE_P(Transports, VmessGrpcPeer, ::testing::Values(kGrpcAead, kGrpcLegacy), vmessCaseName);

}  // namespace
}  // namespace drovane::outbound
