// DNS over TLS against unbound, DNS over HTTPS against dnsdist (and nginx
// in front of it), under a test authority made with
// the openssl tool; kdig asks the same servers for comparison.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/utils/base64.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/dot.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "dns/testutil.h"
#include "dns/h3_testutil.h"
#include "dns/reply.h"
#include "platform/http3/http3.h"
#include "testing/caddy_peer.h"
#include "testing/delay_relay.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/quic_go_peer.h"
#include "testing/task.h"
#include "testing/udp_impair.h"

namespace drovane::dns {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;
using ca::testing::Pki;
using kt::RunOn;
using testing::H3DohServer;

// The log captured, at the debug level while it lives.
class DebugLogs : public kalvento::testing::LogCapture {
 public:
  DebugLogs() { log::SetLevel(log::LogLevel::Debug); }
  ~DebugLogs() { log::SetLevel(level_); }

 private:
  log::LogLevel level_ = log::Level();
};

class EncryptedDnsPeerTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    char tmpl[] = "/tmp/dns-enc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(Pki::Read(pki_->root)));
  }
  void TearDown() override {
    peers.clear();
    ca::ResetCertificate();
    (void)kt::Run({"rm", "-rf", dir});
  }

  // unbound's configuration: the zone test. and a DNS-over-TLS listener on
  // port (the peer.test certificate with its intermediate).
  enum class Serve { Plain, TLS, HTTPS, CleartextHTTPS };
  std::string UnboundConf(const std::string& name, std::uint16_t port, Serve mode) {
    const std::string conf = dir + "/" + name + ".conf";
    std::ofstream f(conf);
    f << "server:\n  interface: 127.0.0.1@" << port << "\n  port: " << port << "\n";
    if (mode == Serve::TLS) f << "  tls-port: " << port << "\n";
    if (mode == Serve::HTTPS) f << "  https-port: " << port << "\n  http-endpoint: \"/dns-query\"\n";
    if (mode == Serve::CleartextHTTPS)
      f << "  https-port: " << port << "\n  http-endpoint: \"/dns-query\"\n  http-notls-downstream: yes\n"
        << "  do-udp: no\n";
    if (mode == Serve::TLS || mode == Serve::HTTPS)
      f << "  tls-service-pem: \"" << pki_->chain << "\"\n  tls-service-key: \"" << pki_->leaf_key
        << "\"\n  do-udp: no\n";
    f << "  do-daemonize: no\n  so-reuseport: no\n  username: \"\"\n  chroot: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
         "  pidfile: \"\"\n  module-config: \"iterator\"\n  do-ip6: no\n"
         "  access-control: 127.0.0.0/8 allow\n  incoming-num-tcp: 64\n"
         "  local-zone: \"test.\" static\n  local-data: \"a.test. 60 IN A 10.1.2.3\"\n"
         "  local-data: \"b.test. 60 IN AAAA 2001:db8::7\"\n";
    return conf;
  }

  // Starts a program on free ports (argvFor makes its command line from
  // them) and waits until it listens on the first over TCP.
  template <typename F>
  std::vector<std::uint16_t> StartOnFreePorts(int count, F argvFor) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::vector<std::uint16_t> ports;
      for (int i = 0; i < count; ++i) ports.push_back(testing::DualFreePort());
      if (std::find(ports.begin(), ports.end(), 0) != ports.end()) continue;
      std::string why;
      auto peer = kt::Peer::Start(argvFor(ports), &why);
      if (!peer) {
        ADD_FAILURE() << why;
        return {};
      }
      bool up = true;
      for (auto p : ports) up = up && kt::WaitPort(peer->pid(), kt::Proto::TCP, p);
      if (up) {
        peers.push_back(std::move(peer));
        return ports;
      }
    }
    ADD_FAILURE() << "no ports for the peer";
    return {};
  }

  // dnsdist in front of an unbound: DNS over HTTPS (HTTP/2 or HTTP/1.1 by
  // ALPN) on the first port, cleartext DNS over HTTP/1.1 on the second,
  // plain DNS on the third.
  std::vector<std::uint16_t> StartDnsdist() {
    const auto ub = StartUnbound(Serve::Plain);
    if (ub == 0) return {};
    return StartOnFreePorts(3, [&](const std::vector<std::uint16_t>& p) {
      const std::string conf = dir + "/dnsdist.conf";
      std::ofstream f(conf);
      f << "setLocal('127.0.0.1:" << p[2] << "')\n"
        // Held up: on a loaded machine a health check past its one second
        // marked unbound down, and dnsdist then dropped DoH queries with 403.
        << "newServer({address='127.0.0.1:" << ub << "', checkName='a.test.'}):setUp()\n"
        << "addDOHLocal('127.0.0.1:" << p[0] << "', '" << pki_->chain << "', '" << pki_->leaf_key
        << "', '/dns-query')\n"
        << "addDOHLocal('127.0.0.1:" << p[1] << "', nil, nil, '/dns-query')\n"
        << "setSecurityPollSuffix('')\n";
      return std::vector<std::string>{"dnsdist", "-C", conf, "--supervised", "--disable-syslog"};
    });
  }

  // Starts an unbound with TLS (or plain) on a free port (or on port when given).
  std::uint16_t StartUnboundTLS(std::uint16_t port = 0) { return StartUnbound(Serve::TLS, port); }
  std::uint16_t StartUnbound(Serve mode, std::uint16_t port = 0) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto p = port ? port : testing::DualFreePort();
      if (p == 0) continue;
      std::string why;
      auto peer = kt::Peer::Start({"unbound", "-d", "-c", UnboundConf("ub" + std::to_string(p), p, mode)}, &why);
      if (!peer) {
        ADD_FAILURE() << why;
        return 0;
      }
      if (kt::WaitPort(peer->pid(), kt::Proto::TCP, p)) {
        peers.push_back(std::move(peer));
        return p;
      }
      if (port) {
        ADD_FAILURE() << "unbound did not listen on " << p << ":\n" << peer->Output();
        return 0;
      }
    }
    ADD_FAILURE() << "no port for unbound";
    return 0;
  }

  Result<Msg> Ask(const ClientPtr& c, const std::string& name, std::uint16_t type = TypeA,
                  Context::Ptr ctx = nullptr) {
    Msg q;
    q.SetQuestion(name, type);
    q.Id = 0x4242;
    if (!ctx) ctx = Context::WithTimeout(Context::Background(), 10s);
    return RunOn(ex, [c, q, ctx]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(ctx, q); });
  }

  static std::string first(const Result<Msg>& r) {
    if (!r) return "error: " + r.error().text();
    auto ips = msgToIP(*r);
    return ips.empty() ? std::string("none") : ips[0].String();
  }

  // kdig's short answer over TLS, checked against the test authority.
  std::string Kdig(std::uint16_t port, const std::string& name, const std::string& type) {
    auto r = kt::Run({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+tls", "+tls-ca=" + pki_->root,
                      "+tls-hostname=peer.test", "+short", name, type});
    EXPECT_TRUE(r.ok()) << r.output;
    auto s = r.output;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  std::shared_ptr<dnsOverTLS> DoT(std::uint16_t port, std::map<std::string, std::string> params = {}) {
    return std::make_shared<dnsOverTLS>("127.0.0.1:" + std::to_string(port), nullptr, params, nullptr, "");
  }

  std::shared_ptr<dnsOverHTTPS> DoH(const std::string& url, std::map<std::string, std::string> params = {},
                                    dohTimings timings = {}) {
    return std::make_shared<dnsOverHTTPS>(url, nullptr, false, params, nullptr, "", timings);
  }

  // The DNS over HTTPS servers that speak HTTP/2: dnsdist's and unbound's
  // URLs, each with the process that serves its TLS.
  std::vector<std::pair<std::string, pid_t>> H2Servers() {
    std::vector<std::pair<std::string, pid_t>> out;
    const auto p = StartDnsdist();
    if (p.size() != 3u) return out;
    out.emplace_back("https://127.0.0.1:" + std::to_string(p[0]) + "/dns-query", peers.back()->pid());
    const auto ub = StartUnbound(Serve::HTTPS);
    if (ub == 0) return {};
    out.emplace_back("https://127.0.0.1:" + std::to_string(ub) + "/dns-query", peers.back()->pid());
    return out;
  }

  // The quic-go program serving DNS over QUIC in front of an unbound
  // (mode "doq", its idle timeout idle_ms when given), or its stream echo
  // (mode ""); its port, 0 on failure.
  std::uint16_t StartQuicGo(bool doq = true, int idle_ms = 0) {
    std::string why;
    const std::string bin = kt::BuildQuicGoPeer(QUIC_GO_PEER_SRC, &why);
    if (bin.empty()) {
      ADD_FAILURE() << why;
      return 0;
    }
    std::vector<std::string> argv = {bin, pki_->chain, pki_->leaf_key};
    if (doq) {
      const auto ub = StartUnbound(Serve::Plain);
      if (ub == 0) return 0;
      argv.push_back("doq");
      argv.push_back("127.0.0.1:" + std::to_string(ub));
      if (idle_ms) argv.push_back(std::to_string(idle_ms));
    }
    auto peer = kt::Peer::Start(argv, &why);
    if (!peer) {
      ADD_FAILURE() << why;
      return 0;
    }
    const std::string port = kt::WaitPeerLine(*peer, "PORT ");
    if (port == "<none>") {
      ADD_FAILURE() << peer->Output();
      return 0;
    }
    peers.push_back(std::move(peer));
    return static_cast<std::uint16_t>(std::stoi(port));
  }

  std::shared_ptr<dnsOverQUIC> DoQ(std::uint16_t port) {
    return std::make_shared<dnsOverQUIC>("127.0.0.1:" + std::to_string(port), nullptr,
                                         std::map<std::string, std::string>{}, nullptr, "");
  }

  std::string dir;
  std::vector<std::unique_ptr<kt::Peer>> peers;
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(EncryptedDnsPeerTest, DoTAnswersAgreeWithKdigAndTheKindTableMakesTheClient) {
  REQUIRE_PROGRAMS("unbound", "kdig");
  const auto port = StartUnboundTLS();
  ASSERT_NE(port, 0);
  NameServer ns;
  ns.Net = "tls";
  ns.Addr = "127.0.0.1:" + std::to_string(port);
  auto made = transform({ns}, nullptr);
  ASSERT_TRUE(made) << made.error().text();
  auto c = made->front();
  EXPECT_EQ(c->Address(), "tls://127.0.0.1:" + std::to_string(port));
  auto a = Ask(c, "a.test.", TypeA);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Id, 0x4242);
  EXPECT_EQ(first(a), Kdig(port, "a.test", "A"));
  EXPECT_EQ(first(a), "10.1.2.3");
  auto b = Ask(c, "b.test.", TypeAAAA);
  EXPECT_EQ(first(b), Kdig(port, "b.test", "AAAA"));
  EXPECT_EQ(first(b), "2001:db8::7");
  auto none = Ask(c, "missing.test.", TypeA);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->Rcode, RcodeNameError);
}

