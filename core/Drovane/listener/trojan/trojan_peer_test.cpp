// The Trojan server through the real engine going DIRECT: Debian's trojan
// as the client (TCP, UDP associate from a SOCKS5 UDP client, a wrong
// password), v2ray's Trojan outbound over TLS and WebSocket with DNS over
// UDP, our own outbound on every transport and under "ss-option", our own
// outbound over REALITY, a REALITY handshake that throws, and the settings
// that refuse to listen.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/dns_testutil.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "common/structure/value.h"
#include "component/ca/testutil.h"
#include "component/tls/reality.h"
#include "listener/inbound/inbound.h"
#include "listener/trojan/trojan.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/peer_testutil.h"
#include "transport/mux/session.h"
#include "transport/trojan/trojan.h"
#include "tunnel/tunnel.h"

namespace drovane::trojan_listener {
namespace {

namespace kt = kalvento::testing;
using transport::testing::FreePortBoth;
using transport::testing::Nginx;
using transport::testing::StartPeerOnFreePort;
using transport::testing::TempDir;

constexpr const char* kPassword = "trojan-server-password";
// An X25519 pair: the private key is the bytes 1 to 32, unpadded URL-safe Base64.
const std::string kRealityKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

// The public half of kRealityKey, which RealityProxy puts into the client's settings. The two must
// change together, or the client and server no longer agree on a key.
const std::string kRealityPublicKey = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";

// A SOCKS5 UDP client: associate, one DNS query for tj.test through the
// relay, print the answer's first address.
constexpr const char* kSocksUdpClient = R"(
import socket, struct, sys
socks, dns = int(sys.argv[1]), int(sys.argv[2])
t = socket.create_connection(("127.0.0.1", socks), timeout=10)
t.sendall(b"\x05\x01\x00"); assert t.recv(2) == b"\x05\x00"
t.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
r = t.recv(10); assert r[1] == 0, r
relay = (socket.inet_ntoa(r[4:8]), struct.unpack(">H", r[8:10])[0])
if relay[0] == "0.0.0.0": relay = ("127.0.0.1", relay[1])
q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02tj\x04test\x00\x00\x01\x00\x01"
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(3)
for _ in range(5):
    u.sendto(b"\x00\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", dns) + q, relay)
    try:
        a = u.recv(4096)[10:]
        break
    except socket.timeout:
        continue
else:
    sys.exit("no answer")
print(socket.inet_ntoa(a[-4:]))
)";

// The engine and the certificates are set up once for the suite, while each test gets its own
// nginx, temporary directory and ports. The helpers have an order: Serve first, because it sets
// the port that the client settings name, then a client helper, which leaves its SOCKS port in
// socks, then Curl, which connects to that port.
class TrojanServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One direct outbound stands under both names and the rule lists are empty, so what a server
    // accepts goes straight to the local nginx, dnsmasq or sink.
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
    // The suite takes over the raw pointer here and TearDownTestSuite deletes it. Tests read the
    // certificate files through it in between.
    pki_ = ca::testing::MakePki().release();
  }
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

  // A "trojan" listeners entry on a free port, listening; extra is YAML.
  std::shared_ptr<constant::InboundListener> Serve(const std::string& extra, Error* failed = nullptr) {
    Error last;
    // Another process can take the port between FreePortBoth and Listen, so a failed Listen is
    // tried again on a new port, up to four times. A caller that passes failed wants the refusal
    // itself: the first error is stored there and nothing is retried.
    for (int attempt = 0; attempt < 4; ++attempt) {
      port = FreePortBoth();
      auto doc = structure::ParseYAML(
          fmt::format("{{type: trojan, name: trojan-in, listen: 127.0.0.1, port: {}{}}}", port, extra));
      EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
      if (!doc) return nullptr;
      auto l = named::ParseListener(*doc);
      // Settings that a test expects to be refused must still get through parsing. An error up to
      // this point fails the test and is not put into failed; only an error from Listen reaches
      // the caller that way.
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
    // Reached after four failed tries with no failed given. The last error is shown, because the
    // cause may be the settings and not the port.
    ADD_FAILURE() << "no free port: " << last.text();
    return nullptr;
  }

  // Starts with a comma, as do tlsKeys and the extra settings in the tests, so that the pieces can
  // be joined in any number and handed to Serve.
  static std::string users() { return fmt::format(", users: [{{username: alice, password: {}}}]", kPassword); }
  // Inline PEM: files outside the home directory are refused.
  static std::string pem(const std::string& path) { return nlohmann::json(ca::testing::Pki::Read(path)).dump(); }
  // pem writes each file as a JSON string, in which line breaks become \n escapes. YAML reads such
  // a string as a double-quoted scalar, so a PEM text of many lines fits into the one-line entry.
  // The certificate is the chain file, while the key is that of the leaf.
  static std::string tlsKeys() {
    return fmt::format(", certificate: {}, private-key: {}", pem(pki_->chain), pem(pki_->leaf_key));
  }

  // Debian's trojan as a client with its SOCKS5 front on socks.
  std::unique_ptr<kt::Peer> TrojanClient(const std::string& password) {
    // The settings are written inside the callback because they contain p, the local port picked
    // for this start. The remote port comes from the fixture, so the server must be listening
    // before this is called. Certificate checks are off because the client is not given the test
    // root.
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          dir.write("trojan.json",
                    fmt::format(R"({{"run_type":"client","local_addr":"127.0.0.1","local_port":{},
"remote_addr":"127.0.0.1","remote_port":{},"password":["{}"],"log_level":3,
"ssl":{{"verify":false,"verify_hostname":false,"sni":"peer.test"}}}})",
                                p, port, password));
          return std::vector<std::string>{"trojan", "-c", dir.file("trojan.json")};
        },
        kt::Proto::TCP, socks);
  }

  // v2ray with a SOCKS inbound, a UDP forwarder to dns and a Trojan outbound.
  std::unique_ptr<kt::Peer> V2rayClient(bool ws, std::uint16_t dns) {
    // The UDP forwarder needs a second port of its own. StartPeerOnFreePort picks the SOCKS port
    // alone, so this one is chosen here and kept in dns_in for dig.
    dns_in = FreePortBoth();
    // These are the inner members of streamSettings without the outer braces, so the WebSocket
    // part can simply be appended. The format text below adds the braces. The path /tj must equal
    // the ws-path given to the server.
    std::string stream = R"("security":"tls","tlsSettings":{"serverName":"peer.test","allowInsecure":true})";
    if (ws) stream += R"(,"network":"ws","wsSettings":{"path":"/tj"})";
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          dir.write("v2ray.json", fmt::format(
              R"({{"log":{{"loglevel":"warning"}},
"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"udp":true}}}},
  {{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"udp"}}}}],
