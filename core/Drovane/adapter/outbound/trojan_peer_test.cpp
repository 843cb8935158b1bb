// The "trojan" kind against Debian's trojan server over TLS with a test
// authority: a page from nginx over TCP, a DNS answer from dnsmasq over UDP,
// curl through a SOCKS5 front of ours, and a wrong password landing on the
// server's fallback (nginx). Over a WebSocket, against our own WebSocket
// server side behind stunnel.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/peer_testutil.h"
#include "adapter/outbound/trojan.h"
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
#include "transport/internal/peers_testutil.h"
#include "transport/gun/gun.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/socks5/socks5.h"
#include "transport/trojan/trojan.h"
#include "transport/vmess/websocket.h"

namespace drovane::outbound {
namespace {

using namespace transport::testing;
using kalvento::testing::RunOn;
using structure::Value;
namespace asio = boost::asio;

constexpr const char* kTrojanPassword = "trojan-peer-password";

// NetWork keeps its default here, so StreamConnContext takes the TCP branch; the UDP test
// overwrites it and passes dnsmasq's port.
std::shared_ptr<constant::Metadata> TrojanTcpTo(std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// A query for tj.test, type A, id 0x1234.
std::vector<std::uint8_t> TrojanDnsQuery() {
  // The 12-byte DNS header: the id, flags with recursion desired, a question count of 1 and three
  // zero counts.
  std::vector<std::uint8_t> q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"tj", "test"}) {
    // Each label is preceded by its length: 2 "tj", then 4 "test".
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  // The zero byte ends the name, then come type 1 (A) and class 1 (IN). The query is 12 + 3 + 5 +
  // 5 = 25 bytes long.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// A small Trojan server of ours: the header read and checked, then the
// stream relayed to its TCP destination.
Task<void> TrojanRelay(net::ConnPtr c) {
  auto h = co_await transport::trojan::ReadHeader(*c);
  const auto want = transport::trojan::Key(kTrojanPassword);
  // A failed read, another key or the UDP command ends the stream without a reply, since the code
  // below can relay TCP alone.
  if (!h || h->key != want || h->command != transport::trojan::kCommandTCP) {
    (void)c->Close();
    co_return;
  }
  // UDPAddr serves here to get an IP and port out of the target; the connection made from it is
  // TCP. A target that yields no address ends the task.
  auto ap = h->target.UDPAddr();
  if (!ap) co_return;
  const asio::ip::tcp::endpoint to(asio::ip::make_address(ap->Addr().String()), ap->Port());
  auto dst = co_await net::DialTcp(c->executor(), to);
  if (!dst) co_return;
  co_await net::Relay(c, *dst);
}

// Runs the real servers for each test: nginx as both the destination and the fallback, dnsmasq as
// the DNS destination, and trojan in front with a certificate from the suite's test authority.
// Proxy builds a client from config entries and Fetch sends one HTTP request through it. Both read
// the fixture's ports when called, so a test may point trojan_port at another front before it
// calls Proxy.
class TrojanPeer : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("trojan", "nginx", "dnsmasq", "openssl");
    ASSERT_NE(pki_, nullptr);
    // The test root is added to a freshly reset certificate state, and TearDown resets it again so
    // that the root doesn't stay trusted for later tests.
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(ca::testing::Pki::Read(pki_->root)));
    ASSERT_TRUE(nginx.Start(200000));
    dnsmasq = StartPeerOnFreePort(
        [](std::uint16_t p) {
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/tj.test/10.1.2.3"};
        },
        Proto::UDP, dns_port, true);
    ASSERT_TRUE(dnsmasq);
    // The config holds both the port being tried and nginx's port, so it is written inside the
    // callback, and nginx has to be running first. remote_addr and remote_port name the fallback
    // for streams whose key doesn't match.
    server = StartPeerOnFreePort(
        [&](std::uint16_t p) {
          dir.write("server.json",
                    fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},)"
                                R"("remote_addr":"127.0.0.1","remote_port":{},"password":["{}"],"log_level":1,)"
                                R"("ssl":{{"cert":"{}","key":"{}","alpn":["http/1.1"]}}}})",
                                p, nginx.port, kTrojanPassword, pki_->chain, pki_->leaf_key));
          return std::vector<std::string>{"trojan", "-c", dir.file("server.json")};
        },
        Proto::TCP, trojan_port);
    ASSERT_TRUE(server);
  }
  void TearDown() override { ca::ResetCertificate(); }

  // Entries in extra replace a default of the same key and are appended otherwise, so {"sni", ...}
  // changes the name while {"network", ...} adds an option. Returns null after a recorded failure
  // when parsing fails, hence the ASSERT_TRUE in the callers.
  std::shared_ptr<constant::Proxy> Proxy(std::vector<std::pair<std::string, Value>> extra = {}) {
    std::vector<std::pair<std::string, Value>> entries = {{"name", Value::String("trojan-peer")},
                                                          {"type", Value::String("trojan")},
                                                          {"server", Value::String("127.0.0.1")},
                                                          {"port", Value::String(std::to_string(trojan_port))},
                                                          {"password", Value::String(kTrojanPassword)},
                                                          {"sni", Value::String("peer.test")},
                                                          {"udp", Value::Bool(true)}};
    for (auto& [k, v] : extra) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == k; });
      if (it != entries.end()) it->second = v;
      else entries.emplace_back(k, v);
    }
    auto p = adapter::ParseProxy(Value::TextMap(std::move(entries)));
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }

  // A failed dial comes back as text starting with "dial: " rather than as a test failure, so
  // tests that expect one can check its message. Otherwise the result is what HttpGet returned.
  std::string Fetch(const std::shared_ptr<constant::Proxy>& proxy, bool refused = false) {
    return RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await proxy->DialContext(Context::Background(), TrojanTcpTo(nginx.port));
      if (!c) co_return "dial: " + c.error().text();
      EXPECT_EQ((*c)->Chains(), net::Chain{"trojan-peer"});
      auto resp = co_await HttpGet(**c, "127.0.0.1", refused);
      (void)(*c)->Close();
      co_return resp;
    });
  }

  // Members are destroyed in reverse order, so the trojan and dnsmasq peers go before nginx, and
  // the directory with their config files goes last.
  TempDir dir;
  Nginx nginx;
  std::uint16_t dns_port = 0, trojan_port = 0;
  std::unique_ptr<Peer> dnsmasq, server;
  Executor ex = io_pool().next();
};

