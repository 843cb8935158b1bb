// The mixed port against real clients and origins: curl through every proxy
// protocol to nginx, the authentication answers, a WebSocket upgrade to
// python3-websockets, and the LAN filter, with the real engine going DIRECT.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/outbound.h"
#include "component/ca/ca.h"
#include "listener/auth/auth.h"
#include "listener/inner/inner.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/socks.h"
#include "testing/blocking_client.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/tunnel.h"

namespace drovane::mixed_listener {
namespace {

namespace fs = std::filesystem;
namespace kt = kalvento::testing;
using namespace std::chrono_literals;

void WriteFile(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hands everything to the real engine and keeps each connection's metadata.
class RecordingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(*m);
    }
    co_await tunnel::Tunnel()->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(*m);
    }
    tunnel::Tunnel()->HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }

  std::vector<constant::Metadata> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  void Clear() {
    std::lock_guard lk(mu);
    seen.clear();
  }

  std::mutex mu;
  std::vector<constant::Metadata> seen;
};

constexpr const char* kEchoServer = R"(
import asyncio, sys, websockets

async def echo(ws):
    async for message in ws:
        await ws.send(message)

async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1])):
        await asyncio.Future()

asyncio.run(main())
)";

using Client = kt::BlockingClient;

class MixedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl", "openssl");
    dir = fs::temp_directory_path() /
          fmt::format("mixed-peer-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    fs::create_directories(dir / "www");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    WriteFile(dir / "www" / "hello.txt", "hello through the proxy\n");
    auto cert = kt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                         "-days", "2", "-subj", "/CN=peer.test", "-addext",
                         "subjectAltName=DNS:peer.test,DNS:localhost,IP:127.0.0.1"});
    ASSERT_TRUE(cert.ok()) << cert.output;
    fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    plain = kt::FreePort(kt::Proto::TCP);
    secure = kt::FreePort(kt::Proto::TCP);
    WriteFile(dir / "nginx.conf", fmt::format(R"(
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
{3}
events {{ worker_connections {4}; }}
http {{
  access_log off;
  server {{ listen 127.0.0.1:{1}; root {0}/www; }}
  server {{ listen 127.0.0.1:{2} ssl; ssl_certificate {0}/cert.pem; ssl_certificate_key {0}/key.pem; root {0}/www; }}
}}
)",
                                              dir.string(), plain, secure,
                                              nginx_connections > 64
                                                  ? fmt::format("worker_rlimit_nofile {};", nginx_connections + 64)
                                                  : std::string(),
                                              nginx_connections));
    std::string why;
    nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"},
                            &why);
    ASSERT_TRUE(nginx) << why;
    ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, plain)) << nginx->Output();
    ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, secure)) << nginx->Output();

    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
    inbound::SetAllowedIPs({netip::Prefix::Parse("0.0.0.0/0").value(), netip::Prefix::Parse("::/0").value()});
    inbound::SetDisAllowedIPs({});
    inbound::SetSkipAuthPrefixes({});
    listener_auth::Default()->SetAuthenticator(nullptr);
  }

  void TearDown() override {
    if (mixed) (void)mixed->Close();
    listener_auth::Default()->SetAuthenticator(nullptr);
    inbound::SetAllowedIPs({});
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
    if (nginx) nginx->Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Starts the mixed listener; with no additions it is a default one. With
  // tls it serves TLS with the origin's certificate (inline PEM).
  void StartMixed(listener_auth::StorePtr store, inbound::Additions additions = {}, bool tls = false) {
    auto l = OpenMixed(std::move(store), std::move(additions), tls, 0);
    ASSERT_TRUE(l) << l.error().text();
  }

  // The mixed listener on 127.0.0.1:at (0: a port the system picks); mixed
  // and port once it listens.
  Result<listener::ListenerPtr> OpenMixed(listener_auth::StorePtr store, inbound::Additions additions, bool tls,
                                          std::uint16_t at) {
    http_listener::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = fmt::format("127.0.0.1:{}", at);
    cfg.AuthStore = std::move(store);
    if (tls) {
      cfg.Certificate = ReadFile(dir / "cert.pem");
      cfg.PrivateKey = ReadFile(dir / "key.pem");
    }
    auto l = mixed_listener::NewWithConfig(cfg, recorder, std::move(additions));
    if (!l) return l;
    mixed = *l;
    port = static_cast<std::uint16_t>(std::stoi(mixed->Address().substr(mixed->Address().rfind(':') + 1)));
    return l;
  }

  kt::RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::Run(argv);
  }

  // The origin's connections at once (its descriptor limit follows).
  int nginx_connections = 64;
  fs::path dir;
  std::unique_ptr<kt::Peer> nginx;
  std::uint16_t plain = 0, secure = 0, port = 0;
  std::shared_ptr<RecordingTunnel> recorder = std::make_shared<RecordingTunnel>();
  listener::ListenerPtr mixed;
};