"outbounds":[{{"protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"password":"{}"}}]}},
  "streamSettings":{{{}}}}}]}})",
              p, dns_in, dns, port, kPassword, stream));
          return std::vector<std::string>{"v2ray", "-config", dir.file("v2ray.json")};
        },
        kt::Proto::TCP, socks);
  }

  kt::RunResult Curl(int max_seconds = 20) {
    // Goes through the client whose port was last left in socks. With -sS the progress meter stays
    // out of the output while an error is still reported, and --max-time bounds a transfer that
    // hangs.
    return kt::Run({"curl", "-sS", "--max-time", std::to_string(max_seconds), "--socks5-hostname",
                    fmt::format("127.0.0.1:{}", socks), fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
  }

  std::unique_ptr<kt::Peer> Dnsmasq(std::uint16_t& dns_port) {
    return StartPeerOnFreePort(
        [](std::uint16_t p) {
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/tj.test/10.1.2.3",
                                          "--address=/ss.test/10.1.2.3"};
        },
        kt::Proto::UDP, dns_port, true);
  }

  // Our outbound to this server over REALITY with a short ID; extra is YAML.
  std::shared_ptr<constant::Proxy> RealityProxy(const std::string& short_id, const std::string& extra = "") {
    // Uses port, so the server has to be listening already. The short ID is quoted because it may
    // be empty, and because YAML could take an unquoted one made of digits for a number. Nothing
    // here skips certificate checks, so the client has to prove the server through REALITY.
    auto doc = structure::ParseYAML(fmt::format(
        "{{name: own, type: trojan, server: 127.0.0.1, port: {}, password: {}, udp: true, sni: peer.test, "
        "client-fingerprint: chrome, reality-opts: {{public-key: {}, short-id: '{}'}}{}}}",
        port, kPassword, kRealityPublicKey, short_id, extra));
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
    if (!doc) return nullptr;
    auto p = adapter::ParseProxy(*doc);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : nullptr;
  }

  // nginx's page through p, or why not.
  std::string Page(const std::shared_ptr<constant::Proxy>& p) {
    // RunOn hands back the coroutine's result, so this thread waits and the captured references
    // stay valid. A failed dial comes back as text starting with "dial: ", which the REALITY tests
    // look for.
    return kt::RunOn(io_pool().next(), [&]() -> Task<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = netip::Addr::MustParse("127.0.0.1");
      m->DstPort = nginx.port;
      auto c = co_await p->DialContext(Context::Background(), m);
      if (!c) co_return "dial: " + c.error().text();
      auto resp = co_await transport::testing::HttpGet(**c, "127.0.0.1");
      (void)(*c)->Close();
      co_return transport::testing::Body(resp);
    });
  }

  // A TLS site with a chain under the test root, as REALITY's "dest".
  std::unique_ptr<kt::Peer> Site(std::uint16_t& https) {
    std::string why;
    // The intermediate is sent along with the leaf, so a client that trusts just the root can
    // build the whole chain. With -www openssl answers a request with a status page.
    auto site = kt::StartOpensslServer({"-www", "-cert", pki_->leaf, "-key", pki_->leaf_key, "-cert_chain", pki_->inter},
                                       &https, &why);
    EXPECT_TRUE(site) << why;
    return site;
  }

  // REALITY dials that trust the test root and browse dest without pauses.
  static tls::RealityDialOptions FastReality() {
    auto roots = ca::CertPool::New();
    EXPECT_TRUE(roots->AppendCertsFromPEM(ca::testing::Pki::Read(pki_->root)));
    // The two pauses are cut to one millisecond, so a dial that ends up browsing dest does not
    // slow the test down.
    tls::RealityDialOptions fast;
    fast.Roots = roots;
    fast.FallbackPause = std::chrono::milliseconds(1);
    fast.FallbackJitter = std::chrono::milliseconds(1);
    return fast;
  }

  // Valid from SetUpTestSuite to TearDownTestSuite, and shared by the tests of the suite, which
  // read from it and do not change it.
  static ca::testing::Pki* pki_;
  Nginx nginx;
  TempDir dir;
  // Zero until filled: port by Serve, socks by the client helpers and dns_in by V2rayClient. A
  // second call overwrites the value, so the helpers refer to the latest server and client.
  std::uint16_t port = 0, socks = 0, dns_in = 0;
};