TEST_F(TrojanPeer, FetchesAPageOverTls) {
  auto proxy = Proxy();
  ASSERT_TRUE(proxy);
  const auto body = Body(Fetch(proxy));
  EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200) << "\n" << server->Output();
  // Compared as a bool so that a mismatch doesn't print both pages; the size check above gives the
  // useful detail.
  EXPECT_TRUE(body == nginx.page);
}

TEST_F(TrojanPeer, AsksDnsmasqOverUdp) {
  auto proxy = Proxy();
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->SupportUDP());
  auto answer = RunOn(ex, [&]() -> Task<std::vector<std::uint8_t>> {
    auto m = TrojanTcpTo(dns_port);
    // This metadata names the destination for the request header; the address given to WriteTo
    // below is the one for the datagram itself. Here both are dnsmasq's.
    m->NetWork = constant::NetWork::UDP;
    auto pc = co_await proxy->ListenPacketContext(Context::Background(), m);
    EXPECT_TRUE(pc) << pc.error().text();
    if (!pc) co_return std::vector<std::uint8_t>{};
    const auto dns = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), dns_port);
    const auto q = TrojanDnsQuery();
    std::vector<std::uint8_t> in(4096), out;
    auto w = co_await (*pc)->WriteTo(q, dns);
    EXPECT_FALSE(w.err) << w.err.text();
    // The count covers the payload alone, 25 bytes here, without the framing that the Trojan
    // stream adds.
    EXPECT_EQ(w.n, q.size());
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    auto r = co_await (*pc)->ReadFrom(in);
    EXPECT_FALSE(r.err) << r.err.text();
    if (!r.err) {
      EXPECT_EQ(r.addr->String(), dns->String()) << "the DNS server's address, not the proxy's";
      // r.n bytes of the 4096-byte buffer hold the datagram; the rest must not reach the checks
      // below.
      out.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    (void)(*pc)->Close();
    co_return out;
  });
  // 12 bytes is a DNS header, so the fixed offsets below are in range. Bytes 0 and 1 echo the
  // query's id, and byte 7 is the low half of the answer count.
  ASSERT_GE(answer.size(), 12u) << server->Output() << dnsmasq->Output();
  EXPECT_EQ(answer[0], 0x12);
  EXPECT_EQ(answer[1], 0x34);
  EXPECT_EQ(answer[7], 1) << "one answer";
  // The A record's data is the four address bytes in order, so a search finds it without parsing
  // the names before it.
  const std::vector<std::uint8_t> ip{10, 1, 2, 3};
  EXPECT_NE(std::search(answer.begin(), answer.end(), ip.begin(), ip.end()), answer.end());
}

