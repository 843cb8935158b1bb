#include "hub/hub.h"

#include <gtest/gtest.h>

#include "component/resolver/resolver.h"
#include "hub/executor/executor.h"
#include "hub/route/route.h"
#include "listener/listener.h"
#include "log/log.h"
#include "testing/peer.h"
#include "tunnel/tunnel.h"

namespace drovane::hub {
namespace {

using kalvento::testing::FreePort;
using kalvento::testing::Proto;

config::ConfigPtr parse(const std::string& doc) {
  auto cfg = config::Parse(doc, executor::NewParseContext());
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().text());
  return cfg ? *cfg : nullptr;
}

// Each apply re-creates the controller on the configuration's address
// before the executor's steps; a live change of the address moves it
// without touching the rest; an empty address closes it.
TEST(Hub, ControllerFollowsTheAppliedAddress) {
  const auto p1 = FreePort(Proto::TCP), p2 = FreePort(Proto::TCP);
  auto a = parse(fmt::format("mode: global\nsecret: s\nexternal-controller: 127.0.0.1:{}\n", p1));
  auto b = parse(fmt::format("mode: direct\nsecret: s\nexternal-controller: 127.0.0.1:{}\n", p2));
  auto off = parse("mode: rule\nexternal-controller: ''\n");
  ASSERT_TRUE(a && b && off);
  ApplyConfig(a);
  EXPECT_EQ(route::ServerAddress(route::Kind::TCP), fmt::format("127.0.0.1:{}", p1));
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  ApplyController(*b);
  EXPECT_EQ(route::ServerAddress(route::Kind::TCP), fmt::format("127.0.0.1:{}", p2));
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);  // the address alone
  ApplyConfig(off);
  EXPECT_EQ(route::ServerAddress(route::Kind::TCP), "");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  ApplyConfig(a);
  Shutdown();
  EXPECT_EQ(route::ServerAddress(route::Kind::TCP), "");
  tunnel::UpdateProxies({}, {});
  tunnel::UpdateRules({}, {}, {});
}

// A "tun" patch takes only the keys it may name over the last settings;
// "enable" is off unless the patch says otherwise.
TEST(Hub, PatchedTunOverwritesNamedKeysOnly) {
  listener_config::Tun last;
  last.Enable = true;
  last.Device = "utun-a";
  last.MTU = 1500;
  last.Inet4Address = {*netip::Prefix::Parse("198.18.0.1/30")};
  struct Case {
    const char* patch;
    bool enable;
    const char* device;
    std::uint32_t mtu;
  };
  for (const Case& c : {Case{R"({"device":"utun-b"})", false, "utun-b", 1500},
                        Case{R"({"enable":true,"mtu":9000})", true, "utun-a", 9000},
                        Case{R"({"enable":true,"inet4-address":["10.0.0.1/8"]})", true, "utun-a", 1500},
                        Case{R"({})", false, "utun-a", 1500}}) {
    SCOPED_TRACE(c.patch);
    auto t = PatchedTun(last, c.patch);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->Enable, c.enable);
    EXPECT_EQ(t->Device, c.device);
    EXPECT_EQ(t->MTU, c.mtu);
    ASSERT_EQ(t->Inet4Address.size(), 1u);  // not a patchable key
    EXPECT_EQ(t->Inet4Address[0].String(), "198.18.0.1/30");
  }
  EXPECT_FALSE(PatchedTun(last, R"({"mtu":"big"})"));
  EXPECT_FALSE(PatchedTun(last, R"([1])"));
}

// A patch moves the mixed listener and sets the live switches; a body with
// one bad value changes nothing at all.
TEST(Hub, PatchGeneralMovesListenersAndRefusesWhole) {
  const auto port = FreePort(Proto::TCP);
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  log::SetLevel(log::LogLevel::Info);
  resolver::SetDisableIPv6(false);
  EXPECT_FALSE(PatchGeneral(fmt::format(R"({{"mixed-port":{},"mode":"GLOBAL","log-level":"warning","ipv6":false}})", port)));
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(log::Level(), log::LogLevel::Warning);
  EXPECT_TRUE(resolver::DisableIPv6());

  // Ports not named stay; the listener keeps running across an empty patch.
  EXPECT_FALSE(PatchGeneral("{}"));
  EXPECT_EQ(listener::GetPorts().MixedPort, port);

  for (const char* bad : {R"({"mode":"direct","lan-allowed-ips":["not-a-prefix"]})",
                          R"({"mode":"direct","find-process-mode":"sometimes"})",
                          R"({"mode":"direct","tun":{"mtu":"big"}})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(PatchGeneral(bad));
    EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  }
  EXPECT_FALSE(PatchGeneral(R"({"mixed-port":0})"));
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  log::SetLevel(log::LogLevel::Info);
  resolver::SetDisableIPv6(false);
}

}  // namespace
}  // namespace drovane::hub