TEST_F(MixedPeerTest, CurlThroughEveryProtocolWithAndWithoutAuthentication) {
  struct Case {
    std::string name, proxy_scheme, url_host;
    bool tls;
    constant::Type type;
  };
  const std::vector<Case> cases = {
      {"http proxy", "http", "127.0.0.1", false, constant::Type::HTTP},
      {"https via CONNECT", "http", "127.0.0.1", true, constant::Type::HTTPS},
      {"socks4", "socks4", "127.0.0.1", false, constant::Type::Socks4},
      {"socks4a", "socks4a", "localhost", false, constant::Type::Socks4},
      {"socks5", "socks5", "127.0.0.1", false, constant::Type::Socks5},
      {"socks5h", "socks5h", "localhost", false, constant::Type::Socks5},
  };
  for (const bool with_auth : {false, true}) {
    // SOCKS4 carries a user id only, checked with an empty password.
    auto store = with_auth ? listener_auth::NewAuthStore(auth::NewAuthenticator({{"ann", "s3cret"}, {"bob", ""}}))
                           : listener_auth::Nil();
    StartMixed(store, {inbound::WithInName("office")});
    for (const auto& c : cases) {
      recorder->Clear();
      const bool socks4 = c.proxy_scheme.starts_with("socks4");
      const std::string user = !with_auth ? "" : socks4 ? "bob" : "ann";
      const std::string cred = !with_auth ? "" : socks4 ? "bob@" : "ann:s3cret@";
      const std::string url = fmt::format("{}://{}:{}/hello.txt", c.tls ? "https" : "http", c.url_host,
                                          c.tls ? secure : plain);
      auto r = Curl({"-k", "-x", fmt::format("{}://{}127.0.0.1:{}", c.proxy_scheme, cred, port), url});
      EXPECT_TRUE(r.ok()) << c.name << " auth=" << with_auth << ": " << r.output;
      EXPECT_EQ(r.output, "hello through the proxy\n") << c.name << " auth=" << with_auth;
      const auto seen = recorder->Seen();
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen.back().Type, c.type) << c.name;
      EXPECT_EQ(seen.back().InName, "office") << c.name;
      EXPECT_EQ(seen.back().InUser, user) << c.name;
      EXPECT_EQ(seen.back().DstPort, c.tls ? secure : plain) << c.name;
      if (c.url_host == "localhost") {
        EXPECT_EQ(seen.back().Host, "localhost") << c.name;
      }

      if (with_auth) {
        // A wrong password is refused in every protocol.
        const std::string bad = socks4 ? "eve@" : "ann:wrong@";
        auto refused = Curl({"-f", "-k", "-x", fmt::format("{}://{}127.0.0.1:{}", c.proxy_scheme, bad, port), url});
        EXPECT_FALSE(refused.ok()) << c.name << ": " << refused.output;
      }
    }
    (void)mixed->Close();
    mixed.reset();
  }
}

