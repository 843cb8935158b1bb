// DNS over TLS against unbound and dnsdist, under a test authority made with
// the openssl tool; kdig asks the same servers for comparison.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "dns/dot.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "dns/testutil.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::dns {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;
using ca::testing::Pki;
using kt::RunOn;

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
  std::string UnboundConf(const std::string& name, std::uint16_t port) {
    const std::string conf = dir + "/" + name + ".conf";
    std::ofstream f(conf);
    f << "server:\n  interface: 127.0.0.1@" << port << "\n  port: " << port << "\n  tls-port: " << port
      << "\n  tls-service-pem: \"" << pki_->chain << "\"\n  tls-service-key: \"" << pki_->leaf_key
      << "\"\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
         "  pidfile: \"\"\n  module-config: \"iterator\"\n  do-ip6: no\n  do-udp: no\n"
         "  access-control: 127.0.0.0/8 allow\n  incoming-num-tcp: 64\n"
         "  local-zone: \"test.\" static\n  local-data: \"a.test. 60 IN A 10.1.2.3\"\n"
         "  local-data: \"b.test. 60 IN AAAA 2001:db8::7\"\n";
    return conf;
  }

  // Starts an unbound with TLS on a free port (or on port when given).
  std::uint16_t StartUnboundTLS(std::uint16_t port = 0) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto p = port ? port : testing::DualFreePort();
      if (p == 0) continue;
      std::string why;
      auto peer = kt::Peer::Start({"unbound", "-d", "-c", UnboundConf("ub" + std::to_string(p), p)}, &why);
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
  auto c = DoT(port);
  // Ten queries at once each dial their own connection; eight come back.
  std::vector<kt::TaskFuture<Result<Msg>>> running;
  for (int i = 0; i < 10; ++i) {
    Msg q;
    q.SetQuestion("a.test.", TypeA);
    running.push_back(kt::Go(pool.at(i % 2), [c, q]() -> Task<Result<Msg>> {
      co_return co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
    }));
  }
  for (auto& f : running) EXPECT_EQ(first(kt::Await(f)), "10.1.2.3");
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

}  // namespace
}  // namespace drovane::dns