// curl asks a SOCKS5 front of ours, which opens each stream through the
// proxy.
TEST_F(TrojanPeer, CurlFetchesAPageThroughOurClient) {
  REQUIRE_PROGRAMS("curl");
  auto proxy = Proxy();
  ASSERT_TRUE(proxy);
  // Port 0 lets the system choose a free port, which is read back for curl's command line.
  auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l);
  const auto port = (*l)->Addr()->AddrPort()->Port();
  // The listener and the proxy are captured by value, since the accept task runs apart from the
  // test body and needs its own references. The loop ends when Accept fails, as it does once the
  // test closes the listener.
  auto front = [l = *l, proxy]() -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection gets its own task, so a long relay doesn't hold up the next Accept.
      auto serve = [c = *c, proxy]() -> Task<void> {
        auto req = co_await transport::socks5::ServerHandshake(*c, nullptr);
        if (!req) co_return;
        auto m = std::make_shared<constant::Metadata>();
        (void)m->SetRemoteAddress(req->target.String());
        auto up = co_await proxy->DialContext(Context::Background(), m);
        if (!up) {
          (void)c->Close();
          co_return;
        }
        co_await net::Relay(c, *up);
      };
      spawn(c.value()->executor(), std::move(serve), "socks front");
    }
  };
  spawn(ex, std::move(front), "socks accept");
  auto r = kalvento::testing::Run({"curl", "-sS", "--max-time", "20", "--noproxy", "", "-x",
                                   fmt::format("socks5h://127.0.0.1:{}", port),
                                   fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
  (void)(*l)->Close();
  EXPECT_TRUE(r.ok()) << r.output.substr(0, 300) << server->Output();
  EXPECT_TRUE(r.output == nginx.page) << r.output.size();
}

// The server answers nothing of its own to an unknown key: it hands the
// whole stream to its fallback, so our request reaches nginx as garbage.
TEST_F(TrojanPeer, WrongPasswordReachesTheFallback) {
  // The key matches a default entry, so Proxy replaces the password instead of adding a second
  // one.
  auto proxy = Proxy({{"password", Value::String("not-the-password")}});
  ASSERT_TRUE(proxy);
  const auto resp = Fetch(proxy);
  // The dial itself succeeds, because the TCP header waits for the first payload and a wrong key
  // can't be noticed before that. The 400 is nginx's answer to the bytes of the Trojan header.
  EXPECT_NE(resp.find("400 Bad Request"), std::string::npos) << resp.substr(0, 300);
  EXPECT_EQ(resp.find(nginx.page.substr(0, 64)), std::string::npos);
}

// Verification is real: another name than the certificate's fails the dial.
TEST_F(TrojanPeer, AnotherServerNameFailsVerification) {
  // The other tests use peer.test against the same certificate, so the name is the one thing that
  // differs here.
  auto proxy = Proxy({{"sni", Value::String("other.test")}});
  ASSERT_TRUE(proxy);
  const auto resp = Fetch(proxy);
  // rfind with position 0 tests for a prefix: the text has to come from Fetch's dial branch, not
  // from an HTTP response that contains the same words.
  EXPECT_EQ(resp.rfind("dial: ", 0), 0u) << resp.substr(0, 200);
  EXPECT_NE(resp.find("connect error"), std::string::npos) << resp;
}

// Over a WebSocket: stunnel ends TLS, our WebSocket server side takes the
// upgrade, and a small Trojan server of ours reads the header and relays
// to the destination.
TEST_F(TrojanPeer, OverAWebsocket) {
  REQUIRE_PROGRAMS("stunnel4");
  auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l);
  const auto ws_port = (*l)->Addr()->AddrPort()->Port();
  // Shared between the test and the connection tasks, which record one line for each upgrade
  // request.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto backend = [l = *l, seen]() -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto serve = [c = *c, seen]() -> Task<void> {
        auto up = co_await transport::vmess::ReadUpgradeRequest(c);
        if (!up) co_return;
        // Recorded before the upgrade is answered, so the request is on the list by the time the
        // client can receive a page.
        seen->push_back(up->first.Target + " " + up->first.Get("Host") + " " + up->first.Get("X-Test"));
        auto ws = co_await transport::vmess::StreamUpgradedWebsocketConn(up->second, up->first);
        if (!ws) co_return;
        co_await TrojanRelay(*ws);
      };
      spawn(c.value()->executor(), std::move(serve), "ws trojan server");
    }
  };
  spawn(ex, std::move(backend), "ws accept");
  std::uint16_t tls_port = 0;
  // stunnel listens on the port being tried, ends TLS with the suite's leaf certificate and passes
  // the plain bytes on to the WebSocket listener.
  auto stunnel = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        dir.write("stunnel.conf", fmt::format("foreground = yes\npid =\n[ws]\naccept = 127.0.0.1:{}\n"
                                              "connect = 127.0.0.1:{}\ncert = {}\nkey = {}\n",
                                              p, ws_port, pki_->chain, pki_->leaf_key));
        return std::vector<std::string>{"stunnel4", dir.file("stunnel.conf")};
      },
      Proto::TCP, tls_port);
  ASSERT_TRUE(stunnel);
  // Has to come before Proxy, which copies the port into the config; from here on the client dials
  // stunnel instead of the trojan server.
  trojan_port = tls_port;
  auto proxy = Proxy({{"network", Value::String("ws")},
                      {"ws-opts", Value::TextMap({{"path", Value::String("/tunnel")},
                                                  {"headers", Value::TextMap({{"x-test", Value::String("yes")}})}})}});
  ASSERT_TRUE(proxy);
  const auto body = Body(Fetch(proxy));
  (void)(*l)->Close();
  EXPECT_TRUE(body == nginx.page) << body.size() << " " << stunnel->Output();
  // One fetch makes one upgrade; a second entry would mean that the client had opened another
  // WebSocket.
  ASSERT_EQ(seen->size(), 1u);
  // The path from ws-opts, the sni as Host, and the custom header, which the server finds as
  // X-Test although the option spells it x-test.
  EXPECT_EQ((*seen)[0], "/tunnel peer.test yes");
}