ca::testing::Pki* TrojanServerPeer::pki_ = nullptr;

TEST_F(TrojanServerPeer, TrojanClientTcpAndUdp) {
  REQUIRE_PROGRAMS("trojan", "dnsmasq", "python3");
  std::uint16_t dns_port = 0;
  auto dnsmasq = Dnsmasq(dns_port);
  ASSERT_TRUE(dnsmasq);
  auto l = Serve(users() + tlsKeys());
  ASSERT_TRUE(l);
  auto client = TrojanClient(kPassword);
  ASSERT_TRUE(client);
  // Each run of curl opens a new connection through the same client process, so the server has to
  // handle more than the first request.
  for (int i = 0; i < 3; ++i) {
    auto page = Curl();
    EXPECT_EQ(page.output, nginx.page) << client->Output();
  }
  // The script asks for a UDP association, wraps its query in a SOCKS5 UDP header and resends it
  // up to five times, since UDP may lose it. It drops the first 10 bytes of the reply, which are 2
  // reserved, 1 fragment, 1 address type, 4 address and 2 port. The last 4 bytes of the DNS answer
  // are the address, and print adds the line break expected here.
  auto udp = kt::Run({"python3", "-c", kSocksUdpClient, std::to_string(socks), std::to_string(dns_port)});
  EXPECT_EQ(udp.output, "10.1.2.3\n") << client->Output();
  EXPECT_TRUE(l->Close());
}

// A wrong password: the server reads the key and closes, writing nothing.
TEST_F(TrojanServerPeer, WrongPasswordReadsEofNothingWritten) {
  // Plain TCP without a security layer, so the test writes the protocol's bytes itself and sees
  // exactly what comes back.
  auto l = Serve(users() + ", allow-insecure: true");
  ASSERT_TRUE(l);
  const auto ex = io_pool().next();
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
    auto c = co_await net::DialTcp(ex, to);
    if (!c) co_return "dial: " + c.error().text();
    const auto key = transport::trojan::Key("not the password");
    auto addr = transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", nginx.port));
    // The header is well formed and names a target that would answer, so the key is the one thing
    // the server can object to.
    auto header = transport::trojan::HeaderBytes(transport::trojan::kCommandTCP, addr.Bytes(), key);
    (void)co_await (*c)->Write(header);
    (void)co_await (*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>("GET / HTTP/1.0\r\n\r\n"), 18));
    (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
    std::array<std::uint8_t, 64> b{};
    auto r = co_await (*c)->Read(b);
    (void)(*c)->Close();
    co_return fmt::format("{} {}", r.n, r.err ? r.err.text() : "none");
  });
  // Zero bytes and then a clean end. One byte of reply would change the number, and a reset or an
  // expired deadline would change the text.
  EXPECT_EQ(got, "0 EOF");
  EXPECT_TRUE(l->Close());
}