TEST_F(MixedPeerTest, AuthenticationAnswersAndTheInUserOfEachRequest) {
  listener_auth::Default()->SetAuthenticator(auth::NewAuthenticator({{"ann", "s3cret"}}));
  StartMixed(listener_auth::Default());
  const std::string get = fmt::format("GET http://127.0.0.1:{}/hello.txt HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                      "Proxy-Connection: keep-alive\r\n",
                                      plain, plain);
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.Send(get + "\r\n");
  auto head = c.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << head;
  // "ann:wrong", then "ann:s3cret", then lower-case "basic" with no credentials.
  c.Send(get + "Proxy-Authorization: Basic YW5uOndyb25n\r\n\r\n");
  head = c.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << head;
  c.Send(get + "Proxy-Authorization: basic YW5uOnMzY3JldA==\r\n\r\n");
  head = c.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Proxy-Connection: keep-alive\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.ReadN(24), "hello through the proxy\n");
  // Trusted now: a request without credentials still goes, with no user.
  c.Send(get + "\r\n");
  head = c.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(c.ReadN(24), "hello through the proxy\n");
  // Wrong credentials on the trusted connection are refused, never passed
  // on under the name they claim. A credential without ":" is refused too.
  c.Send(get + "Proxy-Authorization: Basic bWFsbG9yeTp4\r\n\r\n");
  head = c.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << head;
  c.Send(get + "Proxy-Authorization: Basic bm9jb2xvbg==\r\n\r\n");
  head = c.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << head;

  std::vector<std::string> users;
  for (const auto& m : recorder->Seen()) users.push_back(m.InUser);
  // One upstream pipe per user: the user's first request made it.
  EXPECT_EQ(users, (std::vector<std::string>{"ann", ""}));
  for (const auto& m : recorder->Seen()) EXPECT_EQ(m.InName, "DEFAULT-MIXED");

  // A request for the proxy itself is 400; an origin that refuses is 502.
  listener_auth::Default()->SetAuthenticator(nullptr);
  Client d(port);
  d.Send("GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  head = d.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head;
  const kt::RefusingPort refusing;
  const auto closed = refusing.port();
  ASSERT_NE(closed, 0);
  d.Send(fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", closed, closed));
  head = d.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << head;
  // Without Proxy-Connection: keep-alive that was the last response.
  EXPECT_TRUE(d.ClosedSilently());
}

TEST_F(MixedPeerTest, ConnectFromHttp10AndFirstBytesReachTheOrigin) {
  StartMixed(listener_auth::Nil());
  Client c(port);
  // The request line and the origin's request in one write.
  c.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.0\r\n\r\nGET /hello.txt HTTP/1.0\r\n\r\n", plain));
  const auto head = c.ReadHead();
  EXPECT_EQ(head, "HTTP/1.0 200 Connection established\r\n\r\n");
  const auto origin = c.ReadHead();
  EXPECT_EQ(origin.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << origin;
  EXPECT_EQ(c.ReadN(24), "hello through the proxy\n");
}

// A CONNECT to our own mixed port goes out DIRECT and comes straight back in;
// the request made on that looped connection would go round again, and its
// dial is refused.
TEST_F(MixedPeerTest, ADirectDialBackToOurOwnMixedPortIsRefused) {
  kt::LogCapture log;
  StartMixed(listener_auth::Nil());
  Client c(port);
  ASSERT_TRUE(c.connected());
  const auto self = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port);
  c.Send(self + self);
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
  const auto refused =
      log.Next([](const std::string& l) { return l.find("reject loopback connection") != std::string::npos; });
  ASSERT_TRUE(refused) << "the looped connection was dialled again";
  EXPECT_NE(refused->find(fmt::format("reject loopback connection to: 127.0.0.1:{}", port)), std::string::npos)
      << *refused;
  // The client's connection and the one that came back, nothing more.
  const auto seen = recorder->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].InPort, port);
  EXPECT_NE(seen[1].SrcPort, seen[0].SrcPort);
}

// Many connections held at once through the mixed port to a local origin.
// On loopback the clients' ports and the engine's outbound ports come from
// one range and are shared among destinations, so clients often connect
// from the local end of one of the engine's own open connections: none of
// them is a loop.
class MixedHeldConnectionsTest : public MixedPeerTest {
 protected:
  static constexpr int kHeld = 5000;

  void SetUp() override {
    // The client's end and the engine's two ends of each connection are all
    // in this process.
    const rlim_t need = 3 * kHeld + 512;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit raised = saved_;
    if (raised.rlim_max < need) raised.rlim_max = need;  // allowed to root only
    raised.rlim_cur = std::max(raised.rlim_cur, need);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      SKIP_OR_FAIL(fmt::format("{} descriptors are needed, the hard limit is {}", need, saved_.rlim_max));
    }
    restore_ = true;
    nginx_connections = kHeld + 64;
    MixedPeerTest::SetUp();
  }
  void TearDown() override {
    MixedPeerTest::TearDown();
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  rlimit saved_{};
  bool restore_ = false;
};