TEST_F(EncryptedDnsPeerTest, DoTPoolKeepsTheEightMostRecentConnectionsAndResetEmptiesIt) {
  REQUIRE_PROGRAMS("unbound");
  const auto port = StartUnboundTLS();
  ASSERT_NE(port, 0);
  // Each connection reaches the server only 300 ms after it is made: a
  // query that starts late in the burst on a loaded machine finds no
  // earlier query's connection back in the pool yet, and dials its own.
  kt::DelayRelay relay(port, std::chrono::milliseconds(300));
  ASSERT_NE(relay.Port(), 0);
  auto c = DoT(relay.Port());
  // Ten queries at once each dial their own connection; eight come back.
  // They start together once all ten wait at the gate: started one by one
  // from this thread, a late one found an earlier one's connection back in
  // the pool on a loaded machine and dialled none.
  auto gate = std::make_shared<AsyncSemaphore>(pool.at(0), 1);
  ASSERT_TRUE(gate->TryAcquire());
  auto waiting = std::make_shared<std::atomic<int>>(0);
  std::vector<kt::TaskFuture<Result<Msg>>> running;
  for (int i = 0; i < 10; ++i) {
    Msg q;
    q.SetQuestion("a.test.", TypeA);
    running.push_back(kt::Go(pool.at(i % 2), [c, q, gate, waiting]() -> Task<Result<Msg>> {
      ++*waiting;
      if (Error err = co_await gate->Acquire()) co_return Fail(err);
      gate->Release();
      co_return co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
    }));
  }
  ASSERT_TRUE(kt::Eventually([&] { return waiting->load() == 10; }));
  gate->Release();
  for (auto& f : running) EXPECT_EQ(first(kt::Await(f)), "10.1.2.3");
  EXPECT_EQ(relay.Accepted(), 10);
  EXPECT_EQ(c->idleCount(), dnsOverTLS::kMaxIdle);
  // Queries one after another reuse a pooled connection: the count stays.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first(Ask(c, "a.test.")), "10.1.2.3");
  EXPECT_EQ(c->idleCount(), dnsOverTLS::kMaxIdle);
  c->ResetConnection();
  EXPECT_EQ(c->idleCount(), 0u);
  EXPECT_EQ(first(Ask(c, "a.test.")), "10.1.2.3");
  EXPECT_EQ(c->idleCount(), 1u);
}