// "ss-option" alone is a security layer: the whole exchange runs inside the
// Shadowsocks stream on plain TCP. Two users sharing a password still pass.
TEST_F(TrojanServerPeer, ShadowsocksLayerWithoutTls) {
  // Argument 0 is used twice, which gives a and b the same password and so the same key. The
  // server's table then holds a single entry, under the name b, and the request below must still
  // be let in. There is no certificate and no allow-insecure, so ss-option alone has to satisfy
  // the check in New.
  auto l = Serve(fmt::format(", users: [{{username: a, password: {0}}}, {{username: b, password: {0}}}]"
                             ", ss-option: {{enabled: true, method: chacha20-ietf-poly1305, password: sspass}}",
                             kPassword));
  ASSERT_TRUE(l);
  // Method and password repeat those in the server's settings. A difference in either would leave
  // the two ends unable to read each other.
  auto cipher = transport::shadowsocks::PickCipher("chacha20-ietf-poly1305", {}, "sspass");
  ASSERT_TRUE(cipher);
  const auto ex = io_pool().next();
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
    auto raw = co_await net::DialTcp(ex, to);
    if (!raw) co_return "dial: " + raw.error().text();
    // From here on everything goes through c: the Trojan header and the HTTP exchange are both
    // encrypted, and raw carries just the result.
    auto c = (*cipher)->StreamConn(*raw);
    auto addr = transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", nginx.port));
    auto header = transport::trojan::HeaderBytes(transport::trojan::kCommandTCP, addr.Bytes(),
                                                 transport::trojan::Key(kPassword));
    (void)co_await c->Write(header);
    auto resp = co_await transport::testing::HttpGet(*c, "127.0.0.1");
    (void)c->Close();
    co_return transport::testing::Body(resp);
  });
  // The sizes are compared first, with the start of the body as the message, because an error text
  // such as "dial: ..." is returned in place of a page. The contents are compared with
  // EXPECT_TRUE, which keeps two whole pages out of a failure report.
  EXPECT_EQ(got.size(), nginx.page.size()) << got.substr(0, 200);
  EXPECT_TRUE(got == nginx.page);
  EXPECT_TRUE(l->Close());
}

// Requests that end the stream with nothing written back: an unknown
// command, a UDP frame naming a domain. Separators that are not CR LF are taken.
TEST_F(TrojanServerPeer, RequestsThatEndTheStream) {
  auto l = Serve(users() + ", allow-insecure: true");
  ASSERT_TRUE(l);
  const auto key = transport::trojan::Key(kPassword);
  const auto nginx_addr = transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", nginx.port));
  // Gives a vector and not HeaderBytes' own result, because two of the cases append to the header
  // or overwrite parts of it.
  auto header = [&](std::uint8_t cmd) {
    auto h = transport::trojan::HeaderBytes(cmd, nginx_addr.Bytes(), key);
    return std::vector<std::uint8_t>(h.begin(), h.end());
  };
  // The header's own target is nginx, but for UDP the server takes the destination from each
  // frame. So the domain has to stand in the frame that follows.
  auto domain_frame = header(transport::trojan::kCommandUDP);
  const auto domain = transport::socks5::ParseAddr("dns.test:53");
  domain_frame.insert(domain_frame.end(), domain.Bytes().begin(), domain.Bytes().end());
  // The rest of the frame after its address: the length 4 as two bytes with the high one first,
  // the separator, and four bytes of payload. The frame is complete, so the domain is what ends
  // the stream.
  domain_frame.insert(domain_frame.end(), {0, 4, '\r', '\n', 1, 2, 3, 4});
  // Not CR LF after the key and after the address, then a plain GET.
  auto odd = header(transport::trojan::kCommandTCP);
  // The key fills bytes 0 to 55, so 56 and 57 are the first separator. With an IPv4 target the
  // header has 56 + 2 + 1 + 7 + 2 = 68 bytes, which puts the second one at 66 and 67. This must
  // happen before the GET is appended, while the separator is still at the end.
  odd[56] = 'x';
  odd[57] = 'y';
  odd[odd.size() - 2] = 'z';
  odd[odd.size() - 1] = 'w';
  // With HTTP/1.0 and no keep-alive header nginx closes after its answer. That close is what ends
  // the read loop for the served case.
  const std::string get = "GET /index.html HTTP/1.0\r\n\r\n";
  odd.insert(odd.end(), get.begin(), get.end());
  struct Row {
    std::string name;
    std::vector<std::uint8_t> out;
    bool served;
  };
  const std::vector<Row> rows = {
      {"unknown command", header(5), false},
      {"udp frame to a domain", domain_frame, false},
      {"separators not tested", odd, true},
  };
  const auto ex = io_pool().next();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
      const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
      auto c = co_await net::DialTcp(ex, to);
      if (!c) co_return "dial: " + c.error().text();
      (void)co_await (*c)->Write(r.out);
      (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
      std::string in;
      std::array<std::uint8_t, 16384> b{};
      for (;;) {
        auto rr = co_await (*c)->Read(b);
        // Added before the error is looked at, because one read can bring both the last bytes and
        // the end.
        in.append(reinterpret_cast<const char*>(b.data()), rr.n);
        if (rr.err) {
          (void)(*c)->Close();
          // A frame left half read may end in a reset: still nothing written.
          const bool closed = rr.err.text() == "EOF" || rr.err.text() == "Connection reset by peer";
          // The first 12 characters of an answer are exactly "HTTP/1.1 200". With no answer, both
          // accepted endings become "closed", while any other error, such as an expired deadline,
          // shows as itself and fails the comparison.
          co_return in.empty() ? (closed ? "closed" : rr.err.text()) : in.substr(0, 12);
        }
      }
    });
    EXPECT_EQ(got, r.served ? "HTTP/1.1 200" : "closed");
  }
  EXPECT_TRUE(l->Close());
}

