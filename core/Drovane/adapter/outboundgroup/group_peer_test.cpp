// Groups over two real paths to nginx: one through a relay that passes at
// once, one through a relay that holds each connection 300 ms. Stopping a
// relay refuses its connections, as a stopped server does.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/builders.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/provider/testutil.h"
#include "component/resource/testutil.h"
#include "testing/delay_relay.h"

namespace drovane::outboundgroup {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::DelayRelay;
using provider::testing::Upstream;
using resource::testing::Nginx;
using resource::testing::RunOn;

class GroupPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx");
    std::string why;
    nginx_ = Nginx::Start(&why);
    ASSERT_TRUE(nginx_) << why;
    nginx_->Serve("ok", "ok");
    const auto port = static_cast<std::uint16_t>(std::stoi(nginx_->Url("").substr(17)));
    fastRelay_ = std::make_unique<DelayRelay>(port, 0ms);
    slowRelay_ = std::make_unique<DelayRelay>(port, 300ms);
    ASSERT_NE(fastRelay_->Port(), 0);
    ASSERT_NE(slowRelay_->Port(), 0);
    proxies_["COMPATIBLE"] = adapter::NewProxy(std::make_shared<Upstream>("COMPATIBLE", 0));
    proxies_["fast"] = adapter::NewProxy(std::make_shared<Upstream>("fast", fastRelay_->Port()));
    proxies_["slow"] = adapter::NewProxy(std::make_shared<Upstream>("slow", slowRelay_->Port()));
  }

  std::shared_ptr<constant::ProxyAdapter> Group(const std::string& yaml) {
    auto v = structure::ParseYAML(yaml);
    auto g = ParseProxyGroup(*v, proxies_, providers_, {"fast", "slow"}, {});
    EXPECT_TRUE(g) << g.error().text();
    return g ? *g : nullptr;
  }
  std::string Url() const { return nginx_->Url("ok"); }

  // The relay counts a connection once its thread accepted it, which may be
  // after the dial returned; the count must then stay.
  static bool Settles(const DelayRelay& r, int want) {
    if (!resource::testing::Eventually([&] { return r.Accepted() >= want; })) return false;
    std::this_thread::sleep_for(50ms);
    return r.Accepted() == want;
  }

  // One connection through the group, closed again.
  void Dial(constant::ProxyAdapter& g, const std::string& host) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = host;
    m->DstPort = 80;
    auto c = RunOn([&] { return g.DialContext(Context::Background(), m); });
    ASSERT_TRUE(c) << c.error().text();
    (void)(*c)->Close();
  }

  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<DelayRelay> fastRelay_, slowRelay_;
  ProxyMap proxies_;
  ProviderMap providers_;
};

TEST_F(GroupPeerTest, URLTestPicksTheFastPathAndSwitchesWhenItStops) {
  // The slow member comes first, so the fast one must win on its delay.
  auto g = std::dynamic_pointer_cast<URLTest>(
      Group("{name: auto, type: url-test, proxies: [slow, fast], url: '" + Url() + "', tolerance: 50}"));
  ASSERT_TRUE(g);
  RunOn([&] { return g->groupHealthCheck(); });
  EXPECT_TRUE(proxies_["fast"]->AliveForTestUrl(Url()));
  EXPECT_TRUE(proxies_["slow"]->AliveForTestUrl(Url()));
  EXPECT_GE(proxies_["slow"]->LastDelayForTestUrl(Url()), 300);
  EXPECT_EQ(g->Now(), "fast");
  const int before = fastRelay_->Accepted();
  Dial(*g, "example.com");
  EXPECT_TRUE(Settles(*fastRelay_, before + 1));

  fastRelay_->Stop();
  // A provider's checks within a second of the last one are folded into it.
  std::this_thread::sleep_for(1100ms);
  RunOn([&] { return g->groupHealthCheck(); });
  EXPECT_FALSE(proxies_["fast"]->AliveForTestUrl(Url()));
  EXPECT_EQ(g->Now(), "slow");
  const int slowBefore = slowRelay_->Accepted();
  Dial(*g, "example.com");
  EXPECT_TRUE(Settles(*slowRelay_, slowBefore + 1));
}

TEST_F(GroupPeerTest, FallbackFollowsOrderAndAliveness) {
  auto g = std::dynamic_pointer_cast<Fallback>(
      Group("{name: fb, type: fallback, proxies: [fast, slow], url: '" + Url() + "'}"));
  ASSERT_TRUE(g);
  RunOn([&] { return g->healthCheck(); });
  EXPECT_EQ(g->Now(), "fast");
  fastRelay_->Stop();
  std::this_thread::sleep_for(1100ms);
  // Dialling the dead member fails with a refused connection, which starts
  // a health check at once; the next dial goes to the second member.
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto refused = RunOn([&] { return g->DialContext(Context::Background(), m); });
  EXPECT_FALSE(refused);
  ASSERT_TRUE(resource::testing::Eventually([&] { return g->Now() == "slow"; }));
  // The check's own test of the slow member may still be on its way in.
  std::this_thread::sleep_for(600ms);
  const int before = slowRelay_->Accepted();
  Dial(*g, "example.com");
  EXPECT_TRUE(Settles(*slowRelay_, before + 1));
}

