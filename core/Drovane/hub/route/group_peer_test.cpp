// The proxy and group routes over real groups whose members reach nginx,
// one directly and one through a relay that holds each connection 300 ms.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/testutil.h"
#include "component/resource/testutil.h"
#include "hub/route/internal.h"
#include "testing/delay_relay.h"
#include "tunnel/tunnel.h"

namespace drovane::route {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;

struct GroupReply {
  int status = 0;
  std::string body;
};

// Runs one request through curl and splits its output. The -w format appends a newline and the
// status code after the body, so a body of "ok" with status 200 comes back as "ok\n200". Output
// with no newline gives status 0 and an empty body, which fails a status check.
GroupReply Ask(const std::string& method, const std::string& url, const std::string& body = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-X", method, "-w", "\n%{http_code}"};
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  argv.push_back(url);
  auto r = kt::Run(argv);
  GroupReply out;
  // The last newline is the separator: error bodies end with a newline of their own, which has to
  // stay in the body for the exact comparisons below.
  auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return out;
  out.status = std::atoi(r.output.c_str() + nl + 1);
  out.body = r.output.substr(0, nl);
  return out;
}

// Builds real groups over two relays in front of one nginx, installs them in the process-wide
// tunnel tables and starts a controller on top. The tests reach it over HTTP alone, so routing,
// name decoding and status codes are covered together.
class ControllerGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl");
    std::string why;
    nginx_ = resource::testing::Nginx::Start(&why);
    ASSERT_TRUE(nginx_) << why;
    nginx_->Serve("ok", "ok");
    // Skips the 17 characters of scheme, loopback host and colon to reach the port; stoi stops at
    // the slash that follows it.
    const auto port = static_cast<std::uint16_t>(std::stoi(nginx_->Url("").substr(17)));
    fast_ = std::make_unique<kt::DelayRelay>(port, 0ms);
    slow_ = std::make_unique<kt::DelayRelay>(port, 300ms);
    outboundgroup::ProxyMap members;
    // What a group falls back to when nothing is left; never dialled here.
    members["COMPATIBLE"] = adapter::NewProxy(std::make_shared<provider::testing::Upstream>("COMPATIBLE", 0));
    members["fast"] = adapter::NewProxy(std::make_shared<provider::testing::Upstream>("fast", fast_->Port()));
    members["slow"] = adapter::NewProxy(std::make_shared<provider::testing::Upstream>("slow", slow_->Port()));
    // The groups are parsed against members, which has COMPATIBLE, while the table given to the
    // tunnel leaves it out.
    tunnel::ProxyMap table = members;
    table.erase("COMPATIBLE");
    outboundgroup::ProviderMap providers;
    // One group of each kind the routes treat differently: auto can have a fixed member cleared,
    // sel is chosen by hand, and lb accepts no choice.
    const std::vector<std::string> groups = {"{name: auto, type: url-test, proxies: [slow, fast], url: '" + url() + "'}",
                             "{name: sel, type: select, proxies: [fast, slow]}",
                             "{name: lb, type: load-balance, proxies: [fast, slow], url: '" + url() + "'}"};
    for (const auto& yaml : groups) {
      auto v = structure::ParseYAML(yaml);
      auto g = outboundgroup::ParseProxyGroup(*v, members, providers, {"fast", "slow"}, {});
      ASSERT_TRUE(g) << g.error().text();
      auto p = adapter::NewProxy(*g);
      table[p->Name()] = p;
    }
    // A provider whose members are named "x/y" and "healthcheck".
    provider::ProxyList listed = {
        adapter::NewProxy(std::make_shared<provider::testing::Upstream>("x/y", fast_->Port())),
        adapter::NewProxy(std::make_shared<provider::testing::Upstream>("healthcheck", fast_->Port()))};
    auto pp = provider::NewCompatibleProvider(
        "pp", listed, provider::NewHealthCheck(listed, url(), 5000, 0, false, {}));
    ASSERT_TRUE(pp) << pp.error().text();
    tunnel::UpdateProxies(table, {{"pp", *pp}});
    Config cfg;
    // Port 0 lets the system pick a free port; the real one is read back through ServerAddress
    // once the server is up.
    cfg.Addr = "127.0.0.1:0";
    ReCreateServer(cfg);
    base_ = "http://" + ServerAddress(Kind::TCP);
  }
  // The controller goes first, so no request is served from tables that are being emptied. Both
  // are global and would otherwise leak into the next test.
  void TearDown() override {
    ReCreateServer(Config{});
    tunnel::UpdateProxies({}, {});
  }
  std::string url() const { return nginx_->Url("ok"); }

  std::unique_ptr<resource::testing::Nginx> nginx_;
  // Declared after nginx_, so the relays are destroyed before the server they forward to.
  std::unique_ptr<kt::DelayRelay> fast_, slow_;
  std::string base_;
};