// Command 0x7F: an smux version 1 session in the stream, each of its
// streams a request of its own (command and target, no separator). A
// stream asking for multiplexing again ends alone; the others are served.
TEST_F(TrojanServerPeer, MultiplexedStreams) {
  auto l = Serve(users() + ", allow-insecure: true");
  ASSERT_TRUE(l);
  namespace mux = transport::mux;
  const auto key = transport::trojan::Key(kPassword);
  const auto nginx_addr = transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", nginx.port));
  const auto ex = io_pool().next();
  auto got = kt::RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
    auto c = co_await net::DialTcp(ex, to);
    if (!c) co_return out;
    // The command for multiplexing still travels in a full header with a target. The server reads
    // that target before it starts the session and then leaves it unused.
    const auto head = transport::trojan::HeaderBytes(transport::trojan::kCommandMux, nginx_addr.Bytes(), key);
    if (!co_await transport::WriteAll(**c, head)) co_return out;
    // Opened on the same connection directly after the header, with the protocol version the
    // server passes to ServeStreams.
    auto session = mux::NewSession(*c, true, mux::SmuxConfig(1));
    // Stream by stream: what the server answers, or how the stream ended.
    auto request = [&](std::uint8_t command) -> Task<std::string> {
      auto s = co_await session->Open();
      if (!s) co_return "open: " + s.error().text();
      // Command, address and then at once the request for the target. A separator here would not
      // be skipped by the server: its two bytes would be passed on to nginx in front of the GET.
      std::vector<std::uint8_t> req{command};
      req.insert(req.end(), nginx_addr.Bytes().begin(), nginx_addr.Bytes().end());
      const std::string get = "GET /index.html HTTP/1.0\r\n\r\n";
      req.insert(req.end(), get.begin(), get.end());
      if (!co_await transport::WriteAll(**s, req)) co_return "write";
      (void)(*s)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
      std::string in;
      std::array<std::uint8_t, 16384> b{};
      for (;;) {
        auto r = co_await (*s)->Read(b);
        in.append(reinterpret_cast<const char*>(b.data()), r.n);
        if (r.err) co_return in.empty() ? r.err.text() : in.substr(0, 12);
      }
    };
    // The requests run one after the other, each waiting for its stream to end before the next is
    // opened. The last plain request shows that the session outlives the two streams refused
    // before it.
    for (std::uint8_t cmd : {transport::trojan::kCommandTCP, transport::trojan::kCommandMux, std::uint8_t{5},
                             transport::trojan::kCommandTCP})
      out.push_back(co_await request(cmd));
    session->Close();
    co_return out;
  });
  // Both refused streams read EOF, but by different ways: the nested multiplexing command is known
  // and gets as far as the switch in serveRequest, while 5 is turned away at the command byte. In
  // both cases the stream is closed and the connection below it is left open.
  EXPECT_EQ(got, (std::vector<std::string>{"HTTP/1.1 200", "EOF", "EOF", "HTTP/1.1 200"}));
  EXPECT_TRUE(l->Close());
}

// A second independent client, run over bare TLS and then over WebSocket in TLS. Each pass starts
// a new server and a new v2ray, because both the ws-path and the client's stream settings differ.
TEST_F(TrojanServerPeer, V2rayOverTlsAndWebSocket) {
  REQUIRE_PROGRAMS("v2ray", "dnsmasq", "dig");
  std::uint16_t dns_port = 0;
  auto dnsmasq = Dnsmasq(dns_port);
  ASSERT_TRUE(dnsmasq);
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws" : "tls");
    auto l = Serve(users() + tlsKeys() + (ws ? ", ws-path: /tj" : ""));
    ASSERT_TRUE(l);
    auto v2ray = V2rayClient(ws, dns_port);
    ASSERT_TRUE(v2ray);
    EXPECT_EQ(Curl().output, nginx.page) << v2ray->Output();
    // dig asks v2ray's forwarder at dns_in, which sends the query through the Trojan outbound and
    // the server to dnsmasq. With +short just the address and a line break are printed.
    auto dig = kt::Run({"dig", "+short", "+time=3", "+tries=3", "@127.0.0.1", "-p", std::to_string(dns_in), "tj.test", "A"});
    EXPECT_EQ(dig.output, "10.1.2.3\n") << v2ray->Output();
    EXPECT_TRUE(l->Close());
  }
}