TEST_F(EncryptedDnsPeerTest, DoTConnectionsTheServerClosedWhileIdleAreRetriedTransparently) {
  REQUIRE_PROGRAMS("unbound");
  const auto port = StartUnboundTLS();
  ASSERT_NE(port, 0);
  auto c = DoT(port);
  std::vector<kt::TaskFuture<Result<Msg>>> running;
  for (int i = 0; i < 3; ++i) {
    Msg q;
    q.SetQuestion("a.test.", TypeA);
    running.push_back(kt::Go(ex, [c, q]() -> Task<Result<Msg>> {
      co_return co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
    }));
  }
  for (auto& f : running) EXPECT_EQ(first(kt::Await(f)), "10.1.2.3");
  ASSERT_EQ(c->idleCount(), 3u);
  // A new server on the same port: every pooled connection is dead.
  peers.clear();
  ASSERT_EQ(StartUnboundTLS(port), port);
  EXPECT_EQ(first(Ask(c, "a.test.")), "10.1.2.3");
  // The three dead ones were dropped; the fresh one is pooled.
  EXPECT_EQ(c->idleCount(), 1u);
}

TEST_F(EncryptedDnsPeerTest, DoTParametersTrustAndContexts) {
  REQUIRE_PROGRAMS("unbound");
  const auto port = StartUnboundTLS();
  ASSERT_NE(port, 0);
  // Reuse off: every query has its own connection, none is kept.
  auto once = DoT(port, {{"disable-reuse", "true"}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first(Ask(once, "a.test.")), "10.1.2.3");
  EXPECT_EQ(once->idleCount(), 0u);
  // Without the test authority the chain is refused, unless verification
  // is skipped by exactly "true".
  ca::ResetCertificate();
  for (const std::string v : {"True", "1", ""}) {
    auto strict = DoT(port, {{"skip-cert-verify", v}, {"disable-reuse", "TRUE"}});
    auto r = Ask(strict, "a.test.");
    ASSERT_FALSE(r) << v;
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << v << ": " << r.error().text();
    EXPECT_EQ(strict->idleCount(), 0u);
  }
  auto lax = DoT(port, {{"skip-cert-verify", "true"}, {"disable-reuse", "TRUE"}});
  EXPECT_EQ(first(Ask(lax, "a.test.")), "10.1.2.3");
  EXPECT_EQ(lax->idleCount(), 1u);  // "TRUE" is not "true": reuse stays on
  // An ended request context fails at once with its own error, without a
  // dial (nothing listens on the port).
  const auto closed = testing::DualFreePort();
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto r = Ask(DoT(closed), "a.test.", TypeA, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ctx->Err().text());
  // A fresh connection that fails is reported, not retried.
  auto refused = Ask(DoT(closed), "a.test.");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();
}

TEST(DoHEncoding, Base64URLWithoutPaddingAndTheShownBody) {
  // Against python's base64.urlsafe_b64encode with the padding removed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xfe", "-__-"},
      {std::string("\0\0\x01\0\0\x01", 6), "AAABAAAB"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::Base64Encode(in, utils::kBase64RawUrl), want);
  EXPECT_EQ(shownBody("short"), "short");
  const std::string big(1000, 'x');
  EXPECT_EQ(shownBody(big), std::string(kBodyShown, 'x') + "... (" + std::to_string(1000 - kBodyShown) + " more bytes)");
}

TEST_F(EncryptedDnsPeerTest, DoHOverHTTP2AndCleartextHTTP1AgreeWithKdig) {
  REQUIRE_PROGRAMS("unbound", "dnsdist", "kdig");
  const auto p = StartDnsdist();
  ASSERT_EQ(p.size(), 3u);
  NameServer ns;
  ns.Net = "https";
  ns.Addr = "https://127.0.0.1:" + std::to_string(p[0]) + "/dns-query";
  auto made = transform({ns}, nullptr);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->front()->Address(), ns.Addr);
  auto tlsClient = DoH(ns.Addr);
  EXPECT_EQ(tlsClient->httpVersions(), (std::vector<std::string>{"http/1.1", "h2"}));
  auto clear = DoH("http://127.0.0.1:" + std::to_string(p[1]) + "/dns-query");
  // unbound serves DNS over HTTPS on HTTP/2 only.
  const auto ubHttps = StartUnbound(Serve::HTTPS);
  ASSERT_NE(ubHttps, 0);
  auto unboundClient = DoH("https://127.0.0.1:" + std::to_string(ubHttps) + "/dns-query");
  auto kdig = kt::Run({"kdig", "@127.0.0.1", "-p", std::to_string(p[0]), "+https=/dns-query", "+tls-ca=" + pki_->root,
                       "+tls-hostname=peer.test", "+short", "a.test", "A"});
  ASSERT_TRUE(kdig.ok()) << kdig.output;
  for (const auto& c : {made->front(), ClientPtr(tlsClient), ClientPtr(clear), ClientPtr(unboundClient)}) {
    auto a = Ask(c, "a.test.", TypeA);
    ASSERT_TRUE(a) << c->Address() << ": " << a.error().text();
    EXPECT_EQ(a->Id, 0x4242);  // the caller's ID, though 0 went on the wire
    EXPECT_EQ(first(a) + "\n", kdig.output);
    EXPECT_EQ(first(Ask(c, "b.test.", TypeAAAA)), "2001:db8::7");
  }
  EXPECT_EQ(tlsClient->lastProtocol(), "h2");
  EXPECT_EQ(clear->lastProtocol(), "HTTP/1.1");
  EXPECT_EQ(unboundClient->lastProtocol(), "h2");
  // Kept across queries: one client each, queries in parallel share it.
  std::vector<kt::TaskFuture<Result<Msg>>> running;
  for (int i = 0; i < 12; ++i) {
    Msg q;
    q.SetQuestion(i % 2 ? "a.test." : "b.test.", i % 2 ? TypeA : TypeAAAA);
    for (auto c : {tlsClient, clear})
      running.push_back(kt::Go(pool.at(i % 2), [c, q]() -> Task<Result<Msg>> {
        co_return co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
      }));
  }
  for (auto& f : running) {
    auto r = kt::Await(f);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Answer.size(), 1u);
  }
  EXPECT_EQ(tlsClient->clientsMade(), 1);
  EXPECT_EQ(clear->clientsMade(), 1);
  // At most two connections to the server at a time: the HTTP/1.1 askers
  // beyond them waited for one, the HTTP/2 ones shared one.
  EXPECT_LE(clear->connectionsDialled(), 2);
  EXPECT_GE(clear->connectionsDialled(), 1);
  EXPECT_LE(tlsClient->connectionsDialled(), 2);
}