TEST_F(MixedHeldConnectionsTest, NoneOfThemIsRefusedAsALoop) {
  constexpr int kBatch = 250;
  kt::LogCapture log;
  StartMixed(listener_auth::Nil());
  // The proxy request and the origin's request in one write.
  const auto request = fmt::format(
      "CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n"
      "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n",
      plain);
  std::vector<std::unique_ptr<Client>> held;
  held.reserve(kHeld);
  int failed = 0;
  std::string first;
  const auto started = std::chrono::steady_clock::now();
  const auto bound = started + 2min;
  while (held.size() < static_cast<std::size_t>(kHeld) && std::chrono::steady_clock::now() < bound) {
    const std::size_t from = held.size();
    const std::size_t n = std::min<std::size_t>(kBatch, kHeld - from);
    for (std::size_t i = 0; i < n; ++i) {
      auto c = std::make_unique<Client>(port);
      ASSERT_TRUE(c->connected()) << "connection " << held.size() << ": " << std::strerror(errno);
      c->Send(request);
      held.push_back(std::move(c));
    }
    for (std::size_t i = from; i < held.size(); ++i) {
      auto& c = *held[i];
      const auto proxy = c.ReadHead();
      const auto origin = c.ReadHead();
      if (origin.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || c.ReadN(24) != "hello through the proxy\n") {
        if (failed++ == 0) first = fmt::format("connection {}: {}{}", i, proxy, origin);
      }
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kHeld)) << "made within " << took.count() << " ms";
  EXPECT_EQ(failed, 0) << failed << " of " << kHeld << " held connections failed; the first, " << first;
  EXPECT_EQ(log.Count("reject loopback connection"), 0);
  std::cout << kHeld << " connections held in " << took.count() << " ms\n";
}

// The first byte picks the protocol: the mixed port answers a plain request
// as HTTP, the SOCKS port closes it unanswered and hands nothing on.
TEST_F(MixedPeerTest, AFirstByteOtherThanSocksIsHttpOnMixedAndClosedOnSocks) {
  StartMixed(listener_auth::Nil());
  const auto request = fmt::format("GET http://127.0.0.1:{}/hello.txt HTTP/1.0\r\n\r\n", plain);
  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    c.Send(request);
    const auto head = c.ReadHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  }
  ASSERT_EQ(recorder->Seen().size(), 1u);
  recorder->Clear();

  http_listener::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener_auth::Nil();
  auto socks = socks_listener::NewWithConfig(cfg, recorder, {inbound::WithInName("socks")});
  ASSERT_TRUE(socks) << socks.error().text();
  const auto at = (*socks)->Address();
  Client c(static_cast<std::uint16_t>(std::stoi(at.substr(at.rfind(':') + 1))));
  ASSERT_TRUE(c.connected());
  c.Send(request);
  EXPECT_TRUE(c.ClosedSilently());
  EXPECT_TRUE(recorder->Seen().empty());
  (void)(*socks)->Close();
}