// Our own outbound on every transport: a page over a stream, DNS over UDP.
TEST_F(TrojanServerPeer, OwnOutboundOnEveryTransport) {
  REQUIRE_PROGRAMS("dnsmasq");
  std::uint16_t dns_port = 0;
  auto dnsmasq = Dnsmasq(dns_port);
  ASSERT_TRUE(dnsmasq);
  struct Row {
    std::string name, server, client;
  };
  const std::string tls_client = ", skip-cert-verify: true, sni: peer.test";
  // The server and client columns must agree in path, service name and Shadowsocks password. A
  // ws-path ending in a slash, /tj/, also takes what lies below it, such as /tj/deeper. The
  // ss-option row names no method, so the server falls back to AES-128-GCM and the outbound's own
  // default has to match.
  const std::vector<Row> rows = {
      {"tls", tlsKeys(), tls_client},
      {"wss", ", ws-path: /tj" + tlsKeys(), ", network: ws, ws-opts: {path: /tj}" + tls_client},
      {"ws below a prefix", ", ws-path: /tj/" + tlsKeys(), ", network: ws, ws-opts: {path: /tj/deeper}" + tls_client},
      {"grpc", ", grpc-service-name: tun" + tlsKeys(), ", network: grpc, grpc-opts: {grpc-service-name: tun}" + tls_client},
      {"ss-option under tls", ", ss-option: {enabled: true, password: sspass}" + tlsKeys(),
       ", ss-opts: {enabled: true, password: sspass}" + tls_client},
  };
  const auto ex = io_pool().next();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = Serve(users() + r.server);
    ASSERT_TRUE(l);
    auto doc = structure::ParseYAML(fmt::format(
        "{{name: own, type: trojan, server: 127.0.0.1, port: {}, password: {}, udp: true{}}}", port, kPassword, r.client));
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
    // A DNS header has 12 bytes, so this has to hold before the bytes are indexed. Byte 0 is the
    // first half of the query's ID, and byte 7 is the low half of the answer count.
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[7], 1) << "one answer";
    EXPECT_TRUE(l->Close());
  }
}


// A large upload through the server arrives at the target byte for byte
// (records of every size are cut across the server's reads and its
// relay's chunks), and the client's half-close reaches the target as an
// end while the way back stays open for its answer.
TEST_F(TrojanServerPeer, LargeUploadArrivesWholeAndHalfCloseReachesTheTarget) {
  namespace asio = boost::asio;
  auto l = Serve(users() + tlsKeys());
  ASSERT_TRUE(l);
  auto doc = structure::ParseYAML(fmt::format(
      "{{name: own, type: trojan, server: 127.0.0.1, port: {}, password: {}, skip-cert-verify: true, sni: peer.test}}",
      port, kPassword));
  ASSERT_TRUE(doc) << doc.error().text();
  auto p = adapter::ParseProxy(*doc);
  ASSERT_TRUE(p) << p.error().text();
  const auto ex = io_pool().next();
  // Port 0 lets the system choose a free port, which is read back below for the client to dial.
  auto sink = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(sink);
  const auto sink_port = (*sink)->Addr()->AddrPort()->Port();
  // An irregular pattern: a chunk out of place or lost shows.
  constexpr std::size_t kSize = 12 << 20;
  // Without the second term the pattern would repeat every 256 bytes, and a chunk moved by a
  // multiple of that would go unnoticed. The term shifts the values once per 4099 bytes: at(0) and
  // at(256) are both 0, but at(4352) is 1.
  auto at = [](std::size_t i) { return static_cast<std::uint8_t>(i * 131 + i / 4099); };
  // The target reads to its end, checks every byte and answers with what it saw.
  auto target = kt::Go(ex, [&]() -> Task<std::string> {
    auto c = co_await (*sink)->Accept();
    if (!c) co_return "accept: " + c.error().text();
    // Bounded: an end that never comes fails here instead of hanging.
    (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
    std::vector<std::uint8_t> b(100000);
    std::size_t n = 0, wrong = 0;
    for (;;) {
      auto r = co_await (*c)->Read(b);
      // n is the number of bytes from earlier reads, so n + i is the position in the whole stream.
      // It must grow after this loop and not before.
      for (std::size_t i = 0; i < r.n; ++i) wrong += b[i] != at(n + i);
      n += r.n;
      if (r.err) {
        // An orderly end is the one accepted finish. A reset or the expired deadline is reported
        // with the number of bytes that had arrived.
        if (!r.err.is(kEOF)) co_return fmt::format("read after {}: {}", n, r.err.text());
        break;
      }
    }
    // Made after the client's end has been seen, so this answer can arrive only if the half-close
    // left the way back open.
    const auto answer = fmt::format("{} bytes, {} wrong", n, wrong);
    auto w = co_await transport::WriteAll(**c, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    (void)(*c)->Close();
    co_return w ? answer : "write: " + w.error().text();
  });
  auto back = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = netip::Addr::MustParse("127.0.0.1");
    m->DstPort = sink_port;
    auto c = co_await (*p)->DialContext(Context::Background(), m);
    if (!c) co_return "dial: " + c.error().text();
    (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(30));
    // Writes of uneven sizes, none a multiple of a record.
    std::vector<std::uint8_t> chunk;
    for (std::size_t done = 0, k = 0; done < kSize; ++k) {
      // The sizes run from 1000 to 90999 and jump about: 1000 for k = 0, 8919 for k = 1, and 6028
      // for k = 12, where 95028 wraps to 5028. The smaller of this and what is left makes the
      // total come out at exactly kSize.
      const std::size_t n = std::min(kSize - done, std::size_t{1000} + (k * 7919) % 90000);
      chunk.resize(n);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = at(done + i);
      if (auto w = co_await transport::WriteAll(**c, chunk); !w) co_return "write: " + w.error().text();
      done += n;
    }
    // Ends the sending side alone. A full Close here would give up the answer that the target
    // sends after reading to the end.
    if (auto st = (*c)->CloseWrite(); !st) co_return "close write: " + st.error().text();
    std::string got;
    std::vector<std::uint8_t> b(4096);
    for (;;) {
      auto r = co_await (*c)->Read(b);
      got.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) {
        // An ending other than EOF is added to the text, so an answer that arrived whole but was
        // followed by an error still fails the comparison.
        if (!r.err.is(kEOF)) got += " then " + r.err.text();
        break;
      }
    }
    (void)(*c)->Close();
    co_return got;
  });
  // This is what the target counted, and the next line is the same text as it reached the client.
  // Together they tell a damaged upload from a lost answer. For 12 << 20 the text is "12582912
  // bytes, 0 wrong".
  EXPECT_EQ(target.get(), fmt::format("{} bytes, 0 wrong", kSize));
  EXPECT_EQ(back, fmt::format("{} bytes, 0 wrong", kSize));
  EXPECT_TRUE(l->Close());
}