TEST_F(EncryptedDnsPeerTest, DoHStatusOtherThan200FailsAndTheNextQueryHasANewClient) {
  REQUIRE_PROGRAMS("unbound", "dnsdist");
  const auto p = StartDnsdist();
  ASSERT_EQ(p.size(), 3u);
  for (const std::string& url : {"https://127.0.0.1:" + std::to_string(p[0]) + "/wrong",
                                "http://127.0.0.1:" + std::to_string(p[1]) + "/wrong"}) {
    auto c = DoH(url);
    auto r = Ask(c, "a.test.");
    ASSERT_FALSE(r);
    Msg q;
    q.SetQuestion("a.test.", TypeA);
    q.Id = 0;
    const std::string wanted =
        "expected status 200, got 404 from " + url + "?dns=" + utils::Base64Encode(testing::Packed(q), utils::kBase64RawUrl) + " (resErr:<nil>)";
    EXPECT_EQ(r.error().text(), wanted);
    EXPECT_EQ(c->clientsMade(), 2);  // made for the query, then re-made after it failed
    EXPECT_FALSE(Ask(c, "a.test."));
    EXPECT_EQ(c->clientsMade(), 3);
  }
}

// DNS over HTTPS on HTTP/3 against our own HTTP/3 server: "h3" alone goes
// straight to QUIC; preferring HTTP/3 races it against TLS (nothing
// listens on TCP here, so QUIC wins); a closed transport fails the query
// with "use of closed network connection", unretried, and the client is
// made again.
TEST_F(EncryptedDnsPeerTest, DoHOverHTTP3ToOurServer) {
  auto slurp = [](const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  H3DohServer srv;
  ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> { co_return co_await srv.Start(slurp(pki_->chain), slurp(pki_->leaf_key)); }));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port) + "/dns-query";
  {
    auto c = DoH(url, {{"h3", "true"}});
    EXPECT_EQ(first(Ask(c, "a.test.")), "10.9.8.7");
    EXPECT_EQ(c->lastProtocol(), "h3");
    EXPECT_EQ(first(Ask(c, "b.test.")), "10.9.8.7");
    EXPECT_EQ(c->connectionsDialled(), 1);  // the connection is kept
    EXPECT_EQ(c->clientsMade(), 1);
    EXPECT_FALSE(c->Close());
    auto r = Ask(c, "a.test.");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("requesting " + url + "?dns=")) << r.error().text();
    EXPECT_NE(r.error().text().find(": use of closed network connection (resErr:<nil>)"), std::string::npos) << r.error().text();
    EXPECT_EQ(c->clientsMade(), 2);  // not retried; made again for the next query
    EXPECT_EQ(first(Ask(c, "a.test.")), "10.9.8.7");
  }
  {
    DebugLogs logs;
    auto pref = std::make_shared<dnsOverHTTPS>(url, nullptr, true, std::map<std::string, std::string>{}, nullptr, "");
    EXPECT_EQ(first(Ask(pref, "a.test.")), "10.9.8.7");
    EXPECT_EQ(pref->lastProtocol(), "h3");
    // The QUIC probe may finish after the race (the refused TLS probe can
    // decide it first): it ends before the io threads it runs on.
    for (int i = 0; i < 1000 && logs.Count("elapsed on establishing a QUIC connection") == 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.Count("elapsed on establishing a QUIC connection"), 1);
  }
  EXPECT_EQ(srv.requests.load(), 4);
  RunOn(ex, [&]() -> Task<void> {
    srv.Stop();
    co_return;
  });
}

// The server's GOAWAY with a query in flight: that query still gets its
// answer on the old connection, the next goes on a new one, and the old
// connection is closed once its last query has ended.
TEST_F(EncryptedDnsPeerTest, DoHOverHTTP3AfterTheServersGoawayFinishesAndMovesOn) {
  H3DohServer srv;
  srv.hold = "held.test.";
  ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> {
    co_return co_await srv.Start(Pki::Read(pki_->chain), Pki::Read(pki_->leaf_key));
  }));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port) + "/dns-query";
  auto c = DoH(url, {{"h3", "true"}});
  EXPECT_EQ(first(Ask(c, "a.test.")), "10.9.8.7");
  std::string held;
  std::thread inFlight([&] { held = first(Ask(c, "held.test.", TypeA, Context::WithTimeout(Context::Background(), 20s))); });
  for (int i = 0; i < 1000 && srv.holding.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.holding.load(), 1);
  RunOn(ex, [&]() -> Task<void> { co_await srv.GoAway(); });
  // The client takes no new query on a connection going away.
  for (int i = 0; i < 1000 && c->connectionsOpen() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->connectionsOpen(), 0);
  EXPECT_EQ(first(Ask(c, "b.test.")), "10.9.8.7");
  EXPECT_EQ(c->connectionsDialled(), 2);
  auto oldClosed = [&] {
    return RunOn(ex, [&]() -> Task<bool> { co_return srv.conns.size() == 2 && srv.conns[0]->IsClosed(); });
  };
  EXPECT_FALSE(oldClosed());
  srv.release = true;
  inFlight.join();
  EXPECT_EQ(held, "10.9.8.7");
  bool closed = false;
  for (int i = 0; i < 1000 && !(closed = oldClosed()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed);
  EXPECT_EQ(first(Ask(c, "c.test.")), "10.9.8.7");
  EXPECT_EQ(c->connectionsDialled(), 2);
  EXPECT_EQ(srv.requests.load(), 4);
  (void)c->Close();
  RunOn(ex, [&]() -> Task<void> {
    srv.Stop();
    co_return;
  });
}