// Over the gRPC tunnel: nginx ends TLS (ALPN h2) and passes the tunnel's
// streams on to our tunnel server, whose handler is a Trojan server (behind
// a Shadowsocks layer when ss_method is set).
class TrojanGrpcPeer : public TrojanPeer {
 protected:
  // The ASSERT macros return from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. On success it redirects trojan_port to the
  // front, and therefore must run before Proxy.
  void StartFront(const char* ss_method = nullptr) {
    transport::shadowsocks::CipherPtr cipher;
    if (ss_method) {
      auto picked = transport::shadowsocks::PickCipher(ss_method, {}, "ss-layer-password");
      ASSERT_TRUE(picked) << picked.error().text();
      cipher = *picked;
    }
    auto relay = [cipher](net::ConnPtr c) -> Task<void> {
      // Mirrors the client's order: the Shadowsocks layer is taken off first, then TrojanRelay
      // reads the request header inside it.
      if (cipher) c = cipher->StreamConn(std::move(c));
      co_await TrojanRelay(std::move(c));
    };
    front = outbound::testing::StartGrpcFront(dir, *pki_, "tj.svc", std::move(relay));
    ASSERT_TRUE(front);
    trojan_port = front->port;
  }
  void TearDown() override {
    // The front is stopped before the base fixture resets the certificates.
    front.reset();
    TrojanPeer::TearDown();
  }