// Trojan over REALITY with our own outbound, on plain TCP and on the gRPC
// route: a page and a DNS answer over UDP through the proven connection; an
// unknown short ID meets dest's own chain, which the client trusts, and
// never reaches the service.
TEST_F(TrojanServerPeer, RealityWithOwnOutbound) {
  REQUIRE_PROGRAMS("dnsmasq");
  std::uint16_t dns_port = 0, https = 0;
  auto dnsmasq = Dnsmasq(dns_port);
  ASSERT_TRUE(dnsmasq);
  auto site = Site(https);
  ASSERT_TRUE(site);
  // These defaults hold for the process and not for this test alone, like the log level changed
  // below, so both are put back at the end.
  tls::SetRealityDefaults(FastReality());
  const auto level = log::Level();
  // Debug level lets the REALITY messages through to the capture, whose counts tell a proven
  // connection from one relayed to dest.
  log::SetLevel(log::LogLevel::Debug);
  kt::LogCapture logs;
  struct Row {
    std::string name, server, client;
  };
  const std::vector<Row> rows = {
      {"tcp", "", ""},
      {"grpc", ", grpc-service-name: tun", ", network: grpc, grpc-opts: {grpc-service-name: tun}"},
  };
  const auto ex = io_pool().next();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The server accepts the empty short ID and ab, so a client with cd is unknown to it. The
    // server name equals the sni in RealityProxy.
    auto l = Serve(users() +
                   fmt::format(", reality-config: {{dest: '127.0.0.1:{}', private-key: {}, short-id: ['', ab], "
                               "server-names: [peer.test], max-time-difference: 60000000}}",
                               https, kRealityKey) +
                   r.server);
    ASSERT_TRUE(l);
    auto good = RealityProxy("ab", r.client);
    ASSERT_TRUE(good);
    // Taken before the good dials, so the later checks look at the change within this row and not
    // at the total.
    const int relayed = logs.Count("[REALITY] relaying");
    for (int i = 0; i < 2; ++i) {
      const auto body = Page(good);
      EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200);
      EXPECT_TRUE(body == nginx.page);
    }
    auto answer = outbound::testing::DnsThrough(*good, dns_port, ex);
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[7], 1) << "one answer";
    // Two pages and a DNS answer have gone through by now. An unchanged count shows that none of
    // those connections was passed on to dest.
    EXPECT_EQ(logs.Count("[REALITY] relaying"), relayed);
    if (r.name == "tcp") {
      // Same key and server name as before, with a short ID missing from the list. The client then
      // finds dest's chain in place of the server's proof and gives up, while the server logs the
      // reason once and relays one connection.
      auto bad = RealityProxy("cd");
      ASSERT_TRUE(bad);
      EXPECT_NE(Page(bad).find("REALITY authentication failed"), std::string::npos);
      EXPECT_EQ(logs.Count("unknown short ID"), 1);
      EXPECT_EQ(logs.Count("[REALITY] relaying"), relayed + 1);
    }
    (void)good->Close();
    EXPECT_TRUE(l->Close());
  }
  log::SetLevel(level);
  tls::SetRealityDefaults({});
}