// A resumed HTTP/3 connection sends its GETs as 0-RTT; once the server
// refuses the early data (its ticket key changed), the query is retried on
// a new client whose QUIC settings have fresh, empty token and ticket stores.
TEST_F(EncryptedDnsPeerTest, DoHOverHTTP3ResumesWith0RTTAndARefusalEmptiesTheStores) {
  auto slurp = [](const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  DebugLogs logs;
  H3DohServer srv;
  srv.early = true;
  ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> { co_return co_await srv.Start(slurp(pki_->chain), slurp(pki_->leaf_key)); }));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port) + "/dns-query";
  auto c = DoH(url, {{"h3", "true"}});
  // The server ends the client's connection; the next query dials again.
  auto dropConnection = [&] {
    RunOn(ex, [&]() -> Task<void> {
      srv.CloseConns();
      co_return;
    });
    for (int i = 0; i < 1000 && c->connectionsOpen() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(c->connectionsOpen(), 0);
  };
  EXPECT_EQ(first(Ask(c, "a.test.")), "10.9.8.7");
  EXPECT_EQ(srv.earlyAccepted.load(), 0);  // no ticket yet
  dropConnection();
  EXPECT_EQ(first(Ask(c, "b.test.")), "10.9.8.7");
  for (int i = 0; i < 1000 && srv.earlyAccepted.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.earlyAccepted.load(), 1);
  EXPECT_EQ(c->clientsMade(), 1);

  const auto before = c->quicSettings();
  ASSERT_TRUE(before.token_store && before.ticket_cache);
  EXPECT_EQ(before.ticket_cache->Servers(), 1u);
  RunOn(ex, [&]() -> Task<void> {
    srv.tickets->Reset();  // every ticket issued so far is refused now
    co_return;
  });
  dropConnection();
  EXPECT_EQ(first(Ask(c, "c.test.")), "10.9.8.7");
  EXPECT_EQ(logs.Count("re-creating the http client due to"), 1);
  EXPECT_EQ(logs.Count("0-RTT rejected"), 1);
  EXPECT_EQ(c->clientsMade(), 2);
  const auto after = c->quicSettings();
  EXPECT_NE(after.token_store, before.token_store);
  EXPECT_NE(after.ticket_cache, before.ticket_cache);
  EXPECT_EQ(srv.earlyAccepted.load(), 1);
  RunOn(ex, [&]() -> Task<void> {
    srv.Stop();
    co_return;
  });
}

// Preferring HTTP/3 on a network that drops UDP: the impairment relay
// (on the UDP port of dnsdist's DoH port number, in front of our HTTP/3
// server) drops every datagram, the TLS probe wins and dnsdist answers
// over TCP, though a ticket of the server is at hand.
TEST_F(EncryptedDnsPeerTest, DoHPreferringHTTP3WhereUDPIsDroppedGoesOverTLS) {
  REQUIRE_PROGRAMS("unbound", "dnsdist");
  const auto p = StartDnsdist();
  ASSERT_EQ(p.size(), 3u);
  H3DohServer srv;
  srv.early = true;
  ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> {
    co_return co_await srv.Start(Pki::Read(pki_->chain), Pki::Read(pki_->leaf_key));
  }));
  const std::string url = "https://127.0.0.1:" + std::to_string(p[0]) + "/dns-query";
  auto pref = std::make_shared<dnsOverHTTPS>(url, nullptr, true, std::map<std::string, std::string>{}, nullptr, "");
  // A ticket of the server in the client's cache, from a connection that
  // got through before: its early dial returns before any handshake, and
  // the probe still waits for one.
  ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> {
    namespace quic = platform::quic;
    quic::ConnectionConfig cfg;
    cfg.tls.server_name = "127.0.0.1";
    cfg.tls.alpn = {"h3"};
    cfg.tls.verify = [](const std::vector<quic::Bytes>&) -> std::expected<void, std::string> { return {}; };
    cfg.ticket_cache = pref->quicSettings().ticket_cache;
    auto path = quic::BindUdp(co_await boost::asio::this_coro::executor, *quic::PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return false;
    auto c = co_await quic::Dial(*path, *quic::PeerAddress::Parse("127.0.0.1", srv.port), cfg);
    if (!c) co_return false;
    for (int i = 0; i < 1000 && cfg.ticket_cache->Servers() == 0; ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 10ms);
      co_await t.async_wait(boost::asio::use_awaitable_t<Executor>{});
    }
    (*c)->CloseWithError(0, "");
    co_return cfg.ticket_cache->Servers() == 1;
  }));
  kt::Impairment drop;
  drop.loss = 1.0;
  kt::UdpImpairRelay relay(INADDR_LOOPBACK, p[0], INADDR_LOOPBACK, srv.port, drop, {});
  ASSERT_EQ(relay.port(), p[0]);
  DebugLogs logs;
  EXPECT_EQ(first(Ask(pref, "a.test.")), "10.1.2.3");
  EXPECT_NE(pref->lastProtocol(), "h3");
  EXPECT_EQ(logs.Count("for this upstream: TLS was faster than QUIC, prefer it"), 1);
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_EQ(srv.requests.load(), 0);
  (void)pref->Close();
  RunOn(ex, [&]() -> Task<void> {
    srv.Stop();
    co_return;
  });
}

// caddy in front of unbound's cleartext DNS over HTTPS (HTTP/2 without
// TLS behind it): "h3" alone asks over HTTP/3 on one connection, the
// default versions over HTTP/2.
TEST_F(EncryptedDnsPeerTest, DoHOverHTTP3ThroughCaddyToUnbound) {
  REQUIRE_PROGRAMS("unbound", "caddy");
  const auto ub = StartUnbound(Serve::CleartextHTTPS);
  ASSERT_NE(ub, 0);
  std::string why;
  auto caddy = kt::CaddyPeer::Start(std::filesystem::path(dir), pki_->chain, pki_->leaf_key,
                                    "\treverse_proxy h2c://127.0.0.1:" + std::to_string(ub), &why);
  ASSERT_TRUE(caddy.peer) << why;
  const std::string url = "https://127.0.0.1:" + std::to_string(caddy.port) + "/dns-query";
  auto h3 = DoH(url, {{"h3", "true"}});
  EXPECT_EQ(first(Ask(h3, "a.test.")), "10.1.2.3");
  EXPECT_EQ(h3->lastProtocol(), "h3");
  EXPECT_EQ(first(Ask(h3, "b.test.", TypeAAAA)), "2001:db8::7");
  EXPECT_EQ(h3->connectionsDialled(), 1);
  EXPECT_EQ(h3->clientsMade(), 1);
  auto h2 = DoH(url);
  EXPECT_EQ(first(Ask(h2, "a.test.")), "10.1.2.3");
  EXPECT_EQ(h2->lastProtocol(), "h2");
}