  std::unique_ptr<outbound::testing::GrpcFront> front;
};

TEST_F(TrojanGrpcPeer, FetchesPagesOverOneConnection) {
  ASSERT_NO_FATAL_FAILURE(StartFront());
  auto proxy = Proxy({{"network", Value::String("grpc")},
                      {"grpc-opts", Value::TextMap({{"grpc-service-name", Value::String("tj.svc")}})}});
  ASSERT_TRUE(proxy);
  // One proxy object serves all three rounds, so the later fetches open their streams on a pool
  // that has already been used. Fetch closes its own stream each time, which must leave the pool
  // usable.
  for (int i = 0; i < 3; ++i) {
    const auto body = Body(Fetch(proxy));
    EXPECT_TRUE(body == nginx.page) << body.size() << " " << front->nginx->Output();
  }
}

// ss-opts: a Shadowsocks AEAD layer between the tunnel and the request.
TEST_F(TrojanGrpcPeer, WithAShadowsocksLayer) {
  ASSERT_NO_FATAL_FAILURE(StartFront("AES-128-GCM"));
  // No method is given, so NewTrojan falls back to AES-128-GCM, the same one StartFront was given
  // above.
  auto proxy = Proxy({{"network", Value::String("grpc")},
                      {"grpc-opts", Value::TextMap({{"grpc-service-name", Value::String("tj.svc")}})},
                      {"ss-opts", Value::TextMap({{"enabled", Value::Bool(true)},
                                                  {"password", Value::String("ss-layer-password")}})}});
  ASSERT_TRUE(proxy);
  const auto body = Body(Fetch(proxy));
  EXPECT_TRUE(body == nginx.page) << body.size() << " " << front->nginx->Output();
  // Another password gives the server garbage: no page.
  auto wrong = Proxy({{"network", Value::String("grpc")},
                      {"grpc-opts", Value::TextMap({{"grpc-service-name", Value::String("tj.svc")}})},
                      {"ss-opts", Value::TextMap({{"enabled", Value::Bool(true)},
                                                  {"password", Value::String("other")}})}});
  ASSERT_TRUE(wrong);
  // The outer gRPC transport still works with the wrong inner password; the request header is what
  // the server can't read, so no response body comes back.
  EXPECT_EQ(Body(Fetch(wrong, true)), "");
}

// A TLS server that picks http/1.1 is no tunnel: the dial fails with the
// ALPN message.
TEST_F(TrojanPeer, GrpcRefusesAServerWithoutH2) {
  // trojan_port still names the plain trojan server, whose config offers http/1.1 as its one ALPN
  // protocol.
  auto proxy = Proxy({{"network", Value::String("grpc")}});
  ASSERT_TRUE(proxy);
  const auto resp = Fetch(proxy);
  EXPECT_NE(resp.find("http2: unexpected ALPN protocol"), std::string::npos) << resp.substr(0, 300);
}

}  // namespace
}  // namespace drovane::outbound