// A handshake that throws (here the server's clock) is logged with its
// stack and closes that client alone; the listener serves the next one.
TEST_F(TrojanServerPeer, RealityHandshakeThatThrowsIsLoggedAndServingGoesOn) {
  std::uint16_t https = 0;
  auto site = Site(https);
  ASSERT_TRUE(site);
  // Built directly and not from YAML, because the clock below is a function and cannot be written
  // in a listeners entry.
  TrojanServer cfg;
  cfg.Users = {{"alice", kPassword}};
  cfg.RealityPrivateKey = kRealityKey;
  cfg.Reality.Dest = fmt::format("127.0.0.1:{}", https);
  cfg.Reality.ShortID = {""};
  cfg.Reality.ServerNames = {"peer.test"};
  cfg.Reality.MaxTimeDifference = 60'000'000;
  // New works on a copy of the settings. The counter is shared through the pointer, so the test
  // sees the reads made by that copy.
  auto reads = std::make_shared<std::atomic<int>>(0);
  cfg.Reality.Time = [reads] {
    // fetch_add gives the value before the addition, so the first read throws and later ones
    // return the real time.
    if (reads->fetch_add(1) == 0) throw std::runtime_error("the clock broke");
    return std::chrono::system_clock::now();
  };
  ListenerPtr l;
  // Retried for the same reason as in Serve: the port may be taken between choosing it and
  // listening on it.
  for (int attempt = 0; attempt < 4 && !l; ++attempt) {
    port = FreePortBoth();
    cfg.Listen = fmt::format("127.0.0.1:{}", port);
    if (auto made = New(tunnel::Tunnel(), {}, cfg)) l = *made;
  }
  ASSERT_TRUE(l);
  kt::LogCapture logs;
  auto p = RealityProxy("");
  ASSERT_TRUE(p);
  // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
  // result begins with "dial: ".
  EXPECT_EQ(Page(p).rfind("dial: ", 0), 0u) << "the first client is closed";
  const auto panics = logs.Lines(log::LogLevel::Error);
  ASSERT_EQ(panics.size(), 1u);
  const std::string head = "reality server panic: the clock broke\n";
  // The message comes first and the stack follows it. The stack's text varies, so the test asks
  // just for something after the message.
  EXPECT_EQ(panics[0].substr(0, head.size()), head);
  EXPECT_GT(panics[0].size(), head.size()) << "with the stack";
  const auto body = Page(p);
  EXPECT_TRUE(body == nginx.page) << body.substr(0, 200);
  // One read for each of the two handshakes, which shows that the second client went through the
  // same clock and not around it.
  EXPECT_EQ(reads->load(), 2);
  (void)p->Close();
  EXPECT_TRUE(l->Close());
}

// Settings that refuse to listen (no address is left open), and the ones taken.
TEST_F(TrojanServerPeer, SettingsTable) {
  // The private key x is no usable key, yet the rows that use this text expect other errors. They
  // show that a certificate or client authentication beside REALITY is refused before the key is
  // examined.
  const std::string reality = ", reality-config: {dest: a.test:443, private-key: x, short-id: [''], server-names: [a.test]}";
  struct Row {
    std::string extra;
    std::string error;  // empty: listens
  };
  // The ss-option rows get their own errors because New checks that option before the security
  // layer. An ech-key without a certificate does not count as a layer and meets the general
  // refusal. An empty user list may listen, though no key can match in it. The refused short ID
  // has 18 hex digits, and the error names its index in the list.
  const std::vector<Row> rows = {
      {users(), "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
      {users() + ", allow-insecure: true", ""},
      {", users: [], allow-insecure: true", ""},
      {users() + ", ss-option: {enabled: true}", "empty password"},
      {users() + ", ss-option: {enabled: true, method: no-such-cipher, password: p}", "cipher not supported"},
      {users() + ", ss-option: {enabled: true, password: p}", ""},
      {users() + ", ech-key: not-a-key", "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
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
      {users() + ", client-auth-type: request" + reality, "client-auth is unavailable in reality"},
      {users() + ", ws-path: ws, allow-insecure: true", "http: invalid pattern \"ws\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.extra);
    Error err;
    // Passing err makes Serve return at the first refusal, so the text compared below belongs to
    // these settings and to the port just tried.
    auto l = Serve(r.extra, &err);
    if (r.error.empty()) {
      ASSERT_TRUE(l) << err.text();
      EXPECT_TRUE(l->Close());
    } else {
      EXPECT_FALSE(l);
      EXPECT_EQ(err.text(), r.error);
      auto probe = kt::Run({"curl", "-s", "--max-time", "3", fmt::format("http://127.0.0.1:{}/", port)});
      EXPECT_FALSE(probe.ok()) << "no address is open";
    }
  }
}

}  // namespace
}  // namespace drovane::trojan_listener