// The listener with a certificate speaks TLS: curl's https proxy (the
// proxy's certificate checked against --proxy-cacert) for a plain request,
// a CONNECT and with credentials; a client that does not speak TLS gets
// nothing.
TEST_F(MixedPeerTest, TlsListenerServesCurlsHttpsProxy) {
  const auto cacert = (dir / "cert.pem").string();
  struct Case {
    std::string name, cred, url;
    constant::Type type;
    std::string user;
  };
  const std::string plain_url = fmt::format("http://127.0.0.1:{}/hello.txt", plain);
  const std::string secure_url = fmt::format("https://127.0.0.1:{}/hello.txt", secure);
  const std::vector<Case> cases = {
      {"plain request", "", plain_url, constant::Type::HTTP, ""},
      {"CONNECT", "", secure_url, constant::Type::HTTPS, ""},
      {"plain request with credentials", "ann:s3cret@", plain_url, constant::Type::HTTP, "ann"},
      {"CONNECT with credentials", "ann:s3cret@", secure_url, constant::Type::HTTPS, "ann"},
  };
  StartMixed(listener_auth::NewAuthStore(auth::NewAuthenticator({{"ann", "s3cret"}})), {inbound::WithInName("tls")},
             true);
  for (const auto& c : cases) {
    recorder->Clear();
    const auto proxy = fmt::format("https://{}localhost:{}", c.cred, port);
    if (c.user.empty()) {
      // The store wants credentials: 407, the answer read through TLS.
      auto refused = Curl({"-o", "/dev/null", "-w", c.type == constant::Type::HTTPS ? "%{http_connect}" : "%{http_code}",
                           "--proxy-cacert", cacert, "--cacert", cacert, "-x", proxy, c.url});
      EXPECT_TRUE(refused.output.ends_with("407")) << c.name << ": " << refused.output;
      continue;
    }
    auto r = Curl({"--proxy-cacert", cacert, "--cacert", cacert, "-x", proxy, c.url});
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.output;
    EXPECT_EQ(r.output, "hello through the proxy\n") << c.name;
    const auto seen = recorder->Seen();
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().Type, c.type) << c.name;
    EXPECT_EQ(seen.back().InName, "tls") << c.name;
    EXPECT_EQ(seen.back().InUser, c.user) << c.name;
  }
  (void)mixed->Close();
  mixed.reset();

  StartMixed(listener_auth::Nil(), {}, true);
  for (const auto& c : cases) {
    if (!c.cred.empty()) continue;
    recorder->Clear();
    auto r = Curl({"--proxy-cacert", cacert, "--cacert", cacert, "-x", fmt::format("https://localhost:{}", port), c.url});
    EXPECT_TRUE(r.ok()) << c.name << " without a store: " << r.output;
    EXPECT_EQ(r.output, "hello through the proxy\n") << c.name;
  }
  // The proxy's certificate is checked: without the authority curl refuses.
  auto untrusted = Curl({"-x", fmt::format("https://localhost:{}", port), plain_url});
  EXPECT_FALSE(untrusted.ok()) << untrusted.output;
  // Plain HTTP and SOCKS5 to the TLS port get no answer.
  EXPECT_FALSE(Curl({"--max-time", "5", "-x", fmt::format("http://127.0.0.1:{}", port), plain_url}).ok());
  EXPECT_FALSE(Curl({"--max-time", "5", "-x", fmt::format("socks5://127.0.0.1:{}", port), plain_url}).ok());
}

// What the listener refuses to open with: each error, and the port closed
// again (it can be listened on at once).
TEST_F(MixedPeerTest, TlsAndRealitySettingsTheListenerRefuses) {
  const auto cert = ReadFile(dir / "cert.pem"), key = ReadFile(dir / "key.pem");
  struct Case {
    std::string name, certificate, key, client_auth, client_ca, ech, reality, error;
  };
  const std::vector<Case> cases = {
      {"reality with a certificate", cert, key, "", "", "", "k", "certificate is unavailable in reality"},
      {"reality with client auth", "", "", "require-any", "", "", "k", "client-auth is unavailable in reality"},
      {"reality with client authorities", "", "", "", cert, "", "k", "client-auth is unavailable in reality"},
      {"reality", "", "", "", "", "", "k", "decode private key: illegal base64 data at input byte 0"},
      {"ech keys", cert, key, "", "", "e", "", "ECH keys on inbound TLS are not available in this build"},
      {"a key that is not PEM", cert, "not a key", "", "", "", "", ""},
      {"client authorities that are not PEM", cert, key, "require-and-verify", "nonsense", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto fixed = kt::FreePort(kt::Proto::TCP);
    http_listener::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = fmt::format("127.0.0.1:{}", fixed);
    cfg.AuthStore = listener_auth::Nil();
    cfg.Certificate = c.certificate;
    cfg.PrivateKey = c.key;
    cfg.ClientAuthType = c.client_auth;
    cfg.ClientAuthCert = c.client_ca;
    cfg.EchKey = c.ech;
    cfg.RealityPrivateKey = c.reality;
    auto l = mixed_listener::NewWithConfig(cfg, recorder, {});
    ASSERT_FALSE(l) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(l.error().text(), c.error) << c.name;
    }
    cfg.Certificate.clear();
    cfg.PrivateKey.clear();
    cfg.ClientAuthType.clear();
    cfg.ClientAuthCert.clear();
    cfg.EchKey.clear();
    cfg.RealityPrivateKey.clear();
    auto again = mixed_listener::NewWithConfig(cfg, recorder, {});
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    (void)(*again)->Close();
  }
}