TEST_F(EncryptedDnsPeerTest, DoHVersionListsAndTheHTTP3Seam) {
  REQUIRE_PROGRAMS("unbound", "dnsdist");
  const auto p = StartDnsdist();
  ASSERT_EQ(p.size(), 3u);
  const std::string url = "https://127.0.0.1:" + std::to_string(p[0]) + "/dns-query";
  // Preferring HTTP/3 offers it too; a server without QUIC loses the race
  // and the client goes on over TCP.
  {
    DebugLogs logs;
    auto pref = std::make_shared<dnsOverHTTPS>(url, nullptr, true, std::map<std::string, std::string>{}, nullptr, "");
    EXPECT_EQ(pref->httpVersions(), (std::vector<std::string>{"http/1.1", "h2", "h3"}));
    EXPECT_EQ(first(Ask(pref, "a.test.")), "10.1.2.3");
    EXPECT_NE(pref->lastProtocol(), "h3");
    EXPECT_EQ(logs.Count("using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it"), 1);
  }
  // HTTP/3 alone has nothing to race: the client is made, and the request
  // to a server without QUIC fails.
  auto only = DoH(url, {{"h3", "true"}});
  EXPECT_EQ(only->httpVersions(), (std::vector<std::string>{"h3"}));
  auto r = Ask(only, "a.test.");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("requesting " + url + "?dns=")) << r.error().text();
  EXPECT_GE(only->clientsMade(), 1);
  EXPECT_EQ(DoH(url, {{"h3", "True"}})->httpVersions().size(), 2u);
  // A query whose context has ended fails with the context's error and
  // keeps the client.
  auto kept = DoH(url);
  EXPECT_EQ(first(Ask(kept, "a.test.")), "10.1.2.3");
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  auto cancelled = Ask(kept, "a.test.", TypeA, ended);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(kCanceled)) << cancelled.error().text();
  EXPECT_EQ(kept->clientsMade(), 1);
  // An untrusted chain fails; skip-cert-verify lets it through.
  ca::ResetCertificate();
  auto strict = Ask(DoH(url), "a.test.");
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().text().find("certificate"), std::string::npos) << strict.error().text();
  EXPECT_EQ(first(Ask(DoH(url, {{"skip-cert-verify", "true"}}), "a.test.")), "10.1.2.3");
}

TEST_F(EncryptedDnsPeerTest, DoHHTTP2ConnectionExpiresWhenIdleAndIsProbedWithPings) {
  REQUIRE_PROGRAMS("unbound", "dnsdist");
  const auto servers = H2Servers();
  ASSERT_EQ(servers.size(), 2u);
  for (const auto& [url, pid] : servers) {
    SCOPED_TRACE(url);
    // Idle expiry alone (no pings within the test): queries close together
    // share one connection; once it stayed idle past the limit it is
    // closed, and the next query dials a new one.
    auto idle = DoH(url, {}, {.idleConnTimeout = 1500ms, .readIdleTimeout = 60s, .pingTimeout = 60s});
    EXPECT_EQ(first(Ask(idle, "a.test.")), "10.1.2.3");
    EXPECT_EQ(first(Ask(idle, "a.test.")), "10.1.2.3");
    EXPECT_EQ(idle->lastProtocol(), "h2");
    EXPECT_EQ(idle->connectionsDialled(), 1);
    EXPECT_EQ(idle->connectionsOpen(), 1);
    EXPECT_TRUE(kt::Eventually([&] { return idle->connectionsOpen() == 0; }, 10s));
    EXPECT_EQ(first(Ask(idle, "a.test.")), "10.1.2.3");
    EXPECT_EQ(idle->connectionsDialled(), 2);
    EXPECT_EQ(idle->clientsMade(), 1);
    EXPECT_EQ(idle->pingsSent(), 0);

    // Pings after a short silence: the server answers them, so the
    // connection stays and carries the next query.
    auto probed = DoH(url, {}, {.idleConnTimeout = 60s, .readIdleTimeout = 200ms, .pingTimeout = 10s});
    EXPECT_EQ(first(Ask(probed, "a.test.")), "10.1.2.3");
    EXPECT_TRUE(kt::Eventually([&] { return probed->pingsSent() >= 2; }, 10s)) << probed->pingsSent();
    EXPECT_EQ(probed->connectionsOpen(), 1);
    EXPECT_EQ(first(Ask(probed, "a.test.")), "10.1.2.3");
    EXPECT_EQ(probed->connectionsDialled(), 1);

    // A stopped server answers no ping: the connection is closed, and once
    // the server runs again the next query dials afresh.
    auto lost = DoH(url, {}, {.idleConnTimeout = 60s, .readIdleTimeout = 200ms, .pingTimeout = 300ms});
    EXPECT_EQ(first(Ask(lost, "a.test.")), "10.1.2.3");
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const bool closed = kt::Eventually([&] { return lost->connectionsOpen() == 0; }, 10s);
    const int pings = lost->pingsSent();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(closed);
    EXPECT_GE(pings, 1);
    EXPECT_EQ(first(Ask(lost, "a.test.")), "10.1.2.3");
    EXPECT_EQ(lost->connectionsDialled(), 2);
    EXPECT_EQ(lost->clientsMade(), 1);
  }
}

// A server that takes connections and never answers: each request runs
// into the client's 5-second limit. A client made by the failing query is
// not retried; a cached one is re-made and the query sent again twice.
TEST_F(EncryptedDnsPeerTest, DoHTimeoutsRetryOnlyOnACachedClient) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/dns-query";
  auto c = DoH(url);
  auto first = Ask(c, "a.test.", TypeA, Context::WithTimeout(Context::Background(), 30s));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(kTimeout)) << first.error().text();
  EXPECT_TRUE(first.error().text().ends_with(": i/o timeout (resErr:<nil>)")) << first.error().text();
  EXPECT_EQ(c->clientsMade(), 2);  // made by the query, re-made after it
  const auto t0 = std::chrono::steady_clock::now();
  auto second = Ask(c, "a.test.", TypeA, Context::WithTimeout(Context::Background(), 30s));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kTimeout)) << second.error().text();
  // Three attempts of five seconds, a client made before each retry and
  // one after the last failure.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 14s);
  EXPECT_EQ(c->clientsMade(), 5);
  ::close(fd);
}

// nginx speaks only HTTP/1.1 over TLS here and forwards to dnsdist's
// cleartext DNS over HTTP; its /junk answers 200 with a body that is no
// DNS message.
TEST_F(EncryptedDnsPeerTest, DoHOverTLSWithHTTP1AndABodyThatIsNoMessage) {
  REQUIRE_PROGRAMS("unbound", "dnsdist", "nginx");
  const auto p = StartDnsdist();
  ASSERT_EQ(p.size(), 3u);
  const std::string junk(500, 'j');
  const auto ports = StartOnFreePorts(1, [&](const std::vector<std::uint16_t>& port) {
    const std::string conf = dir + "/nginx.conf";
    std::ofstream f(conf);
    f << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
      << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  server {\n"
      << "    listen 127.0.0.1:" << port[0] << " ssl;\n    ssl_certificate " << pki_->chain
      << ";\n    ssl_certificate_key " << pki_->leaf_key << ";\n    keepalive_requests 3;\n"
      << "    location /dns-query { proxy_http_version 1.1; proxy_pass http://127.0.0.1:" << p[1] << "; }\n"
      << "    location /junk { default_type application/dns-message; return 200 \"" << junk << "\"; }\n  }\n}\n";
    return std::vector<std::string>{"nginx", "-p", dir, "-c", conf, "-g", "daemon off;"};
  });
  ASSERT_EQ(ports.size(), 1u);
  const std::string base = "https://127.0.0.1:" + std::to_string(ports[0]);
  auto c = DoH(base + "/dns-query");
  // nginx ends each connection after three requests: the client goes on
  // over a new one without a failure.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(first(Ask(c, "a.test.")), "10.1.2.3") << i;
    EXPECT_EQ(c->lastProtocol(), "HTTP/1.1");
  }
  EXPECT_EQ(c->clientsMade(), 1);
  auto bad = Ask(DoH(base + "/junk"), "a.test.");
  ASSERT_FALSE(bad);
  const auto& text = bad.error().text();
  EXPECT_TRUE(text.starts_with("unpacking response from " + base + "/junk?dns=")) << text;
  EXPECT_NE(text.find(": body is " + std::string(kBodyShown, 'j') + "... (" +
                      std::to_string(junk.size() - kBodyShown) + " more bytes): "),
            std::string::npos)
      << text;
  EXPECT_LT(text.size(), 400u);
}