TEST_F(ControllerGroups, GroupDelayMeasuresEveryMember) {
  auto r = Ask("GET", base_ + "/group/auto/delay?timeout=5000&url=" + url());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  ASSERT_TRUE(j.contains("fast") && j.contains("slow")) << r.body;
  // A loaded machine only adds to a delay: lower bounds are all that hold.
  EXPECT_GE(j["slow"].get<int>(), 300);
  EXPECT_GT(j["fast"].get<int>(), 0);
  // A group takes a long limit; a member dead leaves the map.
  fast_->Stop();
  // 40000 ms is above the 32767 the single-proxy route takes, but within the 32-bit range of the
  // group route.
  r = Ask("GET", base_ + "/group/auto/delay?timeout=40000&url=" + url());
  ASSERT_EQ(r.status, 200) << r.body;
  j = nlohmann::json::parse(r.body);
  EXPECT_FALSE(j.contains("fast")) << r.body;
  EXPECT_TRUE(j.contains("slow")) << r.body;
  EXPECT_EQ(Ask("GET", base_ + "/group/fast/delay").status, 404);  // no group
  EXPECT_EQ(Ask("GET", base_ + "/group/auto/delay?timeout=x").status, 400);
}

TEST_F(ControllerGroups, ProxyDelayLimits) {
  auto r = Ask("GET", base_ + "/proxies/fast/delay?timeout=5000&url=" + url());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(nlohmann::json::parse(r.body)["delay"].get<int>(), 0);
  // The same 40000 that a group accepts is refused here, because this route's limit is a signed
  // 16-bit number.
  EXPECT_EQ(Ask("GET", base_ + "/proxies/fast/delay?timeout=40000&url=" + url()).status, 400);
  // A limit of 100 ms runs out while the relay still holds the connection for 300 ms, so the
  // deadline is what ends the test.
  r = Ask("GET", base_ + "/proxies/slow/delay?timeout=100&url=" + url());
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "{\"message\":\"Timeout\"}\n");
  // With its relay stopped the member fails well before the 3000 ms limit, which gives 503 for a
  // failed test and not 504 for a timeout.
  fast_->Stop();
  r = Ask("GET", base_ + "/proxies/fast/delay?timeout=3000&url=" + url());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"message\":\"An error occurred in the delay test\"}\n");
  EXPECT_EQ(Ask("GET", base_ + "/proxies/nobody/delay?timeout=100").status, 404);
}

TEST_F(ControllerGroups, ChoosingAndClearing) {
  EXPECT_EQ(Ask("PUT", base_ + "/proxies/sel", R"({"name":"slow"})").status, 204);
  auto sel = nlohmann::json::parse(Ask("GET", base_ + "/proxies/sel").body);
  EXPECT_EQ(sel["now"], "slow");
  auto r = Ask("PUT", base_ + "/proxies/sel", R"({"name":"nobody"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("{\"message\":\"Selector update error: ")) << r.body;
  r = Ask("PUT", base_ + "/proxies/lb", R"({"name":"fast"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"Must be a Selector\"}\n");
  EXPECT_EQ(Ask("PUT", base_ + "/proxies/sel", "{bad").status, 400);
  // A select group has no fixed member to clear, so DELETE gets the bad-request reply, while the
  // url-test group below accepts it.
  EXPECT_EQ(Ask("DELETE", base_ + "/proxies/sel").body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(Ask("DELETE", base_ + "/proxies/auto").status, 204);

  // The list holds the three groups and leaves out plain proxies; asking for a plain proxy as a
  // group is a 404.
  auto groups = nlohmann::json::parse(Ask("GET", base_ + "/group").body);
  std::set<std::string> names;
  for (const auto& g : groups["proxies"]) names.insert(g["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"auto", "sel", "lb"}));
  EXPECT_EQ(Ask("GET", base_ + "/group/fast").status, 404);
  EXPECT_EQ(Ask("GET", base_ + "/group/sel").status, 200);
  auto all = nlohmann::json::parse(Ask("GET", base_ + "/proxies").body);
  EXPECT_TRUE(all["proxies"].contains("fast") && all["proxies"].contains("auto"));
}


TEST_F(ControllerGroups, ProvidersAndEncodedNames) {
  // The encoded slash keeps the name in one path segment. The proxy is not in the tunnel's own
  // table: it is found because provider members are merged into the lookup.
  auto r = Ask("GET", base_ + "/proxies/x%2Fy");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["name"], "x/y");
  auto providers = nlohmann::json::parse(Ask("GET", base_ + "/providers/proxies").body);
  EXPECT_TRUE(providers["providers"].contains("pp")) << providers.dump();
  EXPECT_EQ(Ask("GET", base_ + "/providers/proxies/pp").status, 200);
  EXPECT_EQ(Ask("GET", base_ + "/providers/proxies/nope").status, 404);
  // A fixed segment wins over a member's name.
  r = Ask("GET", base_ + "/providers/proxies/pp/healthcheck");
  // 204 shows that the provider's health check answered; the view of the member called
  // "healthcheck" would have been a 200 with JSON.
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Ask("GET", base_ + "/providers/proxies/pp/x%2Fy").status, 200);
  EXPECT_EQ(Ask("GET", base_ + "/providers/proxies/pp/fast").status, 404);  // not a member
  r = Ask("GET", base_ + "/providers/proxies/pp/x%2Fy/healthcheck?timeout=5000&url=" + url());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(nlohmann::json::parse(r.body)["delay"].get<int>(), 0);
}

}  // namespace
}  // namespace drovane::route