// Plain-proxy requests by the URL they carry: http and https (TLS spoken to
// the origin by the proxy, verified against the kernel's roots) are
// forwarded; a bare path is for the proxy itself (400); what cannot be
// fetched is 502.
TEST_F(MixedPeerTest, PlainProxyRequestsByTheirUrl) {
  ASSERT_TRUE(ca::AddCertificate(ReadFile(dir / "cert.pem")));
  StartMixed(listener_auth::Nil());
  struct Case {
    std::string name, url;
    bool trusted;  // the origin's certificate is among the roots
    std::string status;
    std::uint16_t dst_port;  // 0: the engine is not asked
  };
  const std::vector<Case> cases = {
      {"http", fmt::format("http://127.0.0.1:{}/hello.txt", plain), true, "200", plain},
      {"http, scheme in capitals", fmt::format("HTTP://127.0.0.1:{}/hello.txt", plain), true, "200", plain},
      {"https", fmt::format("https://localhost:{}/hello.txt", secure), true, "200", secure},
      {"https to an address", fmt::format("https://127.0.0.1:{}/hello.txt", secure), true, "200", secure},
      {"https, origin not trusted", fmt::format("https://localhost:{}/hello.txt", secure), false, "502", secure},
      {"https to a plain origin", fmt::format("https://127.0.0.1:{}/hello.txt", plain), true, "502", plain},
      {"a bare path", "/hello.txt", true, "400", 0},
      {"another scheme", fmt::format("ftp://127.0.0.1:{}/hello.txt", plain), true, "502", 0},
  };
  for (const auto& c : cases) {
    if (!c.trusted) ca::ResetCertificate();
    recorder->Clear();
    Client client(port);
    ASSERT_TRUE(client.connected()) << c.name;
    client.Send(fmt::format("GET {} HTTP/1.1\r\nUser-Agent: t\r\n\r\n", c.url));
    const auto head = client.ReadHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << head;
    if (c.status == "200") {
      EXPECT_EQ(client.ReadN(24), "hello through the proxy\n") << c.name;
    }
    const auto seen = recorder->Seen();
    if (c.dst_port == 0) {
      EXPECT_TRUE(seen.empty()) << c.name;
    } else {
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen.back().Type, constant::Type::HTTP) << c.name;
      EXPECT_EQ(seen.back().DstPort, c.dst_port) << c.name;
    }
    if (!c.trusted) {
      ASSERT_TRUE(ca::AddCertificate(ReadFile(dir / "cert.pem")));
    }
  }
  ca::ResetCertificate();
}

// A client that goes away while its plain request is forwarded: the request
// is abandoned and the origin's connection closed without waiting for an
// answer, with a body or without.
TEST_F(MixedPeerTest, AClientThatLeavesAbandonsItsForwardedRequest) {
  StartMixed(listener_auth::Nil());
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof at;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len);
  const auto origin = ntohs(at.sin_port);
  // Waits up to `limit` for fd to be readable.
  auto readable = [](int fd, int limit_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, limit_ms) == 1;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no body", fmt::format("GET http://127.0.0.1:{}/slow HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", origin, origin)},
      {"a body", fmt::format("POST http://127.0.0.1:{}/slow HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                             "Content-Length: 5\r\n\r\nhello",
                             origin, origin)},
  };
  for (const auto& [name, request] : cases) {
    auto client = std::make_unique<Client>(port);
    ASSERT_TRUE(client->connected()) << name;
    client->Send(request);
    ASSERT_TRUE(readable(lfd, 10000)) << name << ": the request did not reach the origin";
    const int ofd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(ofd, 0) << name;
    std::string got;
    char b[4096];
    while (got.find(name == "a body" ? "hello" : "\r\n\r\n") == std::string::npos && readable(ofd, 10000)) {
      const ssize_t r = ::recv(ofd, b, sizeof b, 0);
      if (r <= 0) break;
      got.append(b, static_cast<std::size_t>(r));
    }
    ASSERT_NE(got.find("/slow HTTP/1.1"), std::string::npos) << name << ": " << got;
    client.reset();  // the client leaves before any answer
    ASSERT_TRUE(readable(ofd, 10000)) << name << ": the origin's connection stayed open";
    EXPECT_LE(::recv(ofd, b, sizeof b, 0), 0) << name;
    ::close(ofd);
  }
  ::close(lfd);
}