// nginx asks for HTTP Basic credentials in front of dnsdist's cleartext
// DNS over HTTP, over TLS with HTTP/2 and in cleartext HTTP/1.1. The URL's
// user information is sent as the credentials (percent-decoded) and shows
// in no display text, log line or error.
TEST_F(EncryptedDnsPeerTest, DoHUserInfoIsSentAsBasicCredentialsAndNeverShown) {
  REQUIRE_PROGRAMS("unbound", "dnsdist", "nginx");
  const auto p = StartDnsdist();
  ASSERT_EQ(p.size(), 3u);
  // A colon would start the file's comment field: the slash stands for a
  // character the URL has to percent-encode.
  std::ofstream(dir + "/users") << "dns:{PLAIN}s3cr3t/x\n";
  const auto ports = StartOnFreePorts(2, [&](const std::vector<std::uint16_t>& port) {
    const std::string conf = dir + "/nginx-auth.conf";
    std::ofstream f(conf);
    const std::string location = "    location /dns-query { auth_basic \"dns\"; auth_basic_user_file " + dir +
                                 "/users; proxy_http_version 1.1; proxy_pass http://127.0.0.1:" +
                                 std::to_string(p[1]) + "; }\n";
    // The workers read the user file in the test's private directory.
    f << "user root;\nworker_processes 1;\npid " << dir << "/nginx-auth.pid;\nerror_log " << dir
      << "/error-auth.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
      << "  server {\n    listen 127.0.0.1:" << port[0] << " ssl http2;\n    ssl_certificate " << pki_->chain
      << ";\n    ssl_certificate_key " << pki_->leaf_key << ";\n" << location << "  }\n"
      << "  server {\n    listen 127.0.0.1:" << port[1] << ";\n" << location << "  }\n}\n";
    return std::vector<std::string>{"nginx", "-p", dir, "-c", conf, "-g", "daemon off;"};
  });
  ASSERT_EQ(ports.size(), 2u);
  const std::string tlsHost = "127.0.0.1:" + std::to_string(ports[0]);
  const std::string clearHost = "127.0.0.1:" + std::to_string(ports[1]);
  DebugLogs logs;
  struct Case {
    std::string url, shown, proto;
  };
  const Case good[] = {
      {"https://dns:s3cr3t%2Fx@" + tlsHost + "/dns-query", "https://<REDACTED>@" + tlsHost + "/dns-query", "h2"},
      {"http://dns:s3cr3t%2Fx@" + clearHost + "/dns-query", "http://<REDACTED>@" + clearHost + "/dns-query",
       "HTTP/1.1"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.shown);
    auto client = DoH(c.url);
    EXPECT_EQ(client->Address(), c.shown);
    EXPECT_EQ(first(Ask(client, "a.test.")), "10.1.2.3");
    EXPECT_EQ(client->lastProtocol(), c.proto);
  }
  // A wrong password and none at all are refused by nginx; the errors name
  // the server without the credentials.
  for (const std::string& url : {"https://dns:wrong-secret@" + tlsHost + "/dns-query", "https://" + tlsHost + "/dns-query"}) {
    SCOPED_TRACE(url);
    auto bad = Ask(DoH(url), "a.test.");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("got 401 from https://" + tlsHost + "/dns-query?dns="), std::string::npos)
        << bad.error().text();
    EXPECT_EQ(bad.error().text().find("wrong-secret"), std::string::npos) << bad.error().text();
  }
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
  }
}

// DNS over QUIC: no packaged server here (kdig falls back to UDP for
// +quic), so quic-go's program serves it in front of unbound.
TEST_F(EncryptedDnsPeerTest, DoQAnswersWithIdZeroOnTheWireAndTheCallersIdBack) {
  REQUIRE_PROGRAMS("unbound", "go");
  const auto port = StartQuicGo();
  ASSERT_NE(port, 0);
  NameServer ns;
  ns.Net = "quic";
  ns.Addr = "127.0.0.1:" + std::to_string(port);
  auto made = transform({ns}, nullptr);
  ASSERT_TRUE(made) << made.error().text();
  ClientPtr c = (*made)[0];
  EXPECT_EQ(c->Address(), "127.0.0.1:" + std::to_string(port));
  auto a = Ask(c, "a.test.");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(first(a), "10.1.2.3");
  EXPECT_EQ(a->Id, 0x4242);
  EXPECT_EQ(kt::WaitPeerLine(*peers.back(), "QUERYID "), "0");
  auto none = Ask(c, "missing.test.");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->Rcode, RcodeNameError);
  // One connection for both queries.
  EXPECT_EQ(kt::CountPeerLines(*peers.back(), "CONNECTION"), 1);
}