// The control plane's switch: a fallback group tests a dead member it is
// told to fix, and the next walk drops the fix when the test found it still
// dead; an alive member is fixed untested; a select group never tests.
TEST_F(GroupPeerTest, SwitchingFallbackTestsADeadMember) {
  auto fb = Group("{name: fb, type: fallback, proxies: [fast, slow], url: '" + Url() + "'}");
  auto sel = Group("{name: sel, type: select, proxies: [slow, fast], url: '" + Url() + "'}");
  ASSERT_TRUE(fb && sel);
  auto fallback = std::dynamic_pointer_cast<Fallback>(fb);
  ASSERT_TRUE(fallback);
  auto fbProxy = adapter::NewProxy(fb);
  auto selProxy = adapter::NewProxy(sel);
  fastRelay_->Stop();
  RunOn([&] { return fallback->healthCheck(); });
  ASSERT_FALSE(proxies_["fast"]->AliveForTestUrl(Url()));
  ASSERT_TRUE(proxies_["slow"]->AliveForTestUrl(Url()));
  EXPECT_EQ(fallback->Now(), "slow");
  auto samples = [&](const std::string& name) { return proxies_[name]->DelayHistoryForTestUrl(Url()); };
  auto lastAt = [&](const std::string& name) {
    auto h = samples(name);
    return h.empty() ? std::chrono::system_clock::time_point{} : h.back().Time;
  };
  auto fixed = [](const std::shared_ptr<constant::ProxyAdapter>& g) {
    auto j = g->MarshalJSON();
    return j ? nlohmann::json::parse(*j).value("fixed", std::string("?")) : std::string("?");
  };
  auto select = [&](const std::shared_ptr<constant::Proxy>& g, const std::string& name) {
    return RunOn([&] { return SelectProxyAsync(g, name, false); });
  };

  const auto slowAt = lastAt("slow");
  auto r = select(fbProxy, "slow");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(lastAt("slow"), slowAt);  // alive: no test
  EXPECT_EQ(fixed(fb), "slow");

  const auto fastAt = lastAt("fast");
  r = select(fbProxy, "fast");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().text();  // the test's result is not a failure of the switch
  EXPECT_GT(lastAt("fast"), fastAt);      // the dead member was tested before the switch returned
  EXPECT_EQ(samples("fast").back().Delay, 0);
  // Still dead: the next walk drops the fix and falls to the alive member.
  EXPECT_EQ(fallback->Now(), "slow");
  EXPECT_EQ(fixed(fb), "");

  r = select(fbProxy, "nobody");
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "proxy not exist");

  const auto beforeSelect = lastAt("fast");
  r = select(selProxy, "fast");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(lastAt("fast"), beforeSelect);  // select never tests
  auto j = nlohmann::json::parse(*sel->MarshalJSON());
  EXPECT_EQ(j["now"], "fast");
}

TEST_F(GroupPeerTest, LoadBalanceHashesDomainsAndRoundRobinSpreads) {
  auto hashed = Group("{name: lb, type: load-balance, proxies: [fast, slow], url: '" + Url() + "'}");
  ASSERT_TRUE(hashed);
  RunOn([&] { return std::dynamic_pointer_cast<LoadBalance>(hashed)->healthCheck(); });
  const int fast0 = fastRelay_->Accepted(), slow0 = slowRelay_->Accepted();
  for (const char* host : {"a.example.org", "b.example.org", "c.d.example.org"}) Dial(*hashed, host);
  // The relay counts a connection once its thread accepted it.
  ASSERT_TRUE(resource::testing::Eventually(
      [&] { return fastRelay_->Accepted() - fast0 + slowRelay_->Accepted() - slow0 == 3; }));
  const int fastN = fastRelay_->Accepted() - fast0, slowN = slowRelay_->Accepted() - slow0;
  // All three subdomains share one registrable domain and one upstream.
  EXPECT_TRUE((fastN == 3 && slowN == 0) || (fastN == 0 && slowN == 3)) << fastN << " " << slowN;

  auto rr = Group("{name: rr, type: load-balance, proxies: [fast, slow], url: '" + Url() +
                  "', strategy: round-robin}");
  ASSERT_TRUE(rr);
  const int fast1 = fastRelay_->Accepted(), slow1 = slowRelay_->Accepted();
  for (int i = 0; i < 4; ++i) Dial(*rr, "a.example.org");
  EXPECT_TRUE(Settles(*fastRelay_, fast1 + 2));
  EXPECT_TRUE(Settles(*slowRelay_, slow1 + 2));
}

}  // namespace
}  // namespace drovane::outboundgroup