TEST_F(MixedPeerTest, WebSocketUpgradeThroughTheHttpProxy) {
  REQUIRE_PROGRAMS(kt::kPython);
  const auto script = dir / "echo.py";
  WriteFile(script, kEchoServer);
  const auto ws_port = kt::FreePort(kt::Proto::TCP);
  std::string why;
  auto ws = kt::Peer::Start({kt::kPython, script.string(), std::to_string(ws_port)}, &why);
  ASSERT_TRUE(ws) << why;
  ASSERT_TRUE(kt::WaitPort(ws->pid(), kt::Proto::TCP, ws_port)) << ws->Output();
  StartMixed(listener_auth::Nil());

  Client c(port);
  c.Send(fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                     "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                     ws_port, ws_port));
  const auto head = c.ReadHead();
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: BACScCJPNqyz+UBoqMH89VmURoA=\r\n"), std::string::npos) << head;
  // A masked text frame "ping" and its echo, unmasked.
  const unsigned char mask[4] = {1, 2, 3, 4};
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x84)};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  const std::string text = "ping";
  for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  c.Send(frame);
  EXPECT_EQ(c.ReadN(6), std::string("\x81\x04ping", 6));
  const auto seen = recorder->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::HTTP);
  EXPECT_EQ(seen[0].DstPort, ws_port);
}

TEST_F(MixedPeerTest, LanFilterAndSkipAuthOnTheDefaultListener) {
  listener_auth::Default()->SetAuthenticator(auth::NewAuthenticator({{"ann", "s3cret"}}));
  StartMixed(listener_auth::Default());
  const std::string get =
      fmt::format("GET http://127.0.0.1:{}/hello.txt HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", plain, plain);
  struct Case {
    std::vector<std::string> allowed, disallowed, skip;
    const char* from;
    std::string want;  // the status line's start, or "" for a silent close
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1/32"}, {}, {}, "127.0.0.2", ""},
      {{"127.0.0.1/32"}, {}, {}, "127.0.0.1", "HTTP/1.1 407"},
      {{"0.0.0.0/0"}, {"127.0.0.2/32"}, {}, "127.0.0.2", ""},
      {{"0.0.0.0/0"}, {"127.0.0.2/32"}, {}, "127.0.0.3", "HTTP/1.1 407"},
      {{"0.0.0.0/0"}, {}, {"127.0.0.2/32"}, "127.0.0.2", "HTTP/1.1 200"},
      {{}, {}, {}, "127.0.0.1", ""},
  };
  auto prefixes = [](const std::vector<std::string>& l) {
    std::vector<netip::Prefix> out;
    for (const auto& s : l) out.push_back(netip::Prefix::Parse(s).value());
    return out;
  };
  for (const auto& c : cases) {
    inbound::SetAllowedIPs(prefixes(c.allowed));
    inbound::SetDisAllowedIPs(prefixes(c.disallowed));
    inbound::SetSkipAuthPrefixes(prefixes(c.skip));
    Client client(port, c.from);
    ASSERT_TRUE(client.connected()) << c.from;
    client.Send(get);
    if (c.want.empty()) {
      EXPECT_TRUE(client.ClosedSilently()) << c.from;
    } else {
      const auto head = client.ReadHead();
      EXPECT_EQ(head.rfind(c.want, 0), 0u) << c.from << ": " << head;
    }
  }
  // A named listener with its own store is not filtered.
  (void)mixed->Close();
  inbound::SetAllowedIPs({});
  StartMixed(listener_auth::Nil(), {inbound::WithInName("named")});
  Client client(port, "127.0.0.2");
  client.Send(get);
  EXPECT_EQ(client.ReadHead().rfind("HTTP/1.1 200", 0), 0u);
}

// dnsmasq on loopback answering fwd.test with 10.1.2.3; null (with the test
// failed) when it does not start.
std::unique_ptr<kt::Peer> StartDnsmasq(std::uint16_t& port) {
  return transport::testing::StartPeerOnFreePort(
      [](std::uint16_t p) {
        return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                        "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "-p",
                                        std::to_string(p), "--address=/fwd.test/10.1.2.3"};
      },
      kt::Proto::UDP, port, true);
}