// The DoQ client's edge cases, a row each, every row against a server and
// a client of its own: what is asked first (answered, or "" for a
// ResetConnection), a line of the server's to wait for then, a pause; then
// the row's query and what it gives, the connections the server saw opened,
// whether the client keeps one, the code the server saw its last one
// closed with, and whether the client said it retried.
TEST_F(EncryptedDnsPeerTest, DoQEdgeCases) {
  REQUIRE_PROGRAMS("unbound", "go");
  DebugLogs logs;
  enum class Retry { kAny, kYes, kNo };
  struct Case {
    std::string edge;
    int idle_ms;  // the server's idle timeout (0: quic-go's 30 s)
    std::vector<std::string> before;
    std::string wait_line;
    std::chrono::milliseconds pause;
    std::string name;
    std::chrono::milliseconds timeout;
    std::string want;  // the first address, "none", or "error: " and the text's start ("%s": the server)
    int connections;
    bool kept;
    int closed_with;  // -1: the server saw no close from the client
    Retry retry;
  };
  const std::string kLargeQuery = "<too large>";
  const Case cases[] = {
      {"a first query that fails is not retried and its connection is closed", 0, {}, "", 0ms, "empty.test.", 10s,
       "error: received empty response from %s", 1, false, 1, Retry::kNo},
      {"an empty answer on an open connection fails the query and closes it", 0, {"a.test."}, "", 0ms, "empty.test.",
       10s, "error: received empty response from %s", 1, false, 1, Retry::kNo},
      {"a connection the server closed with NO_ERROR is replaced and the query sent again", 0, {"bye.test."},
       "CLOSED-BY-SERVER", 0ms, "a.test.", 10s, "10.1.2.3", 2, true, -1, Retry::kAny},
      {"a connection the server lost answers with a stateless reset: replaced, the query sent again", 0,
       {"restart.test."}, "RESTARTED", 0ms, "a.test.", 10s, "10.1.2.3", 2, true, -1, Retry::kYes},
      {"a connection ended for inactivity is replaced and the query sent again", 600, {"a.test."}, "", 1500ms,
       "a.test.", 10s, "10.1.2.3", 2, true, -1, Retry::kAny},
      {"a context that ends while the answer is awaited fails the read at once, closes, and is not retried", 0,
       {"a.test."}, "", 0ms, "silent.test.", 300ms, "error: reading response length from %s", 1, false, 1,
       Retry::kNo},
      {"ResetConnection closes with code 0 and the next query opens another", 0, {"a.test.", ""}, "", 0ms,
       "missing.test.", 10s, "none", 2, true, 0, Retry::kNo},
      {"a query too large for a 2-byte length fails before anything is sent", 0, {}, "", 0ms, kLargeQuery, 10s,
       "error: failed to pack DNS message for DoQ: message too large", 0, false, -1, Retry::kNo},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.edge);
    std::uint16_t port = 0;
    std::shared_ptr<dnsOverQUIC> c;
    // Under a short idle timeout a stall longer than it between the handshake
    // and the first query ends the connection before the query (quic-go
    // answers with a stateless reset, and a first query is not retried): a
    // first query that failed having taken that long is made again, on a
    // new server.
    for (int attempt = 0;; ++attempt) {
      port = StartQuicGo(true, k.idle_ms);
      ASSERT_NE(port, 0);
      c = DoQ(port);
      bool stalled = false;
      for (const std::string& name : k.before) {
        if (name.empty()) {
          c->ResetConnection();
          EXPECT_FALSE(c->hasConnection());
          continue;
        }
        const auto asked = std::chrono::steady_clock::now();
        const auto r = Ask(c, name);
        if (!r && k.idle_ms > 0 && attempt < 2 &&
            std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(k.idle_ms)) {
          stalled = true;
          break;
        }
        EXPECT_TRUE(r) << name << ": " << (r ? std::string() : r.error().text());
      }
      if (!stalled) break;
    }
    kt::Peer& server = *peers.back();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    if (!k.wait_line.empty()) {
      EXPECT_EQ(kt::WaitPeerLine(server, k.wait_line), "");
    }
    std::this_thread::sleep_for(k.pause);
    const std::size_t lines = logs.Lines().size();
    const auto start = std::chrono::steady_clock::now();
    Result<Msg> got = std::unexpected(Error::New("not asked"));
    if (k.name == kLargeQuery) {
      Msg big;
      big.SetQuestion("a.test.", TypeA);
      RR txt;
      txt.Name = "a.test.";
      txt.Type = TypeTXT;
      txt.Txt = {std::string(250, 'x')};
      big.Extra.assign(300, txt);
      got = RunOn(ex, [c, big]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(nullptr, big); });
    } else {
      got = Ask(c, k.name, TypeA, Context::WithTimeout(Context::Background(), k.timeout));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    std::string want = k.want;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, addr);
    const std::string result = first(got);
    if (want.rfind("error: ", 0) == 0) {
      EXPECT_EQ(result.rfind(want, 0), 0u) << result;
    } else {
      EXPECT_EQ(result, want);
      if (got) {
        EXPECT_EQ(got->Id, 0x4242);
      }
    }
    // Well inside the ten-second context: nothing waited for a timeout.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(c->hasConnection(), k.kept);
    if (k.closed_with >= 0) {
      const std::string line = "DOQ-CLOSED " + std::to_string(k.closed_with);
      EXPECT_EQ(kt::WaitPeerLine(server, line, 10s), "") << server.Output();
    }
    EXPECT_EQ(kt::CountPeerLines(server, "CONNECTION"), k.connections) << server.Output();
    bool retried = false;
    const auto now = logs.Lines();
    for (std::size_t i = lines; i < now.size(); ++i)
      retried |= now[i].find("re-creating the QUIC connection and retrying due to") != std::string::npos;
    if (k.retry != Retry::kAny) {
      EXPECT_EQ(retried, k.retry == Retry::kYes);
    }
  }

  // A server that is no DoQ server (another ALPN): the handshake fails.
  const auto echo = StartQuicGo(false);
  ASSERT_NE(echo, 0);
  auto wrong = Ask(DoQ(echo), "a.test.");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().rfind("opening quic connection to 127.0.0.1:" + std::to_string(echo) + ": ", 0), 0u)
      << wrong.error().text();
}

// Concurrent first queries each open a connection; one is kept and the
// others are closed with their sockets, none left behind.
TEST_F(EncryptedDnsPeerTest, DoQConcurrentFirstQueriesKeepOneConnection) {
  REQUIRE_PROGRAMS("unbound", "go");
  const auto port = StartQuicGo();
  ASSERT_NE(port, 0);
  // Sockets only: lazily made io contexts of the process stay for good.
  auto fds = [] {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
  };
  const std::size_t before = fds();
  auto c = DoQ(port);
  std::vector<kt::TaskFuture<Result<Msg>>> running;
  for (int i = 0; i < 8; ++i) {
    Msg q;
    q.SetQuestion("a.test.", TypeA);
    running.push_back(kt::Go(pool.at(i % 2), [c, q]() -> Task<Result<Msg>> {
      co_return co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
    }));
  }
  for (auto& f : running) EXPECT_EQ(first(kt::Await(f)), "10.1.2.3");
  EXPECT_TRUE(c->hasConnection());
  // The losers' sockets go once their closes have run: a close waits out
  // three probe timeouts, which a loaded or instrumented run stretches.
  std::size_t now = fds();
  for (int i = 0; i < 1500 && now > before + 2; ++i) {
    std::this_thread::sleep_for(10ms);
    now = fds();
  }
  EXPECT_LE(now, before + 2);  // the kept connection's socket (and its duplicate)
}

}  // namespace
}  // namespace drovane::dns