// A SOCKS5 client's association through the mixed port: a DNS query in a
// UDP request goes through the engine's UDP road to dnsmasq, and its answer
// comes back framed with dnsmasq's address as the source. Fragments are
// dropped, and so is everything after the control connection closes.
TEST_F(MixedPeerTest, SocksUdpAssociateReachesDnsmasqAndBack) {
  REQUIRE_PROGRAMS("dnsmasq");
  std::uint16_t dns_port = 0;
  auto dnsmasq = StartDnsmasq(dns_port);
  ASSERT_TRUE(dnsmasq);
  // The relay takes the mixed port's number for UDP: a port the system
  // gave for TCP may be held for UDP by another process, so the pair goes
  // on a port free for both, again on another when one was taken meanwhile.
  listener::PacketListenerPtr udp;
  std::string why;
  for (int attempt = 0; attempt < 4 && !udp; ++attempt) {
    if (mixed) (void)mixed->Close();
    mixed.reset();
    auto l = OpenMixed(listener_auth::Nil(), {}, false, transport::testing::FreePortBoth());
    if (!l) {
      why = l.error().text();
      continue;
    }
    auto u = socks_listener::NewUDP(mixed->Address(), recorder, {});
    if (u) udp = *u;
    else why = u.error().text();
  }
  ASSERT_TRUE(udp) << why;
  const auto lo = netip::Addr::MustParse("127.0.0.1");

  // Associate: greeting, no-auth, request for 0.0.0.0:0.
  auto control = std::make_unique<Client>(port);
  control->Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(control->ReadN(2), std::string("\x05\x00", 2));
  control->Send(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  const auto reply = control->ReadN(10);
  ASSERT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
  ASSERT_TRUE(kt::Eventually([&] { return socks_listener::Associations(lo) == 1; }, 5s));

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto send = [&](const std::string& d) {
    (void)!::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  const std::string target = std::string("\x7f\x00\x00\x01", 4) +
                             std::string{static_cast<char>(dns_port >> 8), static_cast<char>(dns_port & 0xff)};
  const std::string header = std::string("\x00\x00\x00\x01", 4) + target;
  // ID 0x5eed, recursion desired, one question: fwd.test A IN.
  const std::string query = std::string("\x5e\xed\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                            std::string("\x03" "fwd" "\x04" "test" "\x00" "\x00\x01\x00\x01", 14);
  // A fragment is dropped; a whole datagram reaches the engine and dnsmasq.
  // Like any DNS client, the query is sent again while no answer came: a
  // datagram may be lost on a loaded machine.
  send(std::string("\x00\x00\x01\x01", 4) + target + query);
  std::string answer(1500, '\0');
  ssize_t n = -1;
  std::size_t sent = 0;
  for (; sent < 10 && n <= 0; ++sent) {
    send(header + query);
    n = ::recv(fd, answer.data(), answer.size(), 0);
  }
  ASSERT_GT(n, 0) << "no answer through the association";
  answer.resize(static_cast<std::size_t>(n));
  // Framed with dnsmasq's address, then the DNS answer to our query.
  ASSERT_GT(answer.size(), header.size() + 12);
  EXPECT_EQ(answer.substr(0, header.size()), header);
  const std::string dns = answer.substr(header.size());
  EXPECT_EQ(dns.substr(0, 2), "\x5e\xed");
  EXPECT_EQ(static_cast<unsigned char>(dns[2]) & 0x80, 0x80) << "not a response";
  EXPECT_EQ(dns.substr(6, 2), std::string("\x00\x01", 2)) << "one answer";
  EXPECT_NE(dns.find(std::string("\x0a\x01\x02\x03", 4)), std::string::npos);

  // The fragment never reached the engine; each whole datagram did. One sent
  // again may still be on its way.
  ASSERT_TRUE(kt::Eventually([&] { return recorder->Seen().size() >= sent; }, 5s));
  auto seen = recorder->Seen();
  ASSERT_EQ(seen.size(), sent);
  EXPECT_EQ(seen[0].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(seen[0].Type, constant::Type::Socks5);
  EXPECT_EQ(seen[0].DstIP.String(), "127.0.0.1");
  EXPECT_EQ(seen[0].DstPort, dns_port);
  EXPECT_EQ(seen[0].InName, "DEFAULT-SOCKS");

  // Once the control connection closes, datagrams are dropped.
  control.reset();
  ASSERT_TRUE(kt::Eventually([&] { return socks_listener::Associations(lo) == 0; }, 5s));
  send(header + query);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder->Seen().size(), sent);
  ::close(fd);
  (void)udp->Close();
}

}  // namespace
}  // namespace drovane::mixed_listener
